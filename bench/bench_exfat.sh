#!/bin/sh
# 4 GiB exFAT, 3,000 files, a third deleted (written and removed through
# exfat-fuse on a loop device, so run as root): tavrin-cli scan and recover
# against fls -r -d -p and tsk_recover. Needs exfatprogs, exfat-fuse and
# sleuthkit (fls, tsk_recover). BENCH_DATA: image folder; TAVRIN_CLI: binary.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/fatx_bench.py" exfat "$@"
