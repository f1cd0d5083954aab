#!/usr/bin/env python3
"""Scores tavrin-cli on a quick-formatted volume: recovers everything in
universal mode, then checks each file of the old volume's manifest (the bench
generators' .manifest.tsv, or a fixture's .manifest.json) against what came
back: byte-exact with its own name anywhere, and byte-exact at its old path
under 找到的文件.

Usage: quickformat.py IMAGE MANIFEST [--cli build/tavrin-cli] [--only-live]
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


def manifest(path, only_live):
    out = []
    if path.endswith(".json"):
        for f in json.load(open(path))["files"]:
            out.append((f["path"].lstrip("/"), f["size"], f["sha256"]))
        return out
    with open(path) as f:
        head = f.readline().rstrip("\n").split("\t")
        for line in f:
            row = dict(zip(head, line.rstrip("\n").split("\t")))
            if row["type"] != "f" or (only_live and row["deleted"] != "0"):
                continue
            out.append((row["path"].lstrip("/"), int(row["size"]), row["sha256"]))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("manifest")
    ap.add_argument("--cli", default=os.path.join(os.path.dirname(__file__), "..", "build", "tavrin-cli"))
    ap.add_argument("--only-live", action="store_true", help="score only the files live before the format")
    a = ap.parse_args()
    want = manifest(a.manifest, a.only_live)
    out = tempfile.mkdtemp(prefix="qf-")
    try:
        t = time.monotonic()
        p = subprocess.run([a.cli, "recover", "--mode", "universal", "--json", "--letter", "Q", "--to", out, a.image],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        took = time.monotonic() - t
        rep = json.loads(p.stdout)
        by_name, by_path, any_name = {}, {}, set()
        for f in rep["files"]:
            tree = f["treePath"]
            if not tree.startswith("找到的文件/") or f["status"] != "ok":
                continue
            rel = tree[len("找到的文件/"):]
            any_name.add(f["sha256"])
            by_path[rel] = f["sha256"]
            by_name.setdefault(rel.rsplit("/", 1)[-1], set()).add(f["sha256"])
        exact_name = sum(1 for path, _, sha in want if sha in by_name.get(path.rsplit("/", 1)[-1], ()))
        exact_path = sum(1 for path, _, sha in want if by_path.get(path) == sha)
        exact_any = sum(1 for _, _, sha in want if sha in any_name)
        n = len(want)
        print(f"{os.path.basename(a.image)}: {n} files in the manifest; recover {took:.2f} s (exit {p.returncode}); "
              f"byte-exact under any name {exact_any}, with own name {exact_name} ({100 * exact_name / max(n, 1):.1f}%), "
              f"at old path {exact_path} ({100 * exact_path / max(n, 1):.1f}%)")
    finally:
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
