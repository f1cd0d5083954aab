#!/bin/bash
# Runs each fuzz target for SECONDS (default 60) from its committed corpus and
# prints the executions and any crash per target. New inputs go to a scratch
# folder, never into fuzz/corpus. Exits non-zero when any target crashed,
# hung, leaked or could not run.
#
#   scripts/fuzz.sh [SECONDS]       FUZZ_BUILD=dir (default build-fuzz)
#                                   FUZZ_TARGETS="ntfs_volume fat_dir" (default all)
#                                   FUZZ_KEEP=dir: keep the grown corpora there
#
# Build the targets first:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTAVRIN_FUZZ=ON \
#     -DTAVRIN_GUI=OFF -DTAVRIN_TESTS=OFF -DTAVRIN_SANITIZE=ON
#   ninja -C build-fuzz fuzzers
set -uo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
build=${FUZZ_BUILD:-build-fuzz}
targets=(${FUZZ_TARGETS:-ntfs_volume mft_record data_runs fat32_volume fat_dir raw_scan old_structures volume_search settings zip_listing html_tokens scan_file ooxml_preview preview_decode})
work=$(mktemp -d /tmp/tavrin-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT

declare -A maxlen=([ntfs_volume]=131072 [mft_record]=4096 [data_runs]=1024 [fat32_volume]=65536
                   [fat_dir]=4100 [raw_scan]=65536 [settings]=4096)
failed=0
printf '%-14s %10s %8s  %s\n' target execs seconds result
for t in "${targets[@]}"; do
  exe="$build/fuzz/fuzz_$t"
  if [ ! -x "$exe" ]; then
    printf '%-14s %10s %8s  %s\n' "$t" - - "missing: $exe"
    failed=1
    continue
  fi
  mkdir -p "$work/$t" "$work/artifacts"
  log="$work/$t.log"
  start=$(date +%s)
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    "$exe" -max_total_time="$secs" -timeout=30 -rss_limit_mb=4096 -max_len="${maxlen[$t]:-65536}" \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/$t-" "$work/$t" "fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  took=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $rc -eq 0 ]; then
    printf '%-14s %10s %8s  %s\n' "$t" "${execs:-?}" "$took" ok
  else
    failed=1
    printf '%-14s %10s %8s  %s\n' "$t" "${execs:-?}" "$took" "FAILED (exit $rc)"
    grep -m1 -E 'ERROR: |runtime error|SUMMARY' "$log" | sed 's/^/    /'
    for a in "$work/artifacts/$t-"*; do
      [ -e "$a" ] || continue
      keep="${FUZZ_CRASH_DIR:-/tmp}/$(basename "$a")"
      cp "$a" "$keep"
      echo "    input kept at $keep (reproduce: $exe $keep)"
    done
    tail -40 "$log" | sed 's/^/    | /'
  fi
  if [ -n "${FUZZ_KEEP:-}" ]; then
    mkdir -p "$FUZZ_KEEP/$t"
    cp -n "$work/$t/"* "$FUZZ_KEEP/$t/" 2>/dev/null
  fi
done
exit $failed
