#!/usr/bin/env python3
"""FAT16 and exFAT benchmarks: builds the image when it is missing (FAT16 with
mkfs.fat + mtools, exFAT with mkfs.exfat + exfat-fuse on a loop device, as
root), then times `tavrin-cli scan` against `fls -r -d -p` and `tavrin-cli
recover` against `tsk_recover`, and counts the files each brings back
byte-exact at their own path. Prints a Markdown table.

  fatx_bench.py fat16|exfat [--files N] [--runs N]
"""
import argparse
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import blob, data_dir, log, need  # noqa: E402

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLSRC="/dev/null", LC_ALL="C.UTF-8", TZ="UTC")


def sha(b):
    return hashlib.sha256(b).hexdigest()


def plan(seed, nfiles, nfolders):
    rng = random.Random(seed)
    folders = [""]
    for k in range(nfolders):
        parent = "" if k < 8 else rng.choice(folders[: len(folders)])
        if parent.count("/") >= 4:
            parent = ""
        folders.append(f"{parent}/folder {k:03d}")
    files = []
    for i in range(nfiles):
        folder = rng.choice(folders)
        r = rng.random()
        size = rng.randint(1, 4096) if r < 0.4 else rng.randint(4096, 200_000) if r < 0.97 else rng.randint(200_000, 2_000_000)
        files.append({"path": f"{folder}/file {i:05d}.bin", "size": size, "key": f"fx/{i}"})
    # A third deleted: whole folders (with what is in them) and single files.
    gone_dirs = set(rng.sample(folders[1:], max(1, nfolders // 12)))
    for f in files:
        in_gone = any(f["path"].startswith(d + "/") for d in gone_dirs)
        f["deleted"] = in_gone or rng.random() < 0.27
        f["in_gone"] = in_gone
    return folders, files, gone_dirs


def build_fat16(img, folders, files, gone_dirs, seed):
    need("mkfs.fat", "mcopy", "mmd", "mdel", "mdeltree")
    with open(img, "wb") as fh:
        fh.truncate(1 << 30)
    # 1 GiB of FAT16 needs 32 KiB clusters (at most 65,524 of them).
    subprocess.run(["mkfs.fat", "-F", "16", "-s", "64", "-n", "FAT16BENCH", "-i", "16160001", img], check=True,
                   stdout=subprocess.DEVNULL)
    for d in sorted(folders[1:], key=lambda p: p.count("/")):
        subprocess.run(["mmd", "-i", img, "::" + d], check=True, env=ENV)
    stage = tempfile.mkdtemp()
    src = os.path.join(stage, "f")
    for f in files:
        with open(src, "wb") as fh:
            fh.write(blob(seed, f["key"], f["size"]))
        subprocess.run(["mcopy", "-i", img, src, "::" + f["path"]], check=True, env=ENV)
    for f in files:
        if f["deleted"] and not f["in_gone"]:
            subprocess.run(["mdel", "-i", img, "::" + f["path"]], check=True, env=ENV)
    for d in sorted(gone_dirs, key=lambda p: -p.count("/")):
        if not any(d.startswith(g + "/") for g in gone_dirs):
            subprocess.run(["mdeltree", "-i", img, "::" + d], check=True, env=ENV)
    shutil.rmtree(stage)


def build_exfat(img, folders, files, gone_dirs, seed):
    need("mkfs.exfat", "mount.exfat-fuse", "losetup")
    with open(img, "wb") as fh:
        fh.truncate(4 << 30)
    subprocess.run(["mkfs.exfat", "-L", "EXFATBENCH", img], check=True, stdout=subprocess.DEVNULL)
    loop = subprocess.run(["losetup", "-f", "--show", img], check=True, capture_output=True).stdout.decode().strip()
    mnt = tempfile.mkdtemp()
    try:
        subprocess.run(["mount.exfat-fuse", loop, mnt], check=True)
        try:
            for d in folders[1:]:
                os.makedirs(mnt + d, exist_ok=True)
            for f in files:
                with open(mnt + f["path"], "wb") as fh:
                    fh.write(blob(seed, f["key"], f["size"]))
            for f in files:
                if f["deleted"] and not f["in_gone"]:
                    os.remove(mnt + f["path"])
            for d in gone_dirs:
                shutil.rmtree(mnt + d, ignore_errors=True)
        finally:
            for _ in range(20):
                if subprocess.run(["umount", mnt]).returncode == 0:
                    break
                time.sleep(0.5)
    finally:
        subprocess.run(["losetup", "-d", loop])


def timed(argv, runs):
    best, out = None, b""
    for _ in range(runs):
        t = time.perf_counter()
        p = subprocess.run(argv, capture_output=True)
        dt = time.perf_counter() - t
        out = p.stdout
        best = dt if best is None else min(best, dt)
    return best, out


def exact_at_path(root, files):
    """Deleted files whose bytes at root/<path> are the original ones."""
    n = 0
    for f in files:
        if not f["deleted"]:
            continue
        p = root + unicodedata.normalize("NFC", f["path"])
        try:
            with open(p, "rb") as fh:
                if sha(fh.read()) == f["sha"]:
                    n += 1
        except OSError:
            pass
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("fs", choices=["fat16", "exfat"])
    ap.add_argument("--files", type=int, default=3000)
    ap.add_argument("--folders", type=int, default=150)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seed", type=int, default=16)
    a = ap.parse_args()
    cli = os.environ.get("TAVRIN_CLI", os.path.join(os.path.dirname(__file__), "..", "build", "tavrin-cli"))
    need("fls", "tsk_recover")
    folders, files, gone = plan(a.seed, a.files, a.folders)
    for f in files:
        f["sha"] = sha(blob(a.seed, f["key"], f["size"]))
    img = os.path.join(data_dir(), f"{a.fs}-bench.img")
    if not os.path.exists(img):
        log(f"building {img}")
        (build_fat16 if a.fs == "fat16" else build_exfat)(img + ".part", folders, files, gone, a.seed)
        os.rename(img + ".part", img)
    deleted = sum(f["deleted"] for f in files)

    t_scan, out = timed([cli, "scan", img], a.runs)
    listed = sum(1 for line in out.decode(errors="replace").splitlines() if "删除的文件/" in line)
    t_fls, out = timed(["fls", "-r", "-d", "-p", img], a.runs)
    fls_n = sum(1 for line in out.decode(errors="replace").splitlines() if line.startswith("r/r"))

    work = tempfile.mkdtemp(dir=data_dir())
    t_rec, _ = timed(["sh", "-c", f'rm -rf "{work}/t"; exec "{cli}" recover --to "{work}/t" "{img}"'], a.runs)
    ours = exact_at_path(os.path.join(work, "t", "C盘恢复的文件", "删除的文件"), files)
    t_tsk, _ = timed(["sh", "-c", f'rm -rf "{work}/k"; exec tsk_recover "{img}" "{work}/k"'], a.runs)
    theirs = exact_at_path(os.path.join(work, "k"), files)
    shutil.rmtree(work)

    print(f"| {a.fs} image | files | deleted | tavrin scan | fls -r -d -p | tavrin recover | tsk_recover |")
    print("|---|---|---|---|---|---|---|")
    print(f"| {os.path.getsize(img) >> 20} MiB | {len(files)} | {deleted} | {t_scan:.2f} s, {listed} listed | "
          f"{t_fls:.2f} s, {fls_n} deleted listed | {t_rec:.2f} s, {ours} byte-exact at path | "
          f"{t_tsk:.2f} s, {theirs} byte-exact at path |")


if __name__ == "__main__":
    main()
