#!/usr/bin/env python3
"""Quick-formatted volumes: builds populated NTFS, FAT32 and exFAT volumes with
the shared bench generators (../shared/bench gen_ntfs.py, gen_fat32.py; exFAT
through fatx_bench.py's builder), formats each again over the same geometry
(mkntfs -Q, mkfs.fat, mkfs.exfat; the FAT32 volume also as exFAT) and scores tavrin-cli's universal recovery
with quickformat.py. With --base-cli, also times the universal scan of the
carving bench image with that binary (one without the old-structure claims)
and with this one. Run as root (FUSE mounts). Images go to --work (/tmp).
"""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
shared = os.path.join(here, "..", "..", "shared", "bench")
PY = "/usr/bin/python3"


def run(*a, **kw):
    return subprocess.run(a, check=True, **kw)


def tsv_targets(manifest, out, subfolders_only, contiguous_only):
    rows = [l.rstrip("\n").split("\t") for l in open(manifest)]
    head, rows = rows[0], rows[1:]
    col = {h: i for i, h in enumerate(head)}
    files = []
    for r in rows:
        if r[col["type"]] != "f" or r[col["deleted"]] != "0":
            continue
        if subfolders_only and r[col["path"]].count("/") < 2:
            continue
        if contiguous_only and "frags" in col and r[col["frags"]] not in ("1", "-", "0"):
            continue
        files.append({"path": r[col["path"]], "size": int(r[col["size"]]), "sha256": r[col["sha256"]]})
    json.dump({"files": files}, open(out, "w"))
    return out


def fat32_standing(old_img, new_img, targets, out):
    """The targets whose folder (every cluster of its chain) and data the
    format left as they were: what the old volume can still give. Read from
    the old image's FAT and folders."""
    a, b = open(old_img, "rb"), open(new_img, "rb")
    boot = a.read(512)
    bps, spc, res, nfats = struct.unpack("<H", boot[11:13])[0], boot[13], struct.unpack("<H", boot[14:16])[0], boot[16]
    fsz, root = struct.unpack("<I", boot[36:40])[0], struct.unpack("<I", boot[44:48])[0]
    cs, data = bps * spc, (res + nfats * fsz) * bps
    a.seek(res * bps)
    fat = a.read(fsz * bps)

    def chain(c):
        out = []
        while 2 <= c < 0x0FFFFFF7 and len(out) < 1 << 20:
            out.append(c)
            c = struct.unpack("<I", fat[c * 4:c * 4 + 4])[0] & 0x0FFFFFFF
        return out

    def same(c, n=cs):
        a.seek(data + (c - 2) * cs)
        b.seek(data + (c - 2) * cs)
        return a.read(n) == b.read(n)

    def name_of(raw, i):
        slots = []
        j = i - 32
        while j >= 0 and raw[j + 11] == 0x0F:
            slots.append(raw[j:j + 32])
            j -= 32
        if not slots:
            base, ext = raw[i:i + 8].decode("latin1").rstrip(), raw[i + 8:i + 11].decode("latin1").rstrip()
            base = base.lower() if raw[i + 12] & 0x08 else base  # the case flags
            ext = ext.lower() if raw[i + 12] & 0x10 else ext
            return base + ("." + ext if ext else "")
        units = b"".join(s[1:11] + s[14:26] + s[28:32] for s in slots)
        return units.decode("utf-16-le", "replace").split("\x00")[0]

    standing = set()
    stack = [(root, "", True)]
    while stack:
        c, path, up = stack.pop()
        clusters = chain(c)
        ok = up and all(same(x) for x in clusters)
        raw = b""
        for x in clusters:
            a.seek(data + (x - 2) * cs)
            raw += a.read(cs)
        for i in range(0, len(raw), 32):
            e = raw[i:i + 32]
            if e[0] == 0:
                break
            if e[0] in (0xE5, 0x2E) or e[11] == 0x0F or e[11] & 0x08:
                continue
            first = struct.unpack("<H", e[20:22])[0] << 16 | struct.unpack("<H", e[26:28])[0]
            name = path + "/" + name_of(raw, i)
            if e[11] & 0x10:
                stack.append((first, name, True))
            elif ok and all(same(x) for x in chain(first)):
                standing.add(name)
    files = [f for f in json.load(open(targets))["files"] if f["path"] in standing]
    json.dump({"files": files}, open(out, "w"))
    return out


def score(cli, image, manifest, label):
    p = subprocess.run([PY, os.path.join(here, "quickformat.py"), "--cli", cli, image, manifest],
                       stdout=subprocess.PIPE, text=True)
    print(f"{label}: {p.stdout.strip()}")


def best_time(argv, runs=3):
    """Least CPU time (user + system) of the runs: on a loaded shared machine
    the wall time says more about the neighbours than about the program."""
    best = None
    for _ in range(runs):
        before = os.times()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        after = os.times()
        dt = (after.children_user - before.children_user) + (after.children_system - before.children_system)
        best = dt if best is None else min(best, dt)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", default=os.path.join(here, "..", "build", "tavrin-cli"))
    ap.add_argument("--base-cli", help="a tavrin-cli without the claims, for the speed comparison")
    ap.add_argument("--carve-image", help="the carving bench image (gen_carve_bench.py)")
    ap.add_argument("--work", default="/tmp/tavrin-quickformat")
    ap.add_argument("--only", choices=["ntfs", "fat32", "fat32-exfat", "exfat", "speed"])
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    w = lambda n: os.path.join(a.work, n)

    if a.only in (None, "ntfs"):
        if not os.path.exists(w("ntfs.img")):
            run(PY, os.path.join(shared, "gen_ntfs.py"), "--files", "3000", "--size", "256M", "--out", w("ntfs.img"))
        shutil.copy(w("ntfs.img"), w("ntfs-q.img"))
        run("mkntfs", "-Q", "-F", w("ntfs-q.img"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        m = tsv_targets(w("ntfs.manifest.tsv"), w("ntfs-live.json"), False, False)
        score(a.cli, w("ntfs-q.img"), m, "NTFS quick-formatted, files live before the format")

    if a.only in (None, "fat32"):
        if not os.path.exists(w("fat32.img")):
            run(PY, os.path.join(shared, "gen_fat32.py"), "--files", "800", "--size", "1G", "--out", w("fat32.img"))
        spc = open(w("fat32.img"), "rb").read(512)[13]
        shutil.copy(w("fat32.img"), w("fat32-q.img"))
        run("mkfs.fat", "-F", "32", "-s", str(spc), w("fat32-q.img"), stdout=subprocess.DEVNULL)
        m = tsv_targets(w("fat32.manifest.tsv"), w("fat32-target.json"), True, True)
        score(a.cli, w("fat32-q.img"), m, "FAT32 quick-formatted, contiguous files in sub-folders")

    if a.only in (None, "fat32-exfat"):
        # The camera card case: the FAT32 volume formatted as exFAT, which
        # rewrites its first 2 MiB (the old FATs and root) and nothing else.
        if not os.path.exists(w("fat32.img")):
            run(PY, os.path.join(shared, "gen_fat32.py"), "--files", "800", "--size", "1G", "--out", w("fat32.img"))
        shutil.copy(w("fat32.img"), w("fat32-x.img"))
        run("mkfs.exfat", w("fat32-x.img"), stdout=subprocess.DEVNULL)
        m = tsv_targets(w("fat32.manifest.tsv"), w("fat32-target.json"), True, True)
        score(a.cli, w("fat32-x.img"), m, "FAT32 formatted as exFAT, contiguous files in sub-folders")
        m = fat32_standing(w("fat32.img"), w("fat32-x.img"), m, w("fat32-x-standing.json"))
        score(a.cli, w("fat32-x.img"), m, "FAT32 formatted as exFAT, those of them whose folder and data still stand")

    if a.only in (None, "exfat"):
        sys.path.insert(0, here)
        import fatx_bench
        folders, files, gone = fatx_bench.plan(16, 800, 60)
        for f in files:
            f["deleted"], f["in_gone"] = False, False
        if not os.path.exists(w("exfat.img")):
            fatx_bench.build_exfat(w("exfat.img"), folders, files, set(), 16)
        shutil.copy(w("exfat.img"), w("exfat-q.img"))
        run("mkfs.exfat", w("exfat-q.img"), stdout=subprocess.DEVNULL)
        target = [{"path": f["path"], "size": f["size"],
                   "sha256": fatx_bench.sha(fatx_bench.blob(16, f["key"], f["size"]))}
                  for f in files if f["path"].count("/") >= 2]
        json.dump({"files": target}, open(w("exfat-target.json"), "w"))
        score(a.cli, w("exfat-q.img"), w("exfat-target.json"), "exFAT quick-formatted, files in sub-folders")

    if a.only in (None, "speed") and a.base_cli and a.carve_image:
        # Interleaved, best of several: the machine is shared and noisy.
        base = new = None
        for _ in range(11):
            b = best_time([a.base_cli, "scan", "--mode", "universal", "--json", a.carve_image], 1)
            n = best_time([a.cli, "scan", "--mode", "universal", "--json", a.carve_image], 1)
            base = b if base is None else min(base, b)
            new = n if new is None else min(new, n)
        print(f"universal scan of {os.path.basename(a.carve_image)}, CPU time: without the claims {base:.3f} s, "
              f"with them {new:.3f} s ({100 * (new - base) / base:+.1f}%), least of 11 interleaved runs")


if __name__ == "__main__":
    main()
