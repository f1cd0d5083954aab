#!/usr/bin/env python3
"""Runs one benchmark (ntfs, fat32 or carve) on its image: tavrin-cli against the peer
tools on the same image in the same run. Prints a markdown table and writes it to
bench/results-<name>.md. Called by bench_<name>.sh, which builds the image first.

Every tool starts from a warm page cache (the image is read once before), so the figures
are CPU and system-call cost. Outputs of the recovery tools are emptied and synced
before each run, untimed.
"""
import argparse
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (HERE, find_cli, fmt_mib, fmt_s, hash_tree, log, machine_note, md_table,  # noqa: E402
                      measure, measure_alternating, multiset_exact, out_dir, read_tsv, warm)

DELETED = "删除的文件"
FOUND = "找到的文件"
BY_TYPE = "按类型分类的文件"


def nfc(s):
    return unicodedata.normalize("NFC", s)


def fresh(path):
    def clear():
        if os.path.exists(path):
            shutil.rmtree(path)
        os.makedirs(path)
        os.sync()
    return clear


def tavrin_listing(path):
    """Tree paths from `tavrin-cli scan` text output: SIZE  MODIFIED  STATE  PATH, and
    after the path, who took the clusters or which file it is the same as."""
    out = []
    line_re = re.compile(r"^\s*(\d+)\s+(\S+)\s+(intact|partly overwritten|overwritten|unknown)\s+(.*?)"
                         r"(?:  \((?:overwritten by|may hold bytes of|same as) .*\))?$")
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            m = line_re.match(line.rstrip("\n"))
            if m:
                out.append((m.group(4), int(m.group(1))))
    return out


def short_key(path):
    """A path compared the way an 8.3 name can be: padding before the dot and a blank
    extension dropped, case ignored, and the first character of each part left out
    (a deleted short entry has lost it: tavrin shows #, fls shows _)."""
    parts = []
    for c in path.split("/"):
        c = re.sub(r" +\.", ".", c).rstrip(" .").lower()
        parts.append(c[1:])
    return "/".join(parts)


def first_chars_fit(got, want):
    for g, w in zip(got.split("/"), want.split("/")):
        if g[:1].lower() != w[:1].lower() and g[:1] not in "#_":
            return False
    return True


class ShortMatcher:
    """Finds the wanted path a listed FAT path stands for when short names are shown as stored."""

    def __init__(self, paths):
        self.by_key = {}
        for p in paths:
            self.by_key.setdefault(short_key(p), []).append(p)

    def find(self, got):
        for w in self.by_key.get(short_key(got), ()):
            if first_chars_fit(got, w):
                return w
        return None


def fls_listing(path):
    """(type, path) of every line of `fls -r -d -p`."""
    out = []
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            if "\t" not in line:
                continue
            meta, p = line.rstrip("\n").split("\t", 1)
            out.append((meta.split()[0], p))
    return out


def recovery_root(outdir):
    subs = [d for d in os.listdir(outdir) if d.endswith("盘恢复的文件")] if os.path.isdir(outdir) else []
    return os.path.join(outdir, subs[0]) if subs else outdir


def pct(a, b):
    return f"{100.0 * a / b:.0f}%" if b else "-"


def verdict(ok):
    return "**met**" if ok else "**not met**"


def save(name, text):
    path = os.path.join(HERE, f"results-{name}.md")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    print(text)
    log(f"written {path}")


def header(title, img, extra=""):
    st = os.stat(img)
    return (f"# {title}\n\n{datetime.date.today().isoformat()}, {machine_note()}.\n"
            f"Image `{os.path.basename(img)}`: {st.st_size / 1e6:.0f} MB apparent, "
            f"{st.st_blocks * 512 / 1e6:.0f} MB allocated. {extra}\n\n")


# ====================================================================== NTFS

def recover_pair(img, cli, runs, out, dfiles):
    """`tavrin-cli recover` and `ntfsundelete -u` of every deleted file, each into a folder
    emptied (and synced) before each run, run in turn so the machine's load weighs on both
    alike. Returns (tavrin result, ntfsundelete result, tavrin paths not byte-exact)."""
    want_hash = [r["sha256"] for r in dfiles]
    by_path = {nfc(r["path"].lstrip("/")): r["sha256"] for r in dfiles}
    t_dst = os.path.join(out, "tavrin-recover")
    n_dst = os.path.join(out, "ntfsundelete-recover")
    log(f"tavrin-cli recover and ntfsundelete -u -T -m '*', in turn, {runs} runs each")
    timed = measure_alternating(
        {"t_rec": [cli, "recover", "--to", t_dst, img],
         "nu_rec": ["ntfsundelete", "-u", "-T", "-m", "*", "-d", n_dst, img]},
        runs=runs, befores={"t_rec": fresh(t_dst), "nu_rec": fresh(n_dst)},
        ok_codes={"t_rec": (0, 3), "nu_rec": (0, 1)})
    t, n = timed["t_rec"], timed["nu_rec"]
    got = hash_tree(recovery_root(t_dst))
    t["exact"] = multiset_exact(want_hash, got.values())
    t["at_path"] = sum(1 for p, h in got.items()
                       if p.startswith(DELETED + "/") and by_path.get(nfc(p[len(DELETED) + 1:])) == h)
    t["score"] = f"{len(got)} written; {t['exact']} byte-exact, {t['at_path']} of them at their own path"
    wrong = [p for p, h in got.items() if p.startswith(DELETED + "/") and
             nfc(p[len(DELETED) + 1:]) in by_path and by_path[nfc(p[len(DELETED) + 1:])] != h]
    got = hash_tree(n_dst)
    n["exact"] = multiset_exact(want_hash, got.values())
    n["score"] = f"{len(got)} written; {n['exact']} byte-exact (one flat folder)"
    return t, n, wrong


def recover_rows(res):
    """Table rows for the recover pair: wall min and median, CPU (user + system) median."""
    return [(name, res[k]["score"], f"{res[k]['min']:.2f} s", f"{res[k]['wall']:.2f} s", f"{res[k]['cpu']:.2f} s",
             fmt_mib(res[k]["rss"]))
            for name, k in (("`tavrin-cli recover`", "t_rec"), ("`ntfsundelete -u -T -m '*'`", "nu_rec"))]


def small_ntfs_section(img, cli, runs, out):
    """The recover pair on the small image (512 MiB, 1,500 files)."""
    man = read_tsv(img[:-4] + ".manifest.tsv")
    dfiles = [r for r in man if r["type"] == "f" and r["deleted"] == "1"]
    warm(img)
    res = {}
    res["t_rec"], res["nu_rec"], _ = recover_pair(img, cli, runs, os.path.join(out, "small"), dfiles)
    tr, nr = res["t_rec"], res["nu_rec"]
    st = os.stat(img)
    text = (f"\n## Small image\n\nImage `{os.path.basename(img)}`: {st.st_size / 1e6:.0f} MB apparent, "
            f"{sum(r['type'] == 'f' for r in man)} files, {len(dfiles)} of them deleted "
            f"({sum(int(r['size']) for r in dfiles) / 1e6:.0f} MB). {runs} runs each, in turn.\n\n" +
            md_table(["tool", "result", "wall min", "wall median", "CPU median", "peak RSS"], recover_rows(res)) +
            "\n\n" + md_table(["target", "measured", ""], [
                ("recover no slower than `ntfsundelete -u` (median)", f"{tr['wall']:.2f} s vs {nr['wall']:.2f} s",
                 verdict(tr["wall"] <= nr["wall"])),
                ("… fastest runs", f"{tr['min']:.2f} s vs {nr['min']:.2f} s", verdict(tr["min"] <= nr["min"])),
                ("at least as many byte-exact", f"{tr['exact']} vs {nr['exact']}", verdict(tr["exact"] >= nr["exact"])),
            ]) + "\n" +
            "\nRuns (s): " + "; ".join(f"{k} {res[k]['walls']} (CPU {res[k]['cpus']})" for k in res) + "\n")
    return text

def bench_ntfs(img, cli, runs, small=None):
    man = read_tsv(img[:-4] + ".manifest.tsv")
    dfiles = [r for r in man if r["type"] == "f" and r["deleted"] == "1"]
    ddirs = [r for r in man if r["type"] == "d" and r["deleted"] == "1"]
    want_paths = {nfc(r["path"].lstrip("/")) for r in dfiles}
    out = os.path.join(out_dir(), "ntfs")
    os.makedirs(out, exist_ok=True)
    warm(img)
    res = {}

    log("raw read (dd)")
    res["dd"] = measure(["dd", f"if={img}", "of=/dev/null", "bs=16M", "status=none"], runs=runs)

    log("tavrin-cli scan")
    lst = os.path.join(out, "tavrin-scan.txt")
    res["t_scan"] = measure([cli, "scan", img], runs=2 * runs + 1, stdout=lst)
    listed = tavrin_listing(lst)
    tpaths = [nfc(p) for p, _ in listed]
    t_full = sum(1 for p in tpaths if p.startswith(DELETED + "/") and p[len(DELETED) + 1:] in want_paths)
    t_found = sum(1 for p in tpaths if p.startswith(FOUND + "/"))
    res["t_scan"]["score"] = f"{len(tpaths)} listed; {t_full} at full path ({FOUND}: {t_found})"
    res["t_scan"]["found"] = t_full

    log("ntfsundelete -s")
    lst = os.path.join(out, "ntfsundelete-scan.txt")
    res["nu_scan"] = measure(["ntfsundelete", "-s", img], runs=2 * runs + 1, stdout=lst)
    want_ns = {}
    for r in dfiles:
        k = (nfc(r["path"].rsplit("/", 1)[1]), int(r["size"]))
        want_ns[k] = want_ns.get(k, 0) + 1
    n_listed = n_match = 0
    with open(lst, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            m = re.match(r"^(\d+)\s+\S+\s+\d+%\s+\S+\s+\S+\s+(\d+)\s+(.*)$", line.rstrip("\n"))
            if not m:
                continue
            n_listed += 1
            k = (nfc(m.group(3)), int(m.group(2)))
            if want_ns.get(k, 0) > 0:
                want_ns[k] -= 1
                n_match += 1
    res["nu_scan"]["score"] = f"{n_listed} listed; {n_match} by name+size (no folders)"

    log("fls -r -d -p")
    lst = os.path.join(out, "fls.txt")
    res["fls"] = measure(["fls", "-r", "-d", "-p", img], runs=max(1, min(runs, 3)), stdout=lst)
    fl = fls_listing(lst)
    f_full = sum(1 for t, p in fl if nfc(p) in want_paths)
    f_orph = sum(1 for t, p in fl if p.startswith("$OrphanFiles/"))
    res["fls"]["score"] = f"{len(fl)} listed; {f_full} at full path ($OrphanFiles: {f_orph})"

    res["t_rec"], res["nu_rec"], wrong_t = recover_pair(img, cli, max(runs, 5), out, dfiles)
    exact, at_path, exact_nu = res["t_rec"]["exact"], res["t_rec"]["at_path"], res["nu_rec"]["exact"]

    mb = os.path.getsize(img) / 1e6
    rows = [
        ("raw read `dd bs=16M`", "-", fmt_s(res["dd"]["wall"]), f"{mb / res['dd']['wall']:.0f}", fmt_mib(res["dd"]["rss"])),
        ("`tavrin-cli scan`", res["t_scan"]["score"], fmt_s(res["t_scan"]["wall"]),
         f"{mb / res['t_scan']['wall']:.0f}", fmt_mib(res["t_scan"]["rss"])),
        ("`ntfsundelete -s`", res["nu_scan"]["score"], fmt_s(res["nu_scan"]["wall"]),
         f"{mb / res['nu_scan']['wall']:.0f}", fmt_mib(res["nu_scan"]["rss"])),
        ("`fls -r -d -p`", res["fls"]["score"], fmt_s(res["fls"]["wall"]),
         f"{mb / res['fls']['wall']:.0f}", fmt_mib(res["fls"]["rss"])),
        ("`tavrin-cli recover`", res["t_rec"]["score"], fmt_s(res["t_rec"]["wall"]),
         f"{mb / res['t_rec']['wall']:.0f}", fmt_mib(res["t_rec"]["rss"])),
        ("`ntfsundelete -u -T -m '*'`", res["nu_rec"]["score"], fmt_s(res["nu_rec"]["wall"]),
         f"{mb / res['nu_rec']['wall']:.0f}", fmt_mib(res["nu_rec"]["rss"])),
    ]
    ts, ns, fs_ = res["t_scan"]["wall"], res["nu_scan"]["wall"], res["fls"]["wall"]
    tr, nr = res["t_rec"]["wall"], res["nu_rec"]["wall"]
    targets = [
        ("scan ≤ 0.8 × `ntfsundelete -s`", f"{ts:.2f} s vs {0.8 * ns:.2f} s ({ts / ns:.2f}×)", verdict(ts <= 0.8 * ns)),
        ("scan ≥ 20× faster than `fls`", f"{fs_ / ts:.1f}× faster", verdict(fs_ / ts >= 20)),
        ("scan peak memory ≤ 64 MiB", fmt_mib(res["t_scan"]["rss"]), verdict(res["t_scan"]["rss"] <= 64 * 1024)),
        ("recover peak memory ≤ 64 MiB", fmt_mib(res["t_rec"]["rss"]), verdict(res["t_rec"]["rss"] <= 64 * 1024)),
        ("recover no slower than `ntfsundelete -u` (median)", f"{tr:.2f} s vs {nr:.2f} s", verdict(tr <= nr)),
        ("… fastest runs", f"{res['t_rec']['min']:.2f} s vs {res['nu_rec']['min']:.2f} s",
         verdict(res["t_rec"]["min"] <= res["nu_rec"]["min"])),
        ("at least as many byte-exact", f"{exact} vs {exact_nu}", verdict(exact >= exact_nu)),
        ("… each at its own path", f"{at_path} byte-exact at their own path vs {exact_nu} byte-exact (flat)",
         verdict(at_path >= exact_nu)),
    ]
    n_size = sum(int(r["size"]) for r in dfiles)
    text = header("NTFS benchmark", img,
                  f"{len(dfiles)} deleted files ({n_size / 1e6:.0f} MB) and {len(ddirs)} deleted folders "
                  f"among {sum(r['type'] == 'f' for r in man)} files.") + \
        f"Wall time: median of {runs} runs ({2 * runs + 1} for the two fast scans), warm cache; MB/s = image size / " \
        "wall time; memory = peak RSS.\n\n" + \
        md_table(["tool", "result", "wall", "MB/s", "peak RSS"], rows) + "\n\n## Targets\n\n" + \
        md_table(["target", "measured", ""], targets) + "\n"
    if wrong_t:
        text += f"\nRecovered at their own path but not byte-exact: {len(wrong_t)}, e.g. `{wrong_t[0]}`.\n"
    text += "\nRuns (s): " + "; ".join(f"{k} {res[k]['walls']}" for k in res) + "\n"
    text += ("\nRecovery, runs in turn: " + "; ".join(f"{k} min {res[k]['min']:.2f} s, CPU (user + system) "
                                                     f"{res[k]['cpus']}" for k in ("t_rec", "nu_rec")) + "\n")
    if small:
        text += small_ntfs_section(small, cli, max(2 * runs + 1, 9), out)
    save("ntfs", text)
    json.dump(res, open(os.path.join(out, "results.json"), "w"), indent=1, ensure_ascii=False)


# ====================================================================== FAT32
def bench_fat32(img, cli, runs):
    man = read_tsv(img[:-4] + ".manifest.tsv")
    dfiles = [r for r in man if r["type"] == "f" and r["deleted"] == "1"]
    ddirs = [r for r in man if r["type"] == "d" and r["deleted"] == "1"]
    want_paths = {nfc(r["path"].lstrip("/")) for r in dfiles}
    want_hash = [r["sha256"] for r in dfiles]
    by_path = {nfc(r["path"].lstrip("/")): r["sha256"] for r in dfiles}
    contiguous = [r for r in dfiles if r.get("runs", "1") in ("0", "1")]
    out = os.path.join(out_dir(), "fat32")
    os.makedirs(out, exist_ok=True)
    warm(img)
    res = {}
    log("raw read (dd)")
    res["dd"] = measure(["dd", f"if={img}", "of=/dev/null", "bs=16M", "status=none"], runs=runs)

    log("tavrin-cli scan")
    lst = os.path.join(out, "tavrin-scan.txt")
    res["t_scan"] = measure([cli, "scan", img], runs=2 * runs + 1, stdout=lst)
    sm = ShortMatcher(want_paths)
    tpaths = [nfc(p) for p, _ in tavrin_listing(lst)]
    t_full = sum(1 for p in tpaths if p.startswith(DELETED + "/") and p[len(DELETED) + 1:] in want_paths)
    t_short = sum(1 for p in tpaths if p.startswith(DELETED + "/") and sm.find(p[len(DELETED) + 1:]))
    res["t_scan"]["score"] = f"{len(tpaths)} listed; {t_full} at full path, {t_short} counting 8.3 forms"

    log("fls -r -d -p")
    lst = os.path.join(out, "fls.txt")
    res["fls"] = measure(["fls", "-r", "-d", "-p", img], runs=runs, stdout=lst)
    fl = fls_listing(lst)
    f_full = sum(1 for t, p in fl if nfc(p) in want_paths)
    f_short = sum(1 for t, p in fl if sm.find(nfc(p)))
    f_orph = sum(1 for t, p in fl if p.startswith("$OrphanFiles/"))
    res["fls"]["score"] = (f"{len(fl)} listed; {f_full} at full path, {f_short} counting 8.3 forms "
                           f"($OrphanFiles: {f_orph})")

    log("tavrin-cli recover")
    dst = os.path.join(out, "tavrin-recover")
    res["t_rec"] = measure([cli, "recover", "--to", dst, img], runs=runs, before=fresh(dst), ok_codes=(0, 3))
    got = hash_tree(recovery_root(dst))
    exact = multiset_exact(want_hash, got.values())
    at_path = sum(1 for p, h in got.items()
                  if p.startswith(DELETED + "/") and by_path.get(nfc(p[len(DELETED) + 1:])) == h)
    at_short = sum(1 for p, h in got.items()
                   if p.startswith(DELETED + "/") and by_path.get(sm.find(nfc(p[len(DELETED) + 1:]))) == h)
    res["t_rec"]["score"] = (f"{len(got)} written; {exact} byte-exact, {at_path} at their own path, "
                             f"{at_short} counting 8.3 forms")

    log("tsk_recover")
    dst = os.path.join(out, "tsk_recover")
    res["tsk"] = measure(["tsk_recover", img, dst], runs=runs, before=fresh(dst))
    got = hash_tree(dst)
    exact_tsk = multiset_exact(want_hash, got.values())
    at_path_tsk = sum(1 for p, h in got.items() if by_path.get(nfc(p)) == h)
    at_short_tsk = sum(1 for p, h in got.items() if by_path.get(sm.find(nfc(p))) == h)
    res["tsk"]["score"] = (f"{len(got)} written; {exact_tsk} byte-exact, {at_path_tsk} at their own path, "
                           f"{at_short_tsk} counting 8.3 forms")

    mb = os.path.getsize(img) / 1e6
    rows = [(name, res[k].get("score", "-"), fmt_s(res[k]["wall"]), f"{mb / res[k]['wall']:.0f}", fmt_mib(res[k]["rss"]))
            for name, k in (("raw read `dd bs=16M`", "dd"), ("`tavrin-cli scan`", "t_scan"), ("`fls -r -d -p`", "fls"),
                            ("`tavrin-cli recover`", "t_rec"), ("`tsk_recover`", "tsk"))]
    ts, fs_, tr, kr = res["t_scan"]["wall"], res["fls"]["wall"], res["t_rec"]["wall"], res["tsk"]["wall"]
    targets = [
        ("scan no slower than `fls`", f"{ts:.2f} s vs {fs_:.2f} s", verdict(ts <= fs_)),
        ("recover no slower than `tsk_recover`", f"{tr:.2f} s vs {kr:.2f} s", verdict(tr <= kr)),
        ("at least as many byte-exact", f"{exact} vs {exact_tsk}", verdict(exact >= exact_tsk)),
        ("more at the right path (exact names)", f"{at_path} vs {at_path_tsk}", verdict(at_path > at_path_tsk)),
        ("more at the right path (8.3 forms count)", f"{at_short} vs {at_short_tsk}", verdict(at_short > at_short_tsk)),
    ]
    frag = len(dfiles) - len(contiguous)
    text = header("FAT32 benchmark", img,
                  f"{len(dfiles)} deleted files ({frag} of them fragmented when deleted) and {len(ddirs)} deleted "
                  f"folders among {sum(r['type'] == 'f' for r in man)} files.") + \
        f"Wall time: median of {runs} runs ({2 * runs + 1} for `tavrin-cli scan`), warm cache; MB/s = image size / " \
        "wall time; memory = peak RSS.\n\n" + \
        md_table(["tool", "result", "wall", "MB/s", "peak RSS"], rows) + "\n\n## Targets\n\n" + \
        md_table(["target", "measured", ""], targets) + "\n"
    text += "\nRuns (s): " + "; ".join(f"{k} {res[k]['walls']}" for k in res) + "\n"
    save("fat32", text)


# ====================================================================== carving
def sector_of(name):
    m = re.search(r"(\d+)", name)
    return int(m.group(1)) if m else None


def score_carve(man, outputs):
    """outputs: {relpath: sha256}; names carry the start sector (pic<sector>, f<sector>, <sector>)."""
    want = {int(r["offset"]) // 512: r for r in man if r["expect"] == "exact"}
    decoys = {int(r["offset"]) // 512 for r in man if r["expect"] != "exact"}
    exact, by_type, at_decoy, ends = 0, {}, 0, 0
    for p, h in outputs.items():
        s = sector_of(os.path.basename(p))
        if s in decoys:
            at_decoy += 1
        r = want.get(s)
        if r and r["sha256"] == h and not r.get("_hit"):
            r["_hit"] = True
            exact += 1
            ends += r.get("ends", "yes") == "yes"
            by_type[r["type"]] = by_type.get(r["type"], 0) + 1
    for r in want.values():
        r.pop("_hit", None)
    return exact, by_type, at_decoy, ends


def bench_carve(img, cli, runs):
    man = read_tsv(img[:-4] + ".manifest.tsv")
    real = [r for r in man if r["expect"] == "exact"]
    types = sorted({r["type"] for r in real})
    n_ends = sum(r.get("ends", "yes") == "yes" for r in real)
    total_by_type = {t: sum(r["type"] == t for r in real) for t in types}
    out = os.path.join(out_dir(), "carve")
    os.makedirs(out, exist_ok=True)
    warm(img)
    res = {}
    mb = os.path.getsize(img) / 1e6

    log("raw read (dd) and tavrin-cli scan --mode universal, in turn")
    lst = os.path.join(out, "tavrin-scan.txt")
    timed = measure_alternating({"dd": ["dd", f"if={img}", "of=/dev/null", "bs=16M", "status=none"],
                                 "t_scan": [cli, "scan", "--mode", "universal", img]},
                                runs=2 * runs + 1, stdouts={"t_scan": lst})
    res["dd"], res["t_scan"] = timed["dd"], timed["t_scan"]
    n_listed = len(tavrin_listing(lst))
    res["t_scan"]["score"] = f"{n_listed} listed"

    log("tavrin-cli recover --mode universal")
    dst = os.path.join(out, "tavrin-recover")
    res["t_rec"] = measure([cli, "recover", "--mode", "universal", "--to", dst, img], runs=runs,
                           before=fresh(dst), ok_codes=(0, 3))
    # Not the recovery report written beside the files.
    got = {p: h for p, h in hash_tree(recovery_root(dst)).items() if not os.path.basename(p).startswith("恢复报告.")}
    res["t_rec"]["exact"], res["t_rec"]["by_type"], res["t_rec"]["decoy"], res["t_rec"]["ends"] = score_carve(man, got)
    res["t_rec"]["written"] = len(got)

    log("photorec")
    dst = os.path.join(out, "photorec")
    cmd = ["photorec", "/log", "/d", os.path.join(dst, "recup"), "/cmd", img,
           "partition_none,options,paranoid,keep_corrupted_file_no,fileopt,everything,disable,"
           "jpg,enable,bmp,enable,zip,enable,wholespace,search"]
    res["photorec"] = measure(cmd, runs=runs, before=fresh(dst), cwd=dst)
    got = {p: h for p, h in hash_tree(dst).items() if re.match(r"recup\.\d+/", p)}
    res["photorec"]["exact"], res["photorec"]["by_type"], res["photorec"]["decoy"], res["photorec"]["ends"] = score_carve(man, got)
    res["photorec"]["written"] = len(got)

    log("foremost -q")
    dst = os.path.join(out, "foremost")
    res["foremost"] = measure(["foremost", "-q", "-T", "-t", "jpg,bmp,zip", "-i", img, "-o", os.path.join(dst, "o")],
                              runs=runs, before=fresh(dst))
    got = {p: h for p, h in hash_tree(dst).items() if not p.endswith("audit.txt")}
    res["foremost"]["exact"], res["foremost"]["by_type"], res["foremost"]["decoy"], res["foremost"]["ends"] = score_carve(man, got)
    res["foremost"]["written"] = len(got)

    def result(k):
        r = res[k]
        bt = ", ".join(f"{t} {r['by_type'].get(t, 0)}/{total_by_type[t]}" for t in types)
        return (f"{r['written']} written; {r['exact']}/{len(real)} byte-exact ({bt}); {r['ends']}/{n_ends} of those "
                f"the first end rules could complete; {r['decoy']} at decoys")

    rows = [("raw read `dd bs=16M`", "-", fmt_s(res["dd"]["wall"]), f"{mb / res['dd']['wall']:.0f}", fmt_mib(res["dd"]["rss"])),
            ("`tavrin-cli scan --mode universal`", res["t_scan"]["score"], fmt_s(res["t_scan"]["wall"]),
             f"{mb / res['t_scan']['wall']:.0f}", fmt_mib(res["t_scan"]["rss"]))]
    rows += [(name, result(k), fmt_s(res[k]["wall"]), f"{mb / res[k]['wall']:.0f}", fmt_mib(res[k]["rss"]))
             for name, k in (("`tavrin-cli recover --mode universal`", "t_rec"), ("PhotoRec (jpg, bmp, zip)", "photorec"),
                             ("`foremost -q -t jpg,bmp,zip`", "foremost"))]
    ts, dd, pr = res["t_scan"]["wall"], res["dd"]["wall"], res["photorec"]["wall"]
    targets = [
        ("scan ≥ 80% of `dd` throughput",
         f"{mb / ts:.0f} vs {mb / dd:.0f} MB/s ({100 * dd / ts:.0f}%; CPU: scan {res['t_scan']['cpu']:.2f} s, "
         f"dd {res['dd']['cpu']:.2f} s)", verdict(ts <= dd / 0.8)),
        ("scan ≥ 20× PhotoRec's throughput", f"{pr / ts:.1f}×", verdict(pr / ts >= 20)),
        ("byte-exact at least as many as PhotoRec among files the first end rules could complete",
         f"{res['t_rec']['ends']} vs {res['photorec']['ends']} of {n_ends}",
         verdict(res["t_rec"]["ends"] >= res["photorec"]["ends"])),
        ("byte-exact, all files", f"{res['t_rec']['exact']} vs {res['photorec']['exact']} of {len(real)}",
         verdict(res["t_rec"]["exact"] >= res["photorec"]["exact"])),
    ]
    text = header("Carving benchmark", img,
                  f"{len(real)} files ({', '.join(f'{total_by_type[t]} {t}' for t in types)}) at sector boundaries "
                  f"among filler, plus {len(man) - len(real)} decoys; {n_ends} of the files could be completed by the "
                  "end rules of the first engine (the manifest's `ends`; the others: JPEG with non-zero bytes after FF D9 "
                  "in its last sector, ZIP with data descriptors, a start signature inside the file).") + \
        f"Wall time: median of {runs} runs (scan and dd: {2 * runs + 1}, in turn), warm cache; MB/s = image size / wall time; " \
        "memory = peak RSS. Byte-exact = an output starting at the file's sector with its sha256.\n\n" + \
        md_table(["tool", "result", "wall", "MB/s", "peak RSS"], rows) + "\n\n## Targets\n\n" + \
        md_table(["target", "measured", ""], targets) + "\n"
    text += "\nRuns (s): " + "; ".join(f"{k} {res[k]['walls']}" for k in res) + "\n"
    save("carve", text)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("bench", choices=["ntfs", "fat32", "carve"])
    ap.add_argument("image")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--small", help="ntfs: a second, small image on which recover is timed as well")
    a = ap.parse_args()
    cli = find_cli()
    if a.bench == "ntfs":
        bench_ntfs(os.path.abspath(a.image), cli, a.runs, os.path.abspath(a.small) if a.small else None)
        return
    {"fat32": bench_fat32, "carve": bench_carve}[a.bench](os.path.abspath(a.image), cli, a.runs)


if __name__ == "__main__":
    main()
