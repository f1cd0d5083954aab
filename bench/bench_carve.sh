#!/bin/sh
# Builds the carve bench image when it is missing, then times tavrin-cli and the peer
# tools on it and writes bench/results-carve.md. Options go to run_bench.py (--runs N).
# BENCH_DATA: image folder (default /work/bench-data); TAVRIN_CLI: the binary to time.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
data=${BENCH_DATA:-/work/bench-data}
img="$data/carve-bench.img"
if [ ! -f "$img" ] || [ ! -f "$data/carve-bench.manifest.tsv" ]; then
  python3 "$here/gen_carve_bench.py" --out "$img"
fi
exec python3 "$here/run_bench.py" carve "$img" "$@"
