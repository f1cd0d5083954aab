#!/usr/bin/env python3
"""Kept scans, measured: writes bench/results-scanfile.md.

  carve    the 1 GiB carving bench image: a universal scan with --save, killed with SIGKILL
           at 10%, 50% and 90% of its uninterrupted time and resumed with --resume; the
           resumed listing must equal the uninterrupted one (tree paths, sizes) and the files
           recovered from both scan files the same bytes; total = time to the kill + resume
  ntfs     the NTFS bench image (50,000 deleted files): scan --save, the scan file's size,
           scan --from (reopen) against the volume's listing, recover --from against recover
  million  build/bench_scanfile_million: a million found files saved and loaded

  BENCH_DATA=/work/bench-data python3 bench/bench_scanfile.py [--runs N] [carve] [ntfs] [million]
"""
import argparse
import json
import re
import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import HERE, data_dir, find_cli, fmt_s, log, machine_note, md_table, out_dir, warm  # noqa: E402

CLI = find_cli()


def rows(doc):
    return sorted((f.get("treePath", f["path"]), f["size"], f.get("sha256", ""), f.get("status", ""))
                  for f in doc["files"])


def cli_json(args):
    p = subprocess.run([CLI] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # 3: some files were written damaged (carved pictures that do not decode).
    if p.returncode not in (0, 3):
        raise RuntimeError(f"{' '.join(args)}: exit {p.returncode}: {p.stderr.decode(errors='replace')[-400:]}")
    return json.loads(p.stdout)


def timed(args):
    started = time.perf_counter()
    doc = cli_json(args)
    return time.perf_counter() - started, doc


def killed_at(args, seconds):
    p = subprocess.Popen([CLI] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    alive = p.poll() is None
    if alive:
        p.send_signal(signal.SIGKILL)
    p.wait()
    return alive


def recovered(scan_file, to):
    subprocess.run(["rm", "-rf", to], check=True)
    return rows(cli_json(["recover", "--from", scan_file, "--json", "--to", to]))


def bench_carve(runs, out):
    img = os.path.join(data_dir(), "carve-bench.img")
    if not os.path.exists(img):
        subprocess.run([sys.executable, os.path.join(HERE, "gen_carve_bench.py"), "--out", img], check=True)
    warm(img)
    whole_file = os.path.join(out, "carve-whole.tavrin-scan")
    plain, saved = [], []
    doc = None
    for _ in range(runs):
        t, _ = timed(["scan", "--mode", "universal", "--json", img])
        plain.append(t)
        t, doc = timed(["scan", "--mode", "universal", "--json", "--save", whole_file, img])
        saved.append(t)
    whole = statistics.median(saved)
    expected = rows(doc)
    expected_bytes = recovered(whole_file, os.path.join(out, "carve-whole"))
    table = []
    for share in (0.1, 0.5, 0.9):
        totals, resumes, same, same_bytes, stopped_at = [], [], True, True, []
        for r in range(runs):
            f = os.path.join(out, f"carve-{int(share * 100)}-{r}.tavrin-scan")
            if os.path.exists(f):
                os.unlink(f)
            if not killed_at(["scan", "--mode", "universal", "--save", f, img], share * whole):
                log(f"the scan ended before {share:.0%}: no kill")
                continue
            if not os.path.exists(f):
                # Killed before the scan began: it is run again.
                stopped_at.append("none")
                t, doc = timed(["scan", "--mode", "universal", "--json", "--save", f, img])
            else:
                info = subprocess.run([CLI, "scan", "--from", f], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                note = info.stderr.decode(errors="replace")
                m = re.search(r"\((\d+%)\)", note)
                stopped_at.append(m.group(1) if m else "start")
                t, doc = timed(["scan", "--resume", f, "--json"])
            resumes.append(t)
            totals.append(share * whole + t)
            same = same and rows(doc) == expected
            if r == 0:
                same_bytes = recovered(f, os.path.join(out, f"carve-resumed-{int(share * 100)}")) == expected_bytes
        if not totals:
            continue
        total = statistics.median(totals)
        table.append([f"{share:.0%}", ", ".join(stopped_at), fmt_s(statistics.median(resumes)), fmt_s(total),
                      f"{total / whole:.2f}", "yes" if same else "NO", "yes" if same_bytes else "NO"])
    text = [f"Uninterrupted universal scan: {fmt_s(statistics.median(plain))} without --save, "
            f"{fmt_s(whole)} with --save ({len(expected)} files; median of {runs}).", "",
            md_table(["killed at", "kept at", "resume", "total", "× uninterrupted", "same listing",
                      "same bytes"], table)]
    return "\n".join(text)


def bench_ntfs(runs, out, recover):
    img = os.path.join(data_dir(), "ntfs-bench.img")
    if not os.path.exists(img):
        subprocess.run([sys.executable, os.path.join(HERE, "gen_ntfs_bench.py"), "--out", img], check=True)
    warm(img)
    f = os.path.join(out, "ntfs.tavrin-scan")
    scans, saves, reopens = [], [], []
    for _ in range(runs):
        t, volume = timed(["scan", "--json", img])
        scans.append(t)
        t, _ = timed(["scan", "--json", "--save", f, img])
        saves.append(t)
        t, kept = timed(["scan", "--from", f, "--json"])
        reopens.append(t)
    lines = [md_table(["files", "scan", "scan --save", "scan file", "scan --from (reopen)", "same listing"],
                      [[str(len(volume["files"])), fmt_s(statistics.median(scans)), fmt_s(statistics.median(saves)),
                        f"{os.path.getsize(f) / 1e6:.1f} MB", fmt_s(statistics.median(reopens)),
                        "yes" if kept == volume else "NO"]])]
    if recover:
        subprocess.run(["rm", "-rf", os.path.join(out, "ntfs-volume")], check=True)
        t1, a = timed(["recover", "--json", "--to", os.path.join(out, "ntfs-volume"), img])
        subprocess.run(["rm", "-rf", os.path.join(out, "ntfs-volume")], check=True)
        t2, b = timed(["recover", "--from", f, "--json", "--to", os.path.join(out, "ntfs-kept")])
        subprocess.run(["rm", "-rf", os.path.join(out, "ntfs-kept")], check=True)
        lines += ["", f"recover from the volume {fmt_s(t1)}, recover --from the scan file {fmt_s(t2)}: "
                      f"{len(a['files'])} files, same tree paths, sizes, statuses and SHA-256: "
                      f"{'yes' if rows(a) == rows(b) else 'NO'}"]
    return "\n".join(lines)


def bench_million():
    exe = os.path.join(HERE, "..", "build", "bench_scanfile_million")
    subprocess.run(["ninja", "-C", os.path.join(HERE, "..", "build"), "bench_scanfile_million"], check=True,
                   stdout=subprocess.DEVNULL)
    p = subprocess.run([exe], stdout=subprocess.PIPE, check=True)
    return p.stdout.decode().strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--no-recover", action="store_true", help="ntfs: skip the two full recoveries")
    ap.add_argument("parts", nargs="*", default=["carve", "ntfs", "million"])
    a = ap.parse_args()
    out = os.path.join(out_dir(), "scanfile")
    os.makedirs(out, exist_ok=True)
    doc = ["# Kept scans", "", machine_note(), ""]
    if "carve" in a.parts:
        log("carve: kill and resume")
        doc += ["## Resume: the carving bench image (1 GiB), SIGKILL and --resume", "", bench_carve(a.runs, out), ""]
    if "ntfs" in a.parts:
        log("ntfs: save and reopen")
        doc += ["## Reopen: the NTFS bench image", "", bench_ntfs(a.runs, out, not a.no_recover), ""]
    if "million" in a.parts:
        log("a million files")
        doc += ["## A million found files", "", "`build/bench_scanfile_million`: " + bench_million(), ""]
    with open(os.path.join(HERE, "results-scanfile.md"), "w") as f:
        f.write("\n".join(doc))
    print("\n".join(doc))


if __name__ == "__main__":
    main()
