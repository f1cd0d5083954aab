#!/bin/sh
# Builds the fat32 bench image when it is missing, then times tavrin-cli and the peer
# tools on it and writes bench/results-fat32.md. Options go to run_bench.py (--runs N).
# BENCH_DATA: image folder (default /work/bench-data); TAVRIN_CLI: the binary to time.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
data=${BENCH_DATA:-/work/bench-data}
img="$data/fat32-bench.img"
if [ ! -f "$img" ] || [ ! -f "$data/fat32-bench.manifest.tsv" ]; then
  python3 "$here/gen_fat32_bench.py" --out "$img"
fi
exec python3 "$here/run_bench.py" fat32 "$img" "$@"
