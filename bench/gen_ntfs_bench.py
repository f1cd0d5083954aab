#!/usr/bin/env python3
"""Builds ntfs-bench.img: a 3 GiB (sparse) NTFS volume with ~100,000 files in ~2,000
nested folders, about half of them deleted afterwards, and ntfs-bench.manifest.tsv
(type, path, size, sha256, deleted, flags) describing every file and folder.

Runs as root: the volume is formatted with mkntfs and filled through an ntfs-3g mount
of the image file (no loop device).

  round 1  create all folders, then ~70% of the files; files picked for fragmentation
           (flag `pieces`) only get their first part
  round 2  (fresh mount) create the other ~30% (flag `late`), interleaved with appending
           the remaining parts of the `pieces` files, so their runs end up apart
  check    (fresh mount) read every file back and compare sha256
  delete   (fresh mount) remove ~3% of the folders as whole trees (flag `intree`), then
           single files until half of all files are gone

Deterministic for a given --seed: same tree, names, sizes and contents.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import KiB, MiB, blob, data_dir, log, log_size, need, pick_name, sha256, text_blob, write_tsv  # noqa: E402


def mounted(mnt):
    mnt = os.path.realpath(mnt)
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == mnt for line in f)


class NtfsMount:
    """ntfs-3g kept in the foreground: on an image file it is a plain `fuse` mount and
    `umount` returns before ntfs-3g has written everything back, so we wait for it."""

    def __init__(self, img, mnt):
        self.img, self.mnt = img, mnt

    def __enter__(self):
        os.makedirs(self.mnt, exist_ok=True)
        env = dict(os.environ, LC_ALL="C.UTF-8")
        self.proc = subprocess.Popen(["ntfs-3g", "-o", "no_detach,big_writes", self.img, self.mnt],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 30
        while not mounted(self.mnt):
            if self.proc.poll() is not None:
                sys.exit(f"ntfs-3g failed: {self.proc.stderr.read().decode(errors='replace')}")
            if time.time() > deadline:
                self.proc.kill()
                sys.exit("ntfs-3g did not mount within 30 s")
            time.sleep(0.05)
        return self.mnt

    def __exit__(self, *exc):
        os.sync()
        subprocess.run(["umount", self.mnt], check=True)
        rc = self.proc.wait(timeout=900)
        if rc != 0:
            sys.exit(f"ntfs-3g exited with {rc}: {self.proc.stderr.read().decode(errors='replace')}")


def plan(seed, n_files, n_folders):
    rng = random.Random(seed)
    folders = [""]
    depth = {"": 0}
    taken = {"": set()}
    for k in range(n_folders):
        if k < 16:
            parent = ""
        else:
            # favour recent folders a little so chains get deep
            while True:
                parent = folders[-1 - int(rng.random() ** 2 * len(folders))] if rng.random() < 0.5 \
                    else rng.choice(folders)
                if depth[parent] < 9:
                    break
        name = pick_name(rng, taken[parent], folder=True)
        path = f"{parent}/{name}"
        folders.append(path)
        depth[path] = depth[parent] + 1
        taken[path] = set()
    # skewed occupancy: a few folders hold thousands of files, most a few dozen
    weights = [rng.paretovariate(1.1) for _ in folders]
    cum, s = [], 0.0
    for w in weights:
        s += w
        cum.append(s)

    files = []
    n_big = max(1, n_files // 5000)
    for i in range(n_files):
        folder = rng.choices(folders, cum_weights=cum)[0]
        flags = []
        if i < n_big:
            size = rng.randint(1 * MiB, 16 * MiB)
            flags.append("big")
        else:
            r = rng.random()
            if r < 0.03:
                size = 0
            elif r < 0.25:
                size = rng.randint(1, 900)
            elif r < 0.94:
                size = log_size(rng, 1 * KiB, 32 * KiB)
            else:
                size = log_size(rng, 32 * KiB, 256 * KiB)
        text = size and rng.random() < 0.1
        if text:
            flags.append("text")
        files.append({"i": i, "path": f"{folder}/{pick_name(rng, taken[folder])}", "size": size,
                      "flags": flags})
    rng.shuffle(files)
    n_first = len(files) * 7 // 10
    for f in files[n_first:]:
        f["flags"].append("late")
    for f in files[:n_first]:
        if f["size"] > 16 * KiB and rng.random() < 0.2:
            parts = rng.randint(2, 4)
            f["cuts"] = sorted(rng.sample(range(4 * KiB, f["size"]), parts - 1))
            f["flags"].append("pieces")
    return rng, folders, files, n_first


def data_of(seed, f):
    if "text" in f["flags"]:
        return text_blob(seed, f["i"], f["size"])
    return blob(seed, f"ntfs/{f['i']}", f["size"])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--folders", type=int, default=2_000)
    ap.add_argument("--size", default="3G", help="apparent size of the image (sparse)")
    ap.add_argument("--out", default=os.path.join(data_dir(), "ntfs-bench.img"))
    ap.add_argument("--no-check", action="store_true", help="skip reading every file back")
    a = ap.parse_args()
    need("mkntfs", "ntfs-3g", "umount", "truncate")
    if os.geteuid() != 0:
        sys.exit("run as root: the image is filled through an ntfs-3g mount")

    img = a.out
    base = img[:-4] if img.endswith(".img") else img
    mnt = base + ".mnt"
    if mounted(mnt):
        sys.exit(f"{mnt} is still mounted")
    os.makedirs(os.path.dirname(os.path.abspath(img)), exist_ok=True)
    tmp_img = img + ".part"
    for p in (img, tmp_img):
        if os.path.exists(p):
            os.unlink(p)
    t0 = time.time()
    rng, folders, files, n_first = plan(a.seed, a.files, a.folders)

    subprocess.run(["truncate", "-s", a.size, tmp_img], check=True)
    subprocess.run(["mkntfs", "-F", "-Q", "-q", "-c", "4096", "-s", "512", "-p", "0", "-H", "0", "-S", "0",
                    "-L", "TAVRINBENCH", tmp_img], check=True, stdout=subprocess.DEVNULL)

    def write_new(root, f):
        data = data_of(a.seed, f)
        f["sha256"] = sha256(data)
        with open(root + f["path"], "wb") as fh:
            fh.write(data[:f["cuts"][0]] if f.get("cuts") else data)

    log("round 1: folders and ~70% of the files")
    with NtfsMount(tmp_img, mnt) as root:
        for d in folders[1:]:
            os.mkdir(root + d)
        for f in files[:n_first]:
            write_new(root, f)

    log("round 2: the other ~30%, interleaved with the later parts of fragmented files")
    pieces = []
    for f in files[:n_first]:
        if f.get("cuts"):
            bounds = f["cuts"] + [f["size"]]
            pieces.append([f, list(zip(bounds, bounds[1:]))])
    rng.shuffle(pieces)
    with NtfsMount(tmp_img, mnt) as root:
        late = files[n_first:]
        li = 0
        while li < len(late) or pieces:
            if pieces and (li >= len(late) or rng.random() < 0.15):
                k = rng.randrange(len(pieces))
                f, rest = pieces[k]
                s, e = rest.pop(0)
                with open(root + f["path"], "ab") as fh:
                    fh.write(data_of(a.seed, f)[s:e])
                if not rest:
                    pieces.pop(k)
            else:
                write_new(root, late[li])
                li += 1

    if not a.no_check:
        log("check: reading every file back")
        with NtfsMount(tmp_img, mnt) as root:
            bad = []
            for f in files:
                with open(root + f["path"], "rb") as fh:
                    if sha256(fh.read()) != f["sha256"]:
                        bad.append(f["path"])
        if bad:
            sys.exit(f"{len(bad)} files read back wrong, e.g. {bad[:3]}")

    log("delete: whole folder trees, then single files")
    tree_roots = set(rng.sample(folders[1:], max(1, (len(folders) - 1) * 3 // 100)))

    def in_deleted_tree(path):
        parts = path.split("/")
        return any("/".join(parts[:k]) in tree_roots for k in range(2, len(parts) + 1))

    gone_dirs = {d for d in folders[1:] if in_deleted_tree(d)}
    for f in files:
        f["deleted"] = 1 if in_deleted_tree(f["path"].rsplit("/", 1)[0]) else 0
        if f["deleted"]:
            f["flags"].append("intree")
    singles = rng.sample([f for f in files if not f["deleted"]],
                         max(0, len(files) // 2 - sum(f["deleted"] for f in files)))
    for f in singles:
        f["deleted"] = 1
    with NtfsMount(tmp_img, mnt) as root:
        for d in sorted(tree_roots, key=lambda _: rng.random()):
            if os.path.isdir(root + d):      # an enclosing tree may have gone already
                shutil.rmtree(root + d)
        for f in singles:
            os.unlink(root + f["path"])
    os.rmdir(mnt)
    os.rename(tmp_img, img)

    rows = [("d", d, "-", "-", int(d in gone_dirs), "intree" if d in gone_dirs else "") for d in folders[1:]]
    rows += [("f", f["path"], f["size"], f["sha256"], f["deleted"], ",".join(f["flags"]))
             for f in sorted(files, key=lambda f: f["path"])]
    write_tsv(base + ".manifest.tsv", ["type", "path", "size", "sha256", "deleted", "flags"], rows)
    dele = [f for f in files if f["deleted"]]
    log(f"{img}: {len(files)} files in {len(folders) - 1} folders, {len(dele)} deleted "
        f"({sum(f['size'] for f in dele) / 1e6:.0f} MB, {sum('pieces' in f['flags'] for f in dele)} written in pieces), "
        f"{len(gone_dirs)} folders deleted; {time.time() - t0:.0f} s")


if __name__ == "__main__":
    main()
