#!/usr/bin/env python3
"""Builds fat32-bench.img: a 1 GiB FAT32 volume (mkfs.fat -F 32, 4 KiB clusters) filled
with mtools (no mount, no root), ~4,000 files with long names (some non-ASCII) in ~250
folders, ~1,600 of them deleted, and fat32-bench.manifest.tsv (type, path, size, sha256,
deleted, flags, runs) where runs = cluster runs of the file when it was deleted.

  round 1  make the folders, copy ~70% of the files; between them copy scratch files
           into /~scratch
  holes    remove /~scratch and point the FSInfo next-free hint at cluster 2, so mtools
           allocates from the start again and fills the holes
  round 2  copy the other ~30% (flag `late`): those bigger than the hole they land in
           are fragmented (runs > 1)
  check    copy everything back out (mcopy -s) and compare sha256
  delete   mdeltree ~4% of the folders (flag `intree`), mdel single files up to ~40%

Deterministic for a given --seed.
"""
import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import KiB, MiB, blob, data_dir, log, log_size, need, pick_name, sha256, sha256_file, write_tsv  # noqa: E402

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C.UTF-8", TZ="UTC")


def mtool(*args):
    p = subprocess.run(list(args), env=ENV, stdin=subprocess.DEVNULL, capture_output=True)
    if p.returncode != 0:
        sys.exit(f"{' '.join(args[:3])} ... failed: {p.stderr.decode(errors='replace').strip()}")
    return p.stdout.decode("utf-8", errors="replace")


def chunks(seq, n=150):
    for k in range(0, len(seq), n):
        yield seq[k:k + n]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--files", type=int, default=4000)
    ap.add_argument("--folders", type=int, default=250)
    ap.add_argument("--size", default="1G")
    ap.add_argument("--out", default=os.path.join(data_dir(), "fat32-bench.img"))
    a = ap.parse_args()
    need("mkfs.fat", "mcopy", "mmd", "mdel", "mdeltree", "mshowfat", "truncate")
    rng = random.Random(a.seed)
    img = a.out
    base = img[:-4] if img.endswith(".img") else img
    os.makedirs(os.path.dirname(os.path.abspath(img)), exist_ok=True)
    tmp_img = img + ".part"
    for p in (img, tmp_img):
        if os.path.exists(p):
            os.unlink(p)
    t0 = time.time()

    # ---- plan
    folders, depth, taken = [""], {"": 0}, {"": set()}
    for k in range(a.folders):
        parent = "" if k < 10 else rng.choice([d for d in folders if depth[d] < 6])
        path = f"{parent}/{pick_name(rng, taken[parent], folder=True, nonascii=0.08)}"
        folders.append(path)
        depth[path], taken[path] = depth[parent] + 1, set()
    cum, s = [], 0.0
    for _ in folders:
        s += rng.paretovariate(1.3)
        cum.append(s)
    files = []
    for i in range(a.files):
        folder = rng.choices(folders, cum_weights=cum)[0]
        if i < 10:
            size = rng.randint(4 * MiB, 16 * MiB)
        else:
            r = rng.random()
            size = (0 if r < 0.05 else rng.randint(1, 4 * KiB) if r < 0.45
                    else log_size(rng, 4 * KiB, 512 * KiB) if r < 0.97 else rng.randint(512 * KiB, 4 * MiB))
        files.append({"i": i, "path": f"{folder}/{pick_name(rng, taken[folder], nonascii=0.08)}",
                      "size": size, "flags": []})
    rng.shuffle(files)
    n_first = len(files) * 7 // 10
    for f in files[n_first:]:
        f["flags"].append("late")

    subprocess.run(["truncate", "-s", a.size, tmp_img], check=True)
    subprocess.run(["mkfs.fat", "-F", "32", "-s", "8", "-S", "512", "-n", "TAVRINFAT", "-i", "5A5A1234",
                    "--invariant", tmp_img], check=True, stdout=subprocess.DEVNULL)
    stage = tempfile.mkdtemp(prefix="fatbench.")
    src = os.path.join(stage, "f")

    def put(target, data):
        with open(src, "wb") as fh:
            fh.write(data)
        os.utime(src, (1767225600, 1767225600))
        mtool("mcopy", "-m", "-i", tmp_img, src, "::" + target)

    def data_of(f):
        return blob(a.seed, f"fat/{f['i']}", f["size"])

    log("round 1: folders, ~70% of the files, scratch files between them")
    for lvl in range(1, 8):
        level = [d for d in folders[1:] if depth[d] == lvl]
        for c in chunks(level):
            mtool("mmd", "-i", tmp_img, *["::" + d for d in c])
    mtool("mmd", "-i", tmp_img, "::/~scratch")
    n_scratch = 0
    for f in files[:n_first]:
        data = data_of(f)
        f["sha256"] = sha256(data)
        put(f["path"], data)
        if rng.random() < 0.25:
            put(f"/~scratch/s{n_scratch:05d}.tmp", blob(a.seed, f"scratch/{n_scratch}", log_size(rng, 2 * KiB, 192 * KiB)))
            n_scratch += 1
    mtool("mdeltree", "-i", tmp_img, "::/~scratch")
    with open(tmp_img, "r+b") as fh:
        boot = fh.read(512)
        fsinfo = struct.unpack_from("<H", boot, 48)[0]
        fh.seek(fsinfo * 512 + 0x1EC)
        fh.write(struct.pack("<I", 2))

    log("round 2: the other ~30% into the holes")
    for f in files[n_first:]:
        data = data_of(f)
        f["sha256"] = sha256(data)
        put(f["path"], data)

    log("cluster runs (mshowfat)")
    by_path = {f["path"]: f for f in files}
    for c in chunks(files):
        for line in mtool("mshowfat", "-i", tmp_img, *["::" + f["path"] for f in c]).splitlines():
            m = re.match(r"^::(.*?)((?:\s<\d+(?:-\d+)?>)*)\s*(?:Root directory or empty file)?\s*$", line)
            if m and m.group(1) in by_path:
                by_path[m.group(1)]["runs"] = len(re.findall(r"<\d+(?:-\d+)?>", m.group(2)))
    lost = [f["path"] for f in files if "runs" not in f]
    if lost:
        sys.exit(f"no cluster chain for {len(lost)} files, e.g. {lost[:3]}")

    log("check: copy everything back out")
    back = os.path.join(stage, "back")
    os.makedirs(back)
    mtool("mcopy", "-s", "-n", "-i", tmp_img, "::/*", back)
    bad = [f["path"] for f in files if sha256_file(back + f["path"]) != f["sha256"]]
    shutil.rmtree(stage)
    if bad:
        sys.exit(f"{len(bad)} files differ after the round trip, e.g. {bad[:3]}")

    log("delete: folder trees, then single files")
    roots = set(rng.sample(folders[1:], max(1, (len(folders) - 1) * 4 // 100)))

    def in_tree(p):
        parts = p.split("/")
        return any("/".join(parts[:k]) in roots for k in range(2, len(parts) + 1))

    gone_dirs = {d for d in folders[1:] if in_tree(d)}
    for f in files:
        f["deleted"] = int(in_tree(f["path"].rsplit("/", 1)[0]))
        if f["deleted"]:
            f["flags"].append("intree")
    singles = rng.sample([f for f in files if not f["deleted"]],
                         max(0, len(files) * 4 // 10 - sum(f["deleted"] for f in files)))
    for f in singles:
        f["deleted"] = 1
    tops = sorted(d for d in roots if not any(d.startswith(o + "/") for o in roots))
    rng.shuffle(tops)
    for c in chunks(tops):
        mtool("mdeltree", "-i", tmp_img, *["::" + d for d in c])
    for c in chunks(singles):
        mtool("mdel", "-i", tmp_img, *["::" + f["path"] for f in c])
    os.rename(tmp_img, img)

    rows = [("d", d, "-", "-", int(d in gone_dirs), "intree" if d in gone_dirs else "", "-") for d in folders[1:]]
    rows += [("f", f["path"], f["size"], f["sha256"], f["deleted"], ",".join(f["flags"]), f["runs"])
             for f in sorted(files, key=lambda f: f["path"])]
    write_tsv(base + ".manifest.tsv", ["type", "path", "size", "sha256", "deleted", "flags", "runs"], rows)
    dele = [f for f in files if f["deleted"]]
    log(f"{img}: {len(files)} files in {len(folders) - 1} folders, {len(dele)} deleted "
        f"({sum(f['size'] for f in dele) / 1e6:.0f} MB, {sum(f['runs'] > 1 for f in dele)} fragmented), "
        f"{len(gone_dirs)} folders deleted, {n_scratch} scratch files; {time.time() - t0:.0f} s")


if __name__ == "__main__":
    main()
