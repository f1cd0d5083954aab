#!/bin/bash
# Installs what is missing, builds, and runs every test suite twice: in the
# normal build and under AddressSanitizer + UndefinedBehaviorSanitizer; then
# builds the fuzz targets with clang and runs each for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export QT_QPA_PLATFORM=offscreen
scripts/build.sh
ctest --test-dir build --output-on-failure -j2
scripts/build.sh --sanitize
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j2
# Fuzz targets: a short run of each from its committed corpus (about 30 s
# each); a crash, hang or leak fails the run.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_FUZZ=ON \
  -DTAVRIN_GUI=OFF -DTAVRIN_TESTS=OFF -DTAVRIN_SANITIZE=ON >/dev/null
ninja -C build-fuzz -j"$(nproc)" fuzzers
FUZZ_BUILD=build-fuzz scripts/fuzz.sh 30
