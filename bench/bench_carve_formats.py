#!/usr/bin/env python3
"""Carving benchmark over many formats: an image of files made by real tools
(tests/fixtures/carve/formatsgen.py with --copies and --filler-mb) between long
stretches of random, text and zero filler. Reports, per format, how many files
tavrin-cli and PhotoRec (the same formats enabled) recover byte-exact, files
written that match no placed file, the scan's throughput against `dd bs=16M`
on the same warm image, and peak memory. Writes bench/results-carve-formats.md.

usage: bench_carve_formats.py IMAGE [--runs N]   (IMAGE.manifest.json next to it)
"""
import argparse
import collections
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import fmt_mib, fmt_s, hash_tree, measure, measure_alternating, md_table, out_dir, warm  # noqa: E402
from run_bench import find_cli, fresh, header, recovery_root, save  # noqa: E402

# PhotoRec's file families for the image's formats: its "mov" reads every ISO
# media file (mp4, mov, m4a, 3gp, heic), "riff" avi, wav and webp, "doc" the
# OLE2 files, "zip" the Office packages.
PHOTOREC_FAMILY = {"3gp": "mov", "7z": "7z", "avi": "riff", "bmp": "bmp", "doc": "doc", "docx": "zip", "gif": "gif",
                   "gz": "gz", "heic": "mov", "jpg": "jpg", "m4a": "mov", "mov": "mov", "mp3": "mp3", "mp4": "mov",
                   "pdf": "pdf", "png": "png", "rar": "rar", "sqlite": "sqlite", "tif": "tif", "wav": "riff",
                   "webp": "riff", "xlsx": "zip", "zip": "zip"}


# The recovery report tavrin-cli writes beside the files it recovers.
REPORT = re.compile(r"^恢复报告\.(csv|json)$")


def score(man, got):
    """Byte-exact outputs by type; outputs that start where a placed file
    starts but differ from it (cut short or run on); outputs anywhere else.
    An output is named for the sector its file starts at."""
    by_sector = {int(e["sector"]): e for e in man}
    exact, wrong, other = collections.Counter(), [], []
    for p, h in got.items():
        m = re.search(r"(\d+)[._]", os.path.basename(p))
        e = by_sector.get(int(m.group(1))) if m else None
        if e and e["sha256"] == h:
            exact[e["type"]] += 1
        elif e:
            wrong.append(p)
        else:
            other.append(p)
    return exact, wrong, other


def pr_version():
    out = subprocess.run(["photorec", "/version"], capture_output=True, text=True).stdout.split()
    return out[1] if len(out) > 1 else ""


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("image")
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    img = os.path.abspath(a.image)
    man = json.load(open(img + ".manifest.json"))["files"]
    cli = find_cli()
    mb = os.path.getsize(img) / 1e6
    out = os.path.join(out_dir(), "carve-formats")
    os.makedirs(out, exist_ok=True)
    warm(img)
    # In turn, so both see the same load.
    timed = measure_alternating({"dd": ["dd", f"if={img}", "of=/dev/null", "bs=16M", "status=none"],
                                 "scan": [cli, "scan", "--mode", "universal", img]},
                                runs=2 * a.runs + 1, stdouts={"scan": os.path.join(out, "scan.txt")})
    dd, scan = timed["dd"], timed["scan"]
    dst = os.path.join(out, "recover")

    def clear():
        shutil.rmtree(dst, ignore_errors=True)

    rec = measure([cli, "recover", "--mode", "universal", "--to", dst, img], runs=a.runs, before=clear,
                  ok_codes=(0, 3))
    got = {p: h for p, h in hash_tree(recovery_root(dst)).items() if not REPORT.match(os.path.basename(p))}
    total = collections.Counter(e["type"] for e in man)
    exact, wrong, other = score(man, got)

    families = sorted({PHOTOREC_FAMILY[t] for t in total})
    pr_dst = os.path.join(out, "photorec")
    pr = measure(["photorec", "/log", "/d", os.path.join(pr_dst, "recup"), "/cmd", img,
                  "partition_none,options,paranoid,keep_corrupted_file_no,fileopt,everything,disable,"
                  + "".join(f"{f},enable," for f in families) + "wholespace,search"],
                 runs=a.runs, before=fresh(pr_dst), cwd=pr_dst)
    # Not the report PhotoRec writes beside the files.
    pr_got = {p: h for p, h in hash_tree(pr_dst).items()
              if re.match(r"recup\.\d+/", p) and os.path.basename(p) != "report.xml"}
    pr_exact, pr_wrong, pr_other = score(man, pr_got)
    types = sorted(total)
    per = [(t, f"{exact[t]}/{total[t]}", f"{pr_exact[t]}/{total[t]}") for t in types]
    per.append(("**all**", f"{sum(exact.values())}/{len(man)}", f"{sum(pr_exact.values())}/{len(man)}"))
    per.append(("written at a file's start, not byte-exact", str(len(wrong)), str(len(pr_wrong))))
    per.append(("written elsewhere (no file starts there)", str(len(other)), str(len(pr_other))))
    ts, tdd = scan["wall"], dd["wall"]
    rows = [("raw read `dd bs=16M`", "-", fmt_s(tdd), f"{mb / tdd:.0f}", fmt_mib(dd["rss"])),
            ("`tavrin-cli scan --mode universal`", "-", fmt_s(ts), f"{mb / ts:.0f}", fmt_mib(scan["rss"])),
            ("`tavrin-cli recover --mode universal`",
             f"{len(got)} written; {sum(exact.values())}/{len(man)} byte-exact; {len(wrong)} not byte-exact; "
             f"{len(other)} elsewhere",
             fmt_s(rec["wall"]), f"{mb / rec['wall']:.0f}", fmt_mib(rec["rss"])),
            (f"PhotoRec {pr_version()} ({', '.join(families)})",
             f"{len(pr_got)} written; {sum(pr_exact.values())}/{len(man)} byte-exact; {len(pr_wrong)} not byte-exact; "
             f"{len(pr_other)} elsewhere",
             fmt_s(pr["wall"]), f"{mb / pr['wall']:.0f}", fmt_mib(pr["rss"]))]
    targets = [("scan ≥ 80% of `dd` throughput", f"{100 * tdd / ts:.0f}% (CPU: scan {scan['cpu']:.2f} s, dd {dd['cpu']:.2f} s)",
                "met" if ts <= tdd / 0.8 else "**not met**"),
               ("peak memory < 64 MiB", fmt_mib(max(scan["rss"], rec["rss"])),
                "met" if max(scan["rss"], rec["rss"]) < 64 * 1024 else "**not met**"),
               ("no file started in filler", str(len(other)), "met" if not other else "**not met**"),
               ("every file written is byte-exact", str(len(wrong)), "met" if not wrong else "**not met**"),
               ("byte-exact at least as many as PhotoRec, every format",
                f"{sum(exact.values())} vs {sum(pr_exact.values())} of {len(man)}",
                "met" if all(exact[t] >= pr_exact[t] for t in types) else "**not met**")]
    text = header("Carving benchmark, many formats", img,
                  f"{len(man)} files made by real tools ({', '.join(f'{total[t]} {t}' for t in types)}) at sector "
                  "boundaries between random, text and zero filler.")
    text += (f"Wall time: median of {a.runs} runs (scan and dd: {2 * a.runs + 1}, in turn), warm cache; "
             "MB/s = image size / wall time; memory = peak RSS. Byte-exact = an output named for the file's sector "
             "with its sha256. PhotoRec runs with every file family disabled but those that cover the image's formats "
             "(`fileopt,everything,disable,<family>,enable,...`, paranoid, no corrupt files kept, whole space).\n\n")
    text += md_table(["tool", "result", "wall", "MB/s", "peak RSS"], rows) + "\n\n## Byte-exact by format\n\n"
    text += md_table(["format", "tavrin-cli byte-exact", "PhotoRec byte-exact"], per) + "\n\n## Targets\n\n" + md_table(["target", "measured", ""], targets)
    text += "\n\nRuns (s): dd " + str(dd["walls"]) + "; scan " + str(scan["walls"]) + "; recover " + str(rec["walls"]) + \
        "; photorec " + str(pr["walls"]) + "\n"
    for who, names in (("tavrin-cli, not byte-exact", wrong), ("tavrin-cli, elsewhere", other),
                       ("PhotoRec, not byte-exact", pr_wrong), ("PhotoRec, elsewhere", pr_other)):
        if names:
            text += f"\n{who} (first 30): " + ", ".join(sorted(names)[:30]) + "\n"
    save("carve-formats", text)


if __name__ == "__main__":
    main()
