#!/usr/bin/env bash
# Side by side: `dd bs=1M conv=fsync` and the FAT driver writing the same
# bytes (zeros) into the data area of the same FAT32 image, once on a small
# tmpfs mounted for the purpose (needs root) and once on the disk (an image
# in a temporary directory under /tmp). Reports medians over the rounds and
# the ratio driver / dd. Everything made is unmounted and deleted at the end.
#
#   compare_with_dd.sh FAT_WRITE_BENCH [MIB=512] [ROUNDS=5]
set -euo pipefail
bench="$(readlink -f "$1")"
mib="${2:-512}"
rounds="${3:-5}"
work="$(mktemp -d /tmp/nullvane-fat-bench-XXXXXX)"
cleanup() {
  if mountpoint -q "$work/tmpfs" 2>/dev/null; then umount "$work/tmpfs"; fi
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

run_case() {  # label, directory
  local label="$1" dir="$2" img="$2/bench.img"
  truncate -s "$((mib + 96))M" "$img"
  mkfs.fat -F 32 "$img" >/dev/null
  local offset
  offset="$("$bench" --data-offset "$img")"
  # One pass first, so neither side pays for filling the sparse image.
  dd if=/dev/zero of="$img" bs=1M count="$mib" seek="$offset" oflag=seek_bytes conv=fsync,notrunc status=none
  local -a names=("dd bs=1M conv=fsync" "driver, 1 MiB writes" "driver, 1 KiB writes" "driver, 1 KiB writes x3 passes"
                  "driver, 1 MiB writes, O_DIRECT" "driver, 1 KiB writes, O_DIRECT")
  local -a times=("" "" "" "" "" "")
  for ((r = 0; r < rounds; r++)); do
    local t0 t1
    t0="$(now)"; dd if=/dev/zero of="$img" bs=1M count="$mib" seek="$offset" oflag=seek_bytes conv=fsync,notrunc status=none; t1="$(now)"
    times[0]+="$(minus "$t1" "$t0") "
    local i=1
    for args in "1048576" "1024" "1024 --passes 3" "1048576 --direct" "1024 --direct"; do
      # shellcheck disable=SC2086 # the arguments are meant to split
      t0="$(now)"; "$bench" "$img" "$((mib << 20))" $args >/dev/null; t1="$(now)"
      times[$i]+="$(minus "$t1" "$t0") "
      "$bench" --remove "$img"  # untimed: the next run writes the same clusters again
      i=$((i + 1))
    done
  done
  local ddMedian
  ddMedian="$(tr ' ' '\n' <<<"${times[0]}" | grep . | median)"
  echo "== $label: $mib MiB, median of $rounds rounds (wall time of each whole process)"
  for i in "${!names[@]}"; do
    local m
    m="$(tr ' ' '\n' <<<"${times[$i]}" | grep . | median)"
    awk -v name="${names[$i]}" -v t="$m" -v mib="$mib" -v dd="$ddMedian" \
      'BEGIN { printf "  %-34s %8.3f s %8.0f MiB/s   ratio to dd %.2f\n", name, t, mib / t, dd / t }'
  done
  rm -f "$img"
}

if [ "$(id -u)" -eq 0 ]; then
  mkdir "$work/tmpfs"
  mount -t tmpfs -o "size=$((mib + 128))m" nullvane-bench "$work/tmpfs"
  run_case "tmpfs image" "$work/tmpfs"
  umount "$work/tmpfs"
else
  echo "== tmpfs image: skipped (mounting a tmpfs needs root)"
fi
run_case "disk image under /tmp" "$work"
