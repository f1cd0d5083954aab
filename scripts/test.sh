#!/bin/bash
# Installs what is missing, builds, and runs every test suite twice: in the
# normal build and under AddressSanitizer + UndefinedBehaviorSanitizer; then
# builds the fuzz targets with clang and runs each for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export QT_QPA_PLATFORM=offscreen
scripts/build.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest --test-dir build --output-on-failure -j2 | tee -a "$log"
scripts/build.sh --sanitize
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j2 | tee -a "$log"
# Fuzz targets: a short run of each from its committed corpus (about 30 s
# each); a crash, hang or leak fails the run.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_FUZZ=ON \
  -DTAVRIN_GUI=OFF -DTAVRIN_TESTS=OFF -DTAVRIN_SANITIZE=ON >/dev/null
ninja -C build-fuzz -j"$(nproc)" fuzzers
FUZZ_BUILD=build-fuzz scripts/fuzz.sh 30
# The Debian package: built, installed into a scratch root, its files and
# declared libraries checked.
scripts/package.sh --check build/dist
# Everything above stops the script on the first failure; reaching here means
# every suite passed. One closing line counting the tests of both builds.
passed=$(grep -Eo 'tests failed out of [0-9]+' "$log" | awk '{s += $5} END {print s + 0}')
echo "all: $passed passed, 0 failed"
