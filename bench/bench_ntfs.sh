#!/bin/sh
# Builds the ntfs bench images (3 GiB and 512 MiB) when they are missing, then times tavrin-cli and the peer
# tools on it and writes bench/results-ntfs.md. Options go to run_bench.py (--runs N).
# BENCH_DATA: image folder (default /work/bench-data); TAVRIN_CLI: the binary to time.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
data=${BENCH_DATA:-/work/bench-data}
img="$data/ntfs-bench.img"
small="$data/ntfs-small.img"
if [ ! -f "$img" ] || [ ! -f "$data/ntfs-bench.manifest.tsv" ]; then
  python3 "$here/gen_ntfs_bench.py" --out "$img"
fi
# The small volume: 512 MiB, 1,500 files in 40 folders, half of them deleted.
if [ ! -f "$small" ] || [ ! -f "$data/ntfs-small.manifest.tsv" ]; then
  python3 "$here/gen_ntfs_bench.py" --files 1500 --folders 40 --size 512M --out "$small"
fi
exec python3 "$here/run_bench.py" ntfs "$img" --small "$small" "$@"
