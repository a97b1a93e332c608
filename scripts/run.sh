#!/usr/bin/env bash
# The main job on a fresh machine, on a demo drive so no real disk is at risk:
# installs what is missing, builds, creates (once) a 64 MiB FAT32 image drive
# with a few sample files in the user's data directory, attaches it, wipes it
# with the default choices (NTFS, quick format, one pass of zeros, label
# "Blank Disk"), and prints the drive's information rows.
set -euo pipefail
cd "$(dirname "$0")/.."
# mkfs.fat and blkid live in /usr/sbin, which an ordinary user's PATH on
# Debian leaves out.
export PATH="$PATH:/usr/sbin:/sbin"
repo=$(pwd)
preset="${NULLVANE_PRESET:-dev}"

bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --parallel "$(nproc)" --target nullvane-cli
cli="$repo/build/$preset/cli/nullvane-cli"

data_dir="${XDG_DATA_HOME:-$HOME/.local/share}/Nullvane"
image="$data_dir/demo-drive.img"
mkdir -p "$data_dir"
# A demo image without a file system is what an interrupted first run left
# behind: it is made again rather than wiped as it is.
if [ -f "$image" ] && [ -z "$(blkid -p -o value -s TYPE "$image" 2>/dev/null || true)" ]; then
  echo "The demo drive $image holds no file system; making it again"
  rm -f "$image"
fi
if [ ! -f "$image" ]; then
  echo "Creating the demo drive $image"
  # Made beside its place and moved there only when complete, so a run that
  # fails halfway leaves no half-made demo drive.
  work=$(mktemp -d "$data_dir/.demo-drive.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  truncate -s 64M "$work/demo-drive.img"
  mkfs.fat -F 32 -n DEMO "$work/demo-drive.img" >/dev/null
  printf 'Quarterly figures, not for the public.\n' > "$work/REPORT.TXT"
  printf 'The spare key is under the third flowerpot.\n' > "$work/NOTES.TXT"
  head -c 300000 /dev/urandom > "$work/PHOTO.JPG"
  MTOOLS_SKIP_CHECK=1 mcopy -i "$work/demo-drive.img" "$work/REPORT.TXT" "$work/NOTES.TXT" "$work/PHOTO.JPG" ::
  mv -f "$work/demo-drive.img" "$image"
  rm -rf "$work"
  trap - EXIT
fi

letter=$("$cli" attach "$image" | tr -d ':\n')
echo "Demo drive: $letter: ($image)"
# Nothing is installed: the programs stay in the build tree, off the PATH.
echo "nullvane-cli is $cli; put it on your PATH with: export PATH=\"$(dirname "$cli"):\$PATH\""
# With a display, the window instead, opened on the demo drive: the wipe is
# the user's to start there, with "Wipe Disk".
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  cmake --build --preset "$preset" --parallel "$(nproc)" --target nullvane
  echo "Opening the window on the demo drive $letter: press \"Wipe Disk\" to wipe it."
  exec "$repo/build/$preset/app/nullvane" --select "$letter:"
fi
"$cli" wipe "$letter" --fs NTFS --pattern 0 --quick --label "Blank Disk" --yes
echo
"$cli" info "$letter"
