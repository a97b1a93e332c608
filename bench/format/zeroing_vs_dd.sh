#!/usr/bin/env bash
# The zeroing of a full format against dd if=/dev/zero bs=1M conv=fsync, side
# by side on the same kind of target, several rounds in alternating order.
#
#   bench/format/zeroing_vs_dd.sh BUILD_DIR [SIZE_MIB] [ROUNDS] [--loop]
#
# Image files are made sparse in a temporary directory (under $TMPDIR) and
# recreated before every run, so both writers allocate the same blocks. With
# --loop (root only) both write to a loop device over one preallocated image.
# Prints the median seconds of each and their ratio (dd time / our time):
# the zeroing must reach at least 0.9.
set -euo pipefail

build="${1:?usage: $0 BUILD_DIR [SIZE_MIB] [ROUNDS] [--loop]}"
size_mib="${2:-1024}"
rounds="${3:-5}"
mode="${4:-image}"
bench="$build/bench/format/nullvane_bench_format_zero"
[ -x "$bench" ] || { echo "build the target nullvane_bench_format_zero first ($bench)" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/nullvane-bench-format-XXXXXX")"
loop=""
cleanup() {
  if [ -n "$loop" ]; then losetup --detach "$loop" || true; fi
  rm -rf -- "$work"
}
trap cleanup EXIT

image="$work/zero.img"
fresh_target() {
  if [ "$mode" = "--loop" ]; then
    echo "$loop"
  else
    rm -f -- "$image"
    truncate -s "${size_mib}M" -- "$image"
    echo "$image"
  fi
}

if [ "$mode" = "--loop" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "--loop needs root" >&2; exit 2; }
  fallocate -l "${size_mib}M" -- "$image"
  loop="$(losetup --find --show -- "$image")"
fi

now() { date +%s.%N; }
run_dd() {
  local target start end
  target="$(fresh_target)"
  sync
  start="$(now)"
  dd if=/dev/zero of="$target" bs=1M count="$size_mib" conv=fsync,notrunc status=none
  end="$(now)"
  echo "$end - $start" | bc -l
}
run_ours() {
  local target
  target="$(fresh_target)"
  sync
  "$bench" "$target" | cut -d' ' -f1
}

dd_times=()
our_times=()
for ((i = 0; i < rounds; i++)); do
  if ((i % 2 == 0)); then
    dd_times+=("$(run_dd)")
    our_times+=("$(run_ours)")
  else
    our_times+=("$(run_ours)")
    dd_times+=("$(run_dd)")
  fi
  printf 'round %d: dd %.3f s, zeroing %.3f s\n' "$((i + 1))" "${dd_times[-1]}" "${our_times[-1]}"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
dd_median="$(median "${dd_times[@]}")"
our_median="$(median "${our_times[@]}")"
ratio="$(echo "$dd_median / $our_median" | bc -l)"
printf 'target: %s of %d MiB, %d rounds\n' "$([ "$mode" = "--loop" ] && echo "loop device" || echo "image file")" "$size_mib" "$rounds"
printf 'median: dd %.3f s (%.0f MB/s), zeroing %.3f s (%.0f MB/s)\n' \
  "$dd_median" "$(echo "$size_mib * 1.048576 / $dd_median" | bc -l)" \
  "$our_median" "$(echo "$size_mib * 1.048576 / $our_median" | bc -l)"
printf 'speed ratio (dd time / zeroing time): %.2f (goal >= 0.90)\n' "$ratio"
awk -v r="$ratio" 'BEGIN { exit !(r >= 0.9) }'
