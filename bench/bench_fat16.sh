#!/bin/sh
# 1 GiB FAT16 (32 KiB clusters), 3,000 files, a third deleted: tavrin-cli scan
# and recover against fls -r -d -p and tsk_recover. Needs dosfstools, mtools and
# sleuthkit (fls, tsk_recover). BENCH_DATA: image folder; TAVRIN_CLI: binary.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/fatx_bench.py" fat16 "$@"
