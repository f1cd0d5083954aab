"""Helpers shared by the bench generators and runners (python3 stdlib only).

Generators: deterministic names and contents from a seed, manifest TSV files.
Runners: timing with GNU time (wall seconds, peak RSS), hashing output trees,
multiset matching by sha256, markdown tables.
"""
import hashlib
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

KiB = 1 << 10
MiB = 1 << 20
GiB = 1 << 30

HERE = os.path.dirname(os.path.abspath(__file__))


def data_dir():
    d = os.environ.get("BENCH_DATA", "/work/bench-data")
    os.makedirs(d, exist_ok=True)
    return d


def out_dir():
    d = os.environ.get("BENCH_OUT", os.path.join(data_dir(), "out"))
    os.makedirs(d, exist_ok=True)
    return d


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- content
def blob(seed, key, size):
    """Pseudo-random bytes, the same for the same (seed, key, size) on every run."""
    if size <= 0:
        return b""
    return random.Random(f"{seed}/{key}").randbytes(size)


_TEXT_WORDS = ("the disk file folder copy lost found deleted sector cluster record table index "
               "invoice letter holiday budget summary draft chapter notes photo scan archive "
               "monday tuesday spring winter office garden kitchen report meeting project").split()


def text_blob(seed, key, size):
    rng = random.Random(f"{seed}/text/{key}")
    out = bytearray()
    while len(out) < size:
        out += (" ".join(rng.choice(_TEXT_WORDS) for _ in range(rng.randint(5, 15))) + ".\r\n").encode()
    return bytes(out[:size])


def sha256(b):
    return hashlib.sha256(b).hexdigest()


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                break
            h.update(b)
    return h.hexdigest()


def log_size(rng, lo, hi):
    return int(round(math.exp(rng.uniform(math.log(lo), math.log(hi)))))


# ---------------------------------------------------------------- names
_STEMS = ("Report Scan Photo Budget Invoice Minutes Draft Backup Letter Notes Holiday Contract "
          "Slides Summary Thesis Receipt Agenda Export Sample Config Archive Music Video Plan").split()
_PLACES = ("Berlin Lisbon Oslo Kyoto Quito Lagos Perth Austin Turin Ghent").split()
_NONASCII = ("Überblick", "Café Crème", "Ångström", "naïve façade", "Жёлтый файл", "Ελλάδα",
             "報告書", "数据备份", "Ñandú", "Zürich Straße")
_EXTS = (".txt", ".docx", ".xlsx", ".pdf", ".jpg", ".png", ".csv", ".log", ".bin", ".dat", ".zip", ".xml", "")


def pick_name(rng, taken, folder=False, nonascii=0.04, long_names=0.05):
    """A name valid on Windows volumes and unique (case-insensitively) among `taken`."""
    for attempt in range(1000):
        r = rng.random()
        if r < nonascii:
            stem = rng.choice(_NONASCII) + " " + str(rng.randint(1, 99))
        elif r < nonascii + long_names:
            stem = " ".join(rng.choice(_STEMS + _PLACES) for _ in range(rng.randint(8, 14)))
        elif r < 0.35:
            stem = rng.choice(_STEMS).upper()[:6] + str(rng.randint(0, 99))
        elif r < 0.70:
            stem = f"{rng.choice(_STEMS)} {rng.choice(_PLACES)} {rng.randint(2001, 2026)}"
        else:
            stem = f"{rng.choice(_STEMS).lower()}_{rng.randint(0, 9999):04d}"
        if attempt > 20:
            stem += f" {attempt}"
        name = stem if folder else stem + rng.choice(_EXTS)
        if name.lower() not in taken:
            taken.add(name.lower())
            return name
    raise RuntimeError("no free name")


# ---------------------------------------------------------------- manifests
def write_tsv(path, header, rows):
    with open(path, "w", encoding="utf-8") as f:
        f.write("\t".join(header) + "\n")
        for r in rows:
            f.write("\t".join(str(x) for x in r) + "\n")


def read_tsv(path):
    with open(path, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"))) for line in f if line.strip()]


# ---------------------------------------------------------------- running
def run(cmd, **kw):
    kw.setdefault("check", True)
    return subprocess.run(cmd, **kw)


def need(*tools):
    missing = [t for t in tools if not any(os.access(os.path.join(p, t), os.X_OK)
                                           for p in os.environ.get("PATH", "").split(":"))]
    if missing:
        sys.exit(f"missing tools: {' '.join(missing)} (apt-get install the packages named in bench/README.md)")


def measure(cmd, runs=3, before=None, cwd=None, stdout=None, ok_codes=(0,)):
    """Runs cmd `runs` times under GNU time. `before` (a callable) runs untimed before each
    run, e.g. to empty an output folder. Returns dict(wall=median s, walls=[...], rss=max KiB,
    cpu=median user + system s)."""
    walls, rss, cpu = [], [], []
    for _ in range(runs):
        if before:
            before()
        with tempfile.NamedTemporaryFile("r", suffix=".time") as tf:
            out = open(stdout, "wb") if stdout else subprocess.DEVNULL
            try:
                started = time.perf_counter()
                p = subprocess.run(["/usr/bin/time", "-f", "%e %M %U %S", "-o", tf.name] + list(cmd),
                                   stdout=out, stderr=subprocess.PIPE, cwd=cwd, stdin=subprocess.DEVNULL)
                # Finer than time's 10 ms, which is a tenth of the fastest runs here.
                wall = time.perf_counter() - started
            finally:
                if stdout:
                    out.close()
            if p.returncode not in ok_codes:
                err = p.stderr.decode(errors="replace")[-600:]
                raise RuntimeError(f"{cmd[0]} exited with {p.returncode}: {err}")
            last = [l for l in open(tf.name).read().splitlines() if l.strip()][-1].split()
            walls.append(round(wall, 3))
            rss.append(int(last[1]))
            cpu.append(float(last[2]) + float(last[3]))
    return {"wall": statistics.median(walls), "walls": walls, "rss": max(rss), "runs": runs,
            "cpu": statistics.median(cpu)}


def measure_alternating(cmds, runs, stdouts=None, befores=None, ok_codes=None):
    """measure() for several commands {name: cmd}, run in turn (a, b, a, b, ...), so a
    change of load on a shared machine weighs on each alike. befores / ok_codes: per
    name, as for measure(). Returns {name: result}, with the fastest run as `min` and
    each run's user + system time as `cpus`."""
    stdouts, befores, ok_codes = stdouts or {}, befores or {}, ok_codes or {}
    each = {k: [] for k in cmds}
    for _ in range(runs):
        for k, cmd in cmds.items():
            each[k].append(measure(cmd, runs=1, stdout=stdouts.get(k), before=befores.get(k),
                                   ok_codes=ok_codes.get(k, (0,))))
    return {k: {"wall": statistics.median(r["wall"] for r in rs), "walls": [r["wall"] for r in rs],
                "min": min(r["wall"] for r in rs), "cpus": [r["cpu"] for r in rs],
                "rss": max(r["rss"] for r in rs), "runs": runs, "cpu": statistics.median(r["cpu"] for r in rs)}
            for k, rs in each.items()}


def warm(path):
    """Reads the image once so every tool starts from the same warm page cache."""
    with open(path, "rb") as f:
        while f.read(16 << 20):
            pass


def hash_tree(root):
    """{relative path: sha256} of every regular file under root."""
    out = {}
    for dp, dn, fn in os.walk(root):
        for n in fn:
            p = os.path.join(dp, n)
            if os.path.isfile(p) and not os.path.islink(p):
                out[os.path.relpath(p, root)] = sha256_file(p)
    return out


def multiset_exact(expected_hashes, got_hashes):
    """How many expected files have a byte-identical copy among the outputs (each output
    counts once, so N empty files need N empty outputs)."""
    pool = {}
    for h in got_hashes:
        pool[h] = pool.get(h, 0) + 1
    n = 0
    for h in expected_hashes:
        if pool.get(h, 0) > 0:
            pool[h] -= 1
            n += 1
    return n


def fmt_s(x):
    return f"{x:.2f} s" if x < 100 else f"{x:.0f} s"


def fmt_mib(kib):
    return f"{kib / 1024:.0f} MiB" if kib >= 10 * 1024 else f"{kib / 1024:.1f} MiB"


def md_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(lines)


def machine_note():
    try:
        cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    except OSError:
        cpu = "?"
    load = open("/proc/loadavg").read().split()[:3]
    return f"{os.cpu_count()} CPU ({cpu}), load {' '.join(load)}"


def find_cli():
    for c in (os.environ.get("TAVRIN_CLI"), "/work/build-bench/tavrin-cli",
              os.path.join(HERE, "..", "build", "tavrin-cli")):
        if c and os.access(c, os.X_OK):
            return os.path.abspath(c)
    sys.exit("tavrin-cli not found: build it (see bench/README.md) or set TAVRIN_CLI")
