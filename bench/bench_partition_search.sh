#!/usr/bin/env bash
# Times the lost-volume search (not deep) of a 1 TiB sparse disk image whose
# partition table is gone: the NTFS and FAT32 volumes of the GPT test disk are
# written at 1 MiB, at a cylinder boundary near the middle and near the end.
# `tavrin-cli drives --json IMAGE` must list the three as found volumes. The
# image is sparse (a few MiB on disk) and removed afterwards.
# LOOP=1: search a read-only loop device over the image instead, where holes
# cannot be skipped (as on a real disk); the reads are counted with strace
# (COUNT=1, when strace is installed). COVER=1: the first volume grown to
# fill the disk up to the second.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
cli="${TAVRIN_CLI:-/work/build-bench/tavrin-cli}"
[ -x "$cli" ] || cli="$root/build/tavrin-cli"
data="${BENCH_DATA:-/work/bench-data}"
mkdir -p "$data"
img="$data/search-1t.img"
trap 'rm -f "$img"' EXIT
work="$(mktemp -d /tmp/tavrin-search-bench.XXXXXX)"
trap 'rm -f "$img"; rm -rf "$work"' EXIT
gzip -dc "$root/tests/fixtures/ntfs/ntfs-c512.img.gz" > "$work/ntfs.img"
gzip -dc "$root/tests/fixtures/fat/fat32-c512.img.gz" > "$work/fat.img"
rm -f "$img"
truncate -s 1T "$img"
MiB=1048576
cyl=$((255 * 63 * 512))
put() { dd if="$1" of="$img" bs=$MiB seek="$2" oflag=seek_bytes conv=notrunc status=none; }
put "$work/ntfs.img" $MiB
put "$work/fat.img" $(( (1 << 39) / cyl * cyl + 63 * 512 ))   # a cylinder start and its track, near 512 GiB
put "$work/ntfs.img" $(( (1 << 40) - 64 * MiB ))               # a MiB boundary near the end
if [ "${COVER:-0}" = 1 ]; then
    # A disk its partitions fill: the first volume's boot sector claims the
    # space up to the FAT32 volume (the search need not look inside it).
    fat=$(( (1 << 39) / cyl * cyl + 63 * 512 ))
    printf '%016x' $(( (fat - MiB) / 512 - 1 )) | sed 's/../& /g' | awk '{for (i = NF; i >= 1; i--) printf "\\x%s", $i}' |
        xargs -0 printf | dd of="$img" bs=1 seek=$(( MiB + 0x28 )) conv=notrunc status=none
fi
target="$img"
if [ "${LOOP:-0}" = 1 ]; then
    target="$(losetup -r -f --show "$img")"
    trap 'losetup -d "$target"; rm -f "$img"; rm -rf "$work"' EXIT
fi
runs="${RUNS:-3}"
for i in $(seq "$runs"); do
    /usr/bin/time -f '%e s wall, %U s user, %S s system, %M KiB peak' "$cli" drives --json "$target" > "$work/out.json" 2> "$work/time.txt" || true
    tail -n 1 "$work/time.txt"
done
if [ "${COUNT:-0}" = 1 ] && command -v strace >/dev/null; then
    strace -f -c -e trace=pread64,read -o "$work/strace.txt" "$cli" drives --json "$target" > /dev/null 2>&1 || true
    awk '$NF == "pread64" || $NF == "read" { print "  " $NF ": " $4 " calls" }' "$work/strace.txt"
fi
found=$(grep -c '"found": true' "$work/out.json" || true)
echo "found volumes: $found (want 3)"
grep '"found": true' "$work/out.json" | sed 's/^ */  /'
