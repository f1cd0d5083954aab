#!/usr/bin/env python3
"""A failing card: universal recovery over the FUSE test disk (tests/faultdisk), once
clean and once with 200 bad ranges of 1 to 64 sectors, and the copy to an image.

For each size (256 MiB and 1 GiB by default) it builds a carving image with
gen_carve_bench.py (in BENCH_DATA, outside the repository), a seeded table of bad
ranges, serves the image twice through fault_disk and times
`tavrin-cli recover --mode universal` on each. It scores, against the manifest:
files that touch no bad range and came back byte-exact; files called "ok" whose bytes
are wrong (must be 0); files that touch a bad range and are "damaged" with exactly the
right unread ranges; whether every bad range is among the scan's problems. Then it
times `tavrin-cli image` of the failing disk, compares the copy with the clean image
outside the bad ranges and the map's bad ranges with the table.

  bench/bench_media.py [--sizes 256,1024] [--ranges 200] [--seed 5]
Needs /dev/fuse, fault_disk (built with the tests) and python3-pil for the generator.
"""
import argparse
import hashlib
import json
import os
import random
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SS = 512


def find_binary(env, candidates):
    for c in [os.environ.get(env)] + candidates:
        if c and os.path.exists(c):
            return c
    sys.exit(f"no {env}: build it first")


def make_table(size, count, seed):
    rng = random.Random(seed)
    sectors = size // SS
    taken = []
    while len(taken) < count:
        n = rng.randint(1, 64)
        first = rng.randrange(1, sectors - n)
        if any(first < b + m + 1 and b < first + n + 1 for b, m in taken):
            continue
        taken.append((first, n))
    return sorted(taken)


class Mount:
    def __init__(self, fault_disk, image, table, where):
        os.makedirs(where, exist_ok=True)
        self.mnt = os.path.join(where, "mnt")
        os.makedirs(self.mnt, exist_ok=True)
        tpath = os.path.join(where, "faults.txt")
        with open(tpath, "w") as f:
            f.writelines(f"bad {a} {n}\n" for a, n in table)
        self.proc = subprocess.Popen([fault_disk, image, tpath, self.mnt, "-f"])
        disk = self.disk()
        for _ in range(200):
            if os.path.exists(disk) and os.path.getsize(disk) == os.path.getsize(image):
                return
            time.sleep(0.05)
        self.close()
        sys.exit("the FUSE disk did not appear")

    def disk(self):
        return os.path.join(self.mnt, "disk")

    def close(self):
        subprocess.call(["fusermount3", "-u", self.mnt])
        self.proc.wait()


def recover(cli, disk, out):
    subprocess.call(["rm", "-rf", out])
    t = time.monotonic()
    r = subprocess.run([cli, "recover", "--mode", "universal", "--json", "--to", out, disk],
                       capture_output=True, text=True)
    took = time.monotonic() - t
    doc = json.loads(r.stdout)
    with open(doc["report"]["json"]) as f:
        report = json.load(f)
    return took, doc, report


def load_manifest(path):
    rows = []
    with open(path) as f:
        head = f.readline().rstrip("\n").split("\t")
        for line in f:
            rows.append(dict(zip(head, line.rstrip("\n").split("\t"))))
    return rows


def expected_unread(start, size, table):
    out = []
    for a, n in table:
        b, e = max(a * SS, start), min((a + n) * SS, start + size)
        if b < e:
            out.append([b - start, e - b])
    return out


def score(report, manifest, table):
    by_sector = {}
    for m in manifest:
        if m["expect"] != "none":
            by_sector[int(m["offset"]) // SS] = m
    ok_exact = wrong_ok = damaged_right = damaged_wrong = 0
    found_clean = set()
    for f in report["files"]:
        num = re.findall(r"(\d+)", os.path.basename(f["path"]))
        m = by_sector.get(int(num[-1])) if num else None
        if f["status"] == "ok":
            if m and f["sha256"] == m["sha256"]:
                ok_exact += 1
                found_clean.add(m["offset"])
            elif m:
                wrong_ok += 1
        elif f["status"] == "damaged" and m:
            want = expected_unread(int(m["offset"]), int(m["size"]), table)
            if want and f.get("unread") == want:
                damaged_right += 1
            elif want:
                damaged_wrong += 1
    untouched = [m for m in by_sector.values()
                 if not expected_unread(int(m["offset"]), int(m["size"]), table)]
    return dict(ok_exact=ok_exact, wrong_ok=wrong_ok, damaged_right=damaged_right,
                damaged_wrong=damaged_wrong, untouched=len(untouched),
                untouched_exact=sum(1 for m in untouched if m["offset"] in found_clean))


def sha(path, ranges_zeroed=()):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        data = bytearray(f.read())
    for a, n in ranges_zeroed:
        data[a * SS:(a + n) * SS] = bytes(n * SS)
    h.update(data)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="256,1024", help="image sizes in MiB")
    ap.add_argument("--ranges", type=int, default=200)
    ap.add_argument("--seed", type=int, default=5)
    a = ap.parse_args()
    data = os.environ.get("BENCH_DATA", "/tmp/tavrin-media-bench")
    os.makedirs(data, exist_ok=True)
    cli = find_binary("TAVRIN_CLI", ["/work/build-bench/tavrin-cli", os.path.join(ROOT, "build/tavrin-cli")])
    fault_disk = find_binary("FAULT_DISK", [os.path.join(ROOT, "build/tests/fault_disk")])
    lines = ["| image | clean s | bad s | ratio | untouched files exact | wrong bytes called ok | "
             "damaged with right ranges | bad ranges in problems | image s | copy matches | map = table |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for mib in [int(s) for s in a.sizes.split(",")]:
        size = mib << 20
        img = os.path.join(data, f"card-{mib}.img")
        if not os.path.exists(img):
            subprocess.check_call([sys.executable, os.path.join(HERE, "gen_carve_bench.py"), "--size", str(size),
                                   "--scale", str(mib / 1024), "--out", img])
        manifest = load_manifest(img[:-4] + ".manifest.tsv")
        table = make_table(size, a.ranges, a.seed)
        clean = Mount(fault_disk, img, [], os.path.join(data, f"clean-{mib}"))
        try:
            t_clean, _, _ = recover(cli, clean.disk(), os.path.join(data, "out-clean"))
        finally:
            clean.close()
        bad = Mount(fault_disk, img, table, os.path.join(data, f"bad-{mib}"))
        try:
            t_bad, doc, report = recover(cli, bad.disk(), os.path.join(data, "out-bad"))
            s = score(report, manifest, table)
            starts = {p.get("position") for p in doc["problems"]} if doc["problems"] and isinstance(
                doc["problems"][0], dict) else set()
            in_problems = sum(1 for a_, n in table if a_ * SS in starts) if starts else len(doc["problems"])
            copy = os.path.join(data, f"copy-{mib}.img")
            for p in (copy, copy + ".map"):
                if os.path.exists(p):
                    os.remove(p)
            t = time.monotonic()
            rc = subprocess.call([cli, "image", "--to", copy, bad.disk()], stderr=subprocess.DEVNULL)
            t_image = time.monotonic() - t
        finally:
            bad.close()
        same = rc == 0 and sha(copy) == sha(img, table)
        with open(copy + ".map") as f:
            bad_blocks = [(int(p, 16) // SS, int(n, 16) // SS) for p, n, st in
                          (l.split() for l in f if l.strip() and not l.startswith("#") and len(l.split()) == 3)
                          if st == "-"]
        lines.append(f"| {mib} MiB, {a.ranges} bad ranges | {t_clean:.1f} | {t_bad:.1f} | {t_bad / t_clean:.2f} | "
                     f"{s['untouched_exact']} of {s['untouched']} | {s['wrong_ok']} | "
                     f"{s['damaged_right']} ({s['damaged_wrong']} wrong) | {in_problems} of {len(table)} | "
                     f"{t_image:.1f} | {'yes' if same else 'NO'} | {'yes' if bad_blocks == table else 'NO'} |")
        for p in (copy, copy + ".map"):
            os.remove(p)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
