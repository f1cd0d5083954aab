#!/usr/bin/env python3
"""The window's scan time over the command line's, on the same images.

For each image and mode: `tavrin-cli scan` (its listing to /dev/null), timed as a
process, and `bench_window_scan` (the wizard's progress dialog with its scan thread,
then the results window built and shown, offscreen), which reports its own scan time.
Runs alternate between the two; the median of each is kept. The target is a ratio of
at most 1.1 (window scan / CLI).

  bench/bench_window_scan.py [--runs N] [--cli PATH] [--window PATH] IMAGE[:MODE] ...

MODE is deleted (default) or universal. Writes a markdown table to stdout and to
bench/results-window-scan.md.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def run_cli(cli, image, mode):
    cmd = [cli, "scan"] + (["--mode", "universal"] if mode == "universal" else []) + [image]
    start = time.monotonic()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


def run_window(window, image, mode):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    start = time.monotonic()
    out = subprocess.run([window, image, mode], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True, text=True).stdout
    wall = time.monotonic() - start
    fields = out.split()
    figures = {fields[i]: float(fields[i + 1]) for i in range(0, len(fields) - 1, 2)}
    return figures["scan"], figures["shown"], figures["cpu"], wall


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("images", nargs="+")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cli", default=os.path.join(ROOT, "build", "tavrin-cli"))
    ap.add_argument("--window", default=os.path.join(ROOT, "build", "src", "ui", "bench_window_scan"))
    ap.add_argument("--out", default=os.path.join(HERE, "results-window-scan.md"))
    args = ap.parse_args()
    if not os.path.exists(args.window):
        sys.exit("build it first: ninja -C build bench_window_scan")
    rows = []
    worst = 0.0
    for entry in args.images:
        image, _, mode = entry.partition(":")
        mode = mode or "deleted"
        cli, scan, shown, cpu = [], [], [], []
        run_cli(args.cli, image, mode)  # warm the page cache
        for _ in range(args.runs):
            cli.append(run_cli(args.cli, image, mode))
            s, sh, c, _wall = run_window(args.window, image, mode)
            scan.append(s)
            shown.append(sh)
            cpu.append(c)
        c, s, sh = statistics.median(cli), statistics.median(scan), statistics.median(shown)
        ratio = s / c if c > 0 else float("inf")
        worst = max(worst, ratio)
        rows.append(f"| {os.path.basename(image)} | {mode} | {c:.3f} s | {s:.3f} s | {sh:.3f} s | "
                    f"{statistics.median(cpu):.2f} s | **{ratio:.2f}** | {sh / c:.2f} |")
        print(rows[-1], flush=True)
    table = ["| image | mode | CLI scan (process) | window scan | window shown | window CPU | scan ratio | shown ratio |",
             "|---|---|---|---|---|---|---|---|"] + rows
    text = "\n".join(table) + f"\n\nmedian of {args.runs} runs each; target: scan ratio <= 1.1 (worst here {worst:.2f})\n"
    print(text)
    with open(args.out, "w") as f:
        f.write(text)
    return 0 if worst <= 1.1 else 1


if __name__ == "__main__":
    sys.exit(main())
