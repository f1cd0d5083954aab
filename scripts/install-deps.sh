#!/bin/bash
# Installs what building and testing Tavrin needs on Debian 12 (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
pkgs=(build-essential cmake ninja-build pkg-config libblkid-dev libgtest-dev
      qt6-base-dev qt6-base-dev-tools libgl-dev fonts-noto-cjk
      gzip python3 mtools dosfstools ntfs-3g
      clang libclang-rt-14-dev
      libewf-dev libqcow-dev libvhdi-dev libvmdk-dev ewf-tools exfatprogs exfat-fuse
      gdisk fdisk zlib1g-dev libjpeg62-turbo-dev libssl-dev qt6-translations-l10n
      libfuse3-dev fuse3 ccache dpkg-dev
      libturbojpeg0-dev libwebp-dev libheif-dev libtiff-dev
      libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libpoppler-cpp-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Installing needs root: sudo $0" >&2
    exit 1
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "dependencies ready"
