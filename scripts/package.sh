#!/bin/bash
# Builds the Debian package of Tavrin from the build tree (scripts/build.sh
# first): tavrin, tavrin-cli, the disk-service and preview helpers, the menu entry and the
# icons under /usr, with the libraries they link declared as dependencies
# (dpkg-shlibdeps). Writes tavrin_<version>_<arch>.deb into dist/ (or $1).
#   scripts/package.sh [OUTDIR]          build the package
#   scripts/package.sh --check [OUTDIR]  build it, install it into a scratch
#                                        root and check what it holds
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
out=$(realpath -m "${1:-dist}")
build=build
[ -f "$build/build.ninja" ] || { echo "package: no build tree; run scripts/build.sh first" >&2; exit 1; }
ninja -C "$build" -j2 tavrin tavrin-cli tavrin-open-device tavrin-preview >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage="$work/stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
strip --strip-unneeded "$stage/usr/bin/tavrin" "$stage/usr/bin/tavrin-cli" \
  "$stage/usr/libexec/tavrin/tavrin-open-device" "$stage/usr/libexec/tavrin/tavrin-preview" 2>/dev/null || true

version=$(sed -n 's/^project(tavrin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)

# The libraries each program links, as package names with versions.
mkdir -p "$work/debian"
printf 'Source: tavrin\n\nPackage: tavrin\nArchitecture: any\n' >"$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O \
  "stage/usr/bin/tavrin" "stage/usr/bin/tavrin-cli" "stage/usr/libexec/tavrin/tavrin-open-device" \
  "stage/usr/libexec/tavrin/tavrin-preview" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package: dpkg-shlibdeps found no libraries" >&2; exit 1; }

mkdir -p "$stage/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<CONTROL
Package: tavrin
Version: $version
Architecture: $arch
Maintainer: Tavrin developers <tavrin@localhost>
Installed-Size: $size
Section: utils
Priority: optional
Depends: $shlibs, qt6-qpa-plugins
Recommends: udisks2, policykit-1 | polkitd, qt6-translations-l10n, fonts-noto-cjk
Description: find deleted and lost files on disk volumes
 Tavrin scans NTFS, FAT and exFAT volumes, disk images (raw, E01, qcow2,
 VHD, VMDK) and the free space of any volume for deleted and lost files
 and copies them to another drive, never writing to the drive it scans.
 The desktop program leads through the scan in a wizard; tavrin-cli does
 the same from a terminal.
CONTROL
mkdir -p "$out"
deb="$out/tavrin_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"

[ "$check" = 1 ] || exit 0
# Installed into a scratch root (no maintainer scripts run; dependencies
# are those of this machine): every file in its place, runnable.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >/dev/null 2>&1 ||
  { echo "package: dpkg could not install $deb into a scratch root" >&2; exit 1; }
for f in usr/bin/tavrin usr/bin/tavrin-cli usr/libexec/tavrin/tavrin-open-device usr/libexec/tavrin/tavrin-preview \
         usr/share/applications/tavrin.desktop usr/share/icons/hicolor/scalable/apps/tavrin.svg \
         usr/share/icons/hicolor/128x128/apps/tavrin.png; do
  [ -e "$root/$f" ] || { echo "package: $f missing" >&2; exit 1; }
done
for lib in libqt6widgets6 libblkid1; do
  dpkg-deb -f "$deb" Depends | grep -q "$lib" || { echo "package: $lib not declared" >&2; exit 1; }
done
grep -q '^Exec=tavrin' "$root/usr/share/applications/tavrin.desktop"
"$root/usr/bin/tavrin-cli" --help >/dev/null 2>&1 || "$root/usr/bin/tavrin-cli" drives --json >/dev/null
"$root/usr/bin/tavrin" --help >/dev/null
# The preview helper runs from its installed place and answers "no picture"
# for bytes that are none.
if printf 'junk' | "$root/usr/libexec/tavrin/tavrin-preview" pdf 64 64 >/dev/null; then
  echo "package: tavrin-preview accepted junk" >&2
  exit 1
fi
dpkg --root="$root" -s tavrin | grep -q '^Status: install ok installed'
echo "package ok: $(dpkg --root="$root" -L tavrin | grep -c '^/usr/.*[^/]$') files installed into a scratch root"
