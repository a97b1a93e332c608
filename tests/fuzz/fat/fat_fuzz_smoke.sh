#!/usr/bin/env bash
# A short libFuzzer run over the FAT open-and-list path, seeded with small
# images mkfs.fat and mtools make (when they are there). Everything lives in
# a temporary directory that is removed at the end.
set -euo pipefail
# mkfs.fat lives in /usr/sbin, which an ordinary user's PATH leaves out.
export PATH="$PATH:/usr/sbin:/sbin"
fuzzer="$1"
seconds="${2:-20}"
work="$(mktemp -d "${TMPDIR:-/tmp}/nullvane-fat-fuzz-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/seeds"

seed() {  # name, image KiB, kept KiB, mkfs.fat arguments...
  local name="$1" kib="$2" keep="$3"
  shift 3
  local img="$work/$name.img"
  truncate -s "${kib}K" "$img"
  mkfs.fat "$@" "$img" >/dev/null
  if command -v mmd >/dev/null; then
    export MTOOLS_SKIP_CHECK=1
    mmd -i "$img" '::$nullvane' '::Long Directory Name'
    printf 'short' >"$work/data"
    mcopy -i "$img" "$work/data" '::$nullvane/tmp0001'
    mcopy -i "$img" "$work/data" '::Long Directory Name/A long file name.txt'
    mattrib -i "$img" +h +a '::$nullvane'
  fi
  head -c "${keep}K" "$img" >"$work/seeds/$name"
  rm -f "$img"
}
if command -v mkfs.fat >/dev/null; then
  seed fat12 256 256 -F 12 -s 1
  seed fat16 4200 512 -F 16 -s 1
  seed fat32 34000 1024 -F 32 -s 1
fi

"$fuzzer" -max_total_time="$seconds" -runs=2000000 -max_len=1048576 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$work/corpus" "$work/seeds"
