#!/usr/bin/env bash
# Installs the Debian packages that building and testing Nullvane need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl-dev libqt6svg6 fonts-liberation2
  libblkid-dev ntfs-3g-dev libfuse3-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev
  ntfs-3g dosfstools mtools util-linux fuse3 scrub hyperfine xxd
  desktop-file-utils appstream librsvg2-bin libxml2-utils groff-base man-db
  xvfb openbox xdotool x11-utils
  python3-markdown lintian
  dbus-daemon udisks2 udev polkitd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
