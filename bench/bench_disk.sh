#!/bin/bash
# Times `tavrin-cli scan` of the NTFS bench volume three ways: the bare image,
# the same volume as partition 1 of a GPT disk image, and an E01 of the bare
# image (ewfacquire, fast compression), beside `ewfexport` of that E01 to
# /dev/null. Builds what is missing in BENCH_DATA (default /work/bench-data),
# writes bench/results-disk.md. RUNS (default 5): runs per case; median wall time.
# Needs root (the NTFS image is filled through ntfs-3g), sgdisk, ewf-tools.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
data=${BENCH_DATA:-/work/bench-data}
runs=${RUNS:-5}
cli=${TAVRIN_CLI:-/work/build-bench/tavrin-cli}
[ -x "$cli" ] || cli="$here/../build/tavrin-cli"
mkdir -p "$data"
img="$data/ntfs-bench.img"
[ -f "$img" ] && [ -f "$data/ntfs-bench.manifest.tsv" ] || python3 "$here/gen_ntfs_bench.py" --out "$img"

vol=$(stat -c %s "$img")
gpt="$data/ntfs-bench-gpt.img"
if [ ! -f "$gpt" ] || [ "$gpt" -ot "$img" ]; then
  rm -f "$gpt"
  truncate -s $((vol + 2 * 1048576)) "$gpt"
  sgdisk -n 1:2048:+$((vol / 512)) -t 1:0700 "$gpt" >/dev/null
  dd if="$img" of="$gpt" bs=4M seek=1048576 oflag=seek_bytes conv=notrunc,sparse status=none
fi
e01="$data/ntfs-bench.E01"
if [ ! -f "$e01" ] || [ "$e01" -ot "$img" ]; then
  rm -f "$data"/ntfs-bench.E??
  ewfacquire -u -q -c deflate:fast -S 7EiB -C bench -D bench -e bench -E 1 -N none -t "$data/ntfs-bench" "$img" >/dev/null
fi

# Warm the page cache: the figures are the readers' own cost, not the disk's.
cat "$img" "$gpt" "$data"/ntfs-bench.E?? >/dev/null

# median_of CMD...: median wall seconds and peak RSS (KiB) over $runs runs.
median_of() {
  python3 - "$runs" "$@" <<'PY'
import os, subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
walls, rss = [], 0
for _ in range(runs):
    t = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    walls.append(time.perf_counter() - t)
    rss = max(rss, ru.ru_maxrss)
walls.sort()
print(f"{walls[len(walls) // 2]:.2f} {rss}")
PY
}

count() { "$cli" scan --json "$@" 2>/dev/null | grep -c '"path"' || true; }
read -r t_raw m_raw < <(median_of "$cli" scan --letter D "$img")
read -r t_gpt m_gpt < <(median_of "$cli" scan --letter D --partition 1 "$gpt")
read -r t_e01 m_e01 < <(median_of "$cli" scan --letter D "$e01")
read -r t_exp m_exp < <(median_of ewfexport -u -q -f raw -t - "$e01")
n_raw=$(count "$img"); n_gpt=$(count --partition 1 "$gpt"); n_e01=$(count "$e01")

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
out="$here/results-disk.md"
{
  echo "# Disk images: \`tavrin-cli scan\` of the NTFS bench volume ($(date -u +%F), $runs runs, median)"
  echo
  echo "| source | wall s | max RSS MiB | files listed | vs bare |"
  echo "|---|---|---|---|---|"
  echo "| bare volume ($(du -h --apparent-size "$img" | cut -f1)) | $t_raw | $((m_raw / 1024)) | $n_raw | 1.00 |"
  echo "| partition 1 of a GPT disk image | $t_gpt | $((m_gpt / 1024)) | $n_gpt | $(ratio "$t_gpt" "$t_raw") |"
  echo "| E01, fast compression ($(du -h "$e01" | cut -f1)) | $t_e01 | $((m_e01 / 1024)) | $n_e01 | $(ratio "$t_e01" "$t_raw") |"
  echo "| \`ewfexport -f raw -t -\` of the E01 to /dev/null | $t_exp | $((m_exp / 1024)) | | $(ratio "$t_exp" "$t_raw") |"
  echo
  echo "Targets: partition within 5% of bare (ratio ≤ 1.05); E01 scan no slower than ewfexport of the same file."
} | tee "$out"
