#!/usr/bin/env bash
# Installs the Debian packages that building and testing Nullvane need.
# Safe to run again: apt-get skips what is already there. As root it
# installs what is missing; as another user it asks sudo to, when sudo is
# there and may be used; otherwise it names what is missing and the command
# that installs it. Exits non-zero only when something needed is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl-dev libxcb1-dev libqt6svg6 fonts-liberation2
  libblkid-dev ntfs-3g-dev libfuse3-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev
  ntfs-3g dosfstools mtools util-linux fuse3 scrub hyperfine xxd python3
  desktop-file-utils appstream librsvg2-bin libxml2-utils groff-base man-db
  xvfb openbox xdotool x11-utils
  python3-markdown lintian devscripts poppler-utils
  dbus-daemon udisks2 udev polkitd
  ansible-core openssh-server openssh-client
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

install=(apt-get install -y --no-install-recommends "${missing[@]}")
if [ "$(id -u)" -eq 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive "${install[@]}"
  exit 0
fi

# sudo only when it can be used: without a password, or with one typed at a
# terminal. A Debian installed with a root password has no sudo at all.
if command -v sudo >/dev/null 2>&1 && { sudo -n true 2>/dev/null || [ -t 0 ]; }; then
  if sudo apt-get update && sudo env DEBIAN_FRONTEND=noninteractive "${install[@]}"; then
    exit 0
  fi
  echo >&2
fi

{
  echo "These Debian packages are missing: ${missing[*]}"
  echo "Install them as root, for example with:"
  echo "  su -c 'apt-get update && apt-get install --no-install-recommends ${missing[*]}'"
} >&2
exit 1
