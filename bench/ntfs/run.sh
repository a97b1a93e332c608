#!/usr/bin/env bash
# Sequential write speed of the NTFS backend against dd, side by side.
#
# For each medium (an image on a small tmpfs mounted here, and an image in a
# temporary directory on the disk) and each round: a fresh image made by
# mkntfs; the backend writes one fill file of SIZE_MIB MiB in CHUNK pieces,
# syncs and unmounts; ntfsinfo tells where its clusters went; then a fresh
# image again, and dd bs=1M conv=fsync writes the same bytes to the same
# place of it. The medians are compared with the goal of 0.9.
#
#   bench/ntfs/run.sh [BENCH_BINARY]
# Environment: SIZE_MIB (default 384), ROUNDS (5), CHUNKS (bytes, default
# "1048576 65536 4194304"), TMPDIR (where the disk image goes, default /tmp).
# The tmpfs part needs root and is skipped without it. Everything the script
# makes is removed when it ends, however it ends.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
bench="${1:-$here/../../build-ntfs/bench/ntfs/ntfs_write_bench}"
size_mib="${SIZE_MIB:-384}"
rounds="${ROUNDS:-5}"
chunks="${CHUNKS:-1048576 65536 4194304}"
image_mib=$((size_mib + size_mib / 4 + 64))

for tool in mkntfs ntfsinfo dd; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
[ -x "$bench" ] || { echo "no benchmark binary at $bench (build target ntfs_write_bench)" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/nullvane-ntfs-bench-XXXXXX")"
tmpfs_dir="$work/tmpfs"
cleanup() {
  if mountpoint -q "$tmpfs_dir" 2>/dev/null; then umount "$tmpfs_dir"; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

fresh_image() {
  rm -f "$1"
  truncate -s "${image_mib}M" "$1"
  mkntfs -Q -F -q "$1" >/dev/null 2>&1
}

now() { date +%s.%N; }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The first run of the fill file's data, as ntfsinfo -v prints it:
#	Runlist:	VCN		LCN		Length
#			0x0		0x4000		0x18000
first_lcn() {
  local hex
  hex="$(ntfsinfo -v -F '/$nullvane/tmp0001' "$1" | awk '/Runlist:/ { getline; print $2; exit }')"
  echo $((hex))
}
cluster_size() { ntfsinfo -m "$1" | awk -F': ' '/^\tCluster Size:/ { print $2; exit }'; }

bytes=$((size_mib * 1024 * 1024))

measure() {
  local medium="$1" dir="$2"
  local image="$dir/volume.img"
  echo "== $medium: $size_mib MiB into a $image_mib MiB image ($dir)"
  for chunk in $chunks; do
    local ours=() theirs=()
    for ((round = 1; round <= rounds; round++)); do
      fresh_image "$image"
      local line
      line="$("$bench" "$image" "$bytes" "$chunk")"
      ours+=("$(sed -n 's/^seconds=\([0-9.]*\).*/\1/p' <<<"$line")")
      local lcn cs seek_mib
      lcn="$(first_lcn "$image")"
      cs="$(cluster_size "$image")"
      seek_mib=$((lcn * cs / 1048576))
      fresh_image "$image"
      local t0 t1
      t0="$(now)"
      dd if=/dev/zero of="$image" bs=1M count="$size_mib" seek="$seek_mib" conv=fsync,notrunc status=none
      t1="$(now)"
      theirs+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    done
    local m_ours m_dd
    m_ours="$(printf '%s\n' "${ours[@]}" | median)"
    m_dd="$(printf '%s\n' "${theirs[@]}" | median)"
    awk -v o="$m_ours" -v d="$m_dd" -v mib="$size_mib" -v c="$chunk" -v medium="$medium" 'BEGIN {
      ro = mib / o; rd = mib / d; ratio = ro / rd
      printf "%-6s chunk %8d: backend %7.1f MiB/s (%.3f s)   dd bs=1M conv=fsync %7.1f MiB/s (%.3f s)   ratio %.2f %s\n",
             medium, c, ro, o, rd, d, ratio, (ratio >= 0.9 ? "(meets 0.9)" : "(BELOW 0.9)")
    }'
  done
  rm -f "$image"
}

if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$tmpfs_dir"
  mount -t tmpfs -o "size=$((image_mib + 16))m" nullvane-bench "$tmpfs_dir"
  measure tmpfs "$tmpfs_dir"
  umount "$tmpfs_dir"
else
  echo "== tmpfs: skipped (needs root to mount a tmpfs)"
fi
mkdir -p "$work/disk"
measure disk "$work/disk"
