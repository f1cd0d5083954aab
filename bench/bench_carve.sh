#!/bin/sh
# Builds the carve bench images when they are missing, then times tavrin-cli and the peer
# tools on them and writes bench/results-carve.md and bench/results-carve-formats.md.
# Options go to the runners (--runs N). BENCH_DATA: image folder (default
# /work/bench-data); TAVRIN_CLI: the binary to time. The many-format image needs
# ImageMagick, ffmpeg, sqlite3 and 7z (scripts/install-deps.sh).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
data=${BENCH_DATA:-/work/bench-data}
img="$data/carve-bench.img"
if [ ! -f "$img" ] || [ ! -f "$data/carve-bench.manifest.tsv" ]; then
  python3 "$here/gen_carve_bench.py" --out "$img"
fi
formats="$data/carve-formats-bench.img"
if [ ! -f "$formats" ] || [ ! -f "$formats.manifest.json" ]; then
  python3 "$here/gen_carve_formats_bench.py" "$formats"
fi
python3 "$here/run_bench.py" carve "$img" "$@"
exec python3 "$here/bench_carve_formats.py" "$formats" "$@"
