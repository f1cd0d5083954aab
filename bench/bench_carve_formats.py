#!/usr/bin/env python3
"""Carving benchmark over many formats: an image of files made by real tools
(tests/fixtures/carve/formatsgen.py with --copies and --filler-mb) between long
stretches of random, text and zero filler. Reports, per format, how many files
tavrin-cli recovers byte-exact, files started anywhere else, the scan's
throughput against `dd bs=16M` on the same warm image, and peak memory.
Writes bench/results-carve-formats.md.

usage: bench_carve_formats.py IMAGE [--runs N]   (IMAGE.manifest.json next to it)
"""
import argparse
import collections
import json
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import fmt_mib, fmt_s, hash_tree, measure, md_table, out_dir, warm  # noqa: E402
from run_bench import find_cli, header, recovery_root, save  # noqa: E402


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
    dd = measure(["dd", f"if={img}", "of=/dev/null", "bs=16M", "status=none"], runs=max(a.runs, 5))
    scan = measure([cli, "scan", "--mode", "universal", img], runs=2 * a.runs + 1,
                   stdout=os.path.join(out, "scan.txt"))
    dst = os.path.join(out, "recover")

    def fresh():
        shutil.rmtree(dst, ignore_errors=True)

    rec = measure([cli, "recover", "--mode", "universal", "--to", dst, img], runs=a.runs, before=fresh,
                  ok_codes=(0, 3))
    got = hash_tree(recovery_root(dst))
    by_sector = {int(e["sector"]): e for e in man}
    total, exact = collections.Counter(e["type"] for e in man), collections.Counter()
    other = []
    for p, h in got.items():
        m = re.search(r"(\d+)\.", os.path.basename(p))
        e = by_sector.get(int(m.group(1))) if m else None
        if e and e["sha256"] == h:
            exact[e["type"]] += 1
        else:
            other.append(p)
    types = sorted(total)
    per = [(t, f"{exact[t]}/{total[t]}") for t in types]
    ts, tdd = scan["wall"], dd["wall"]
    rows = [("raw read `dd bs=16M`", "-", fmt_s(tdd), f"{mb / tdd:.0f}", fmt_mib(dd["rss"])),
            ("`tavrin-cli scan --mode universal`", "-", fmt_s(ts), f"{mb / ts:.0f}", fmt_mib(scan["rss"])),
            ("`tavrin-cli recover --mode universal`",
             f"{len(got)} written; {sum(exact.values())}/{len(man)} byte-exact; {len(other)} not a placed file",
             fmt_s(rec["wall"]), f"{mb / rec['wall']:.0f}", fmt_mib(rec["rss"]))]
    targets = [("scan ≥ 80% of `dd` throughput", f"{100 * tdd / ts:.0f}%", "met" if ts <= tdd / 0.8 else "**not met**"),
               ("peak memory < 64 MiB", fmt_mib(max(scan["rss"], rec["rss"])),
                "met" if max(scan["rss"], rec["rss"]) < 64 * 1024 else "**not met**"),
               ("no file started in filler", str(len(other)), "met" if not other else "**not met**")]
    text = header("Carving benchmark, many formats", img,
                  f"{len(man)} files made by real tools ({', '.join(f'{total[t]} {t}' for t in types)}) at sector "
                  "boundaries between random, text and zero filler.")
    text += (f"Wall time: median of {a.runs} runs (scan: {2 * a.runs + 1}, dd: {max(a.runs, 5)}), warm cache; "
             "MB/s = image size / wall time; memory = peak RSS. Byte-exact = an output named for the file's sector "
             "with its sha256. PhotoRec is not compared: its published run enables jpg, bmp and zip only.\n\n")
    text += md_table(["tool", "result", "wall", "MB/s", "peak RSS"], rows) + "\n\n## Byte-exact by format\n\n"
    text += md_table(["format", "byte-exact"], per) + "\n\n## Targets\n\n" + md_table(["target", "measured", ""], targets)
    text += "\n\nRuns (s): dd " + str(dd["walls"]) + "; scan " + str(scan["walls"]) + "; recover " + str(rec["walls"]) + "\n"
    if other:
        text += "\nNot a placed file: " + ", ".join(sorted(other)[:30]) + "\n"
    save("carve-formats", text)


if __name__ == "__main__":
    main()
