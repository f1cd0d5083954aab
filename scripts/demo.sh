#!/bin/bash
# Installs what is missing, builds, and runs the main job on the bundled
# sample NTFS image: lists the deleted files, then recovers them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
work=$(mktemp -d /tmp/tavrin-demo.XXXXXX)
gzip -dc tests/fixtures/ntfs/ntfs-basic.img.gz > "$work/sample-ntfs.img"
echo "== deleted files on the sample image (drive D)"
build/tavrin-cli scan --letter D "$work/sample-ntfs.img"
echo "== recovering them into $work/out"
build/tavrin-cli recover --letter D --to "$work/out" "$work/sample-ntfs.img"
find "$work/out" -type f | head -20
