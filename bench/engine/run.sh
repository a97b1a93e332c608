#!/usr/bin/env bash
# Fills a 1 GiB tmpfs and a 2 GiB ext4 image (on a loop device) with the wipe
# engine and, in the same run, with dd (conv=fsync and oflag=direct) and
# scrub -X -p fillzero, then prints throughputs and the ratios the engine must
# meet. Needs root. Everything lives in a temporary directory that is
# unmounted, detached and removed on exit, whatever happens.
#
#   bash bench/engine/run.sh            # builds the bench binary first
#   NULLVANE_ENGINE_BENCH=/path/to/nullvane_engine_bench REPEAT=3 bash bench/engine/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
[ "$(id -u)" -eq 0 ] || { echo "run.sh needs root (mounts a tmpfs and a loop device)" >&2; exit 1; }
for tool in dd scrub mkfs.ext4 losetup mount umount awk; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
repeat="${REPEAT:-3}"
bench="${NULLVANE_ENGINE_BENCH:-}"
if [ -z "$bench" ]; then
  cmake -S . -B build/bench-engine -G Ninja -DCMAKE_BUILD_TYPE=Release -DNULLVANE_BUILD_GUI=OFF \
        -DNULLVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build build/bench-engine --target nullvane_engine_bench >/dev/null
  bench=build/bench-engine/bench/engine/nullvane_engine_bench
fi

work="$(mktemp -d /tmp/nullvane-bench.XXXXXX)"
loopdev=""
cleanup() {
  set +e
  mountpoint -q "$work/tmpfs" && umount "$work/tmpfs"
  mountpoint -q "$work/ext4" && umount "$work/ext4"
  [ -n "$loopdev" ] && losetup -d "$loopdev"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/tmpfs" "$work/ext4"
mount -t tmpfs -o size=1g tmpfs "$work/tmpfs"
truncate -s 2G "$work/ext4.img"
mkfs.ext4 -q -F "$work/ext4.img"
loopdev="$(losetup --find --show "$work/ext4.img")"
mount "$loopdev" "$work/ext4"

# One measurement prints "bytes seconds".
engine() {  # mount pattern [removable]
  local out; out="$("$bench" "$@")"; echo "$out" | awk '{print $1, $2}'
}
dd_fill() {  # mount flags...
  local m="$1"; shift
  local line
  line="$(dd if=/dev/zero of="$m/dd.fill" bs=1M "$@" 2>&1 | grep 'bytes' | tail -1 || true)"
  rm -f "$m/dd.fill"; sync
  echo "$line" | awk '{for (i = 1; i <= NF; i++) if ($i ~ /^s,?$/) {print $1, $(i-1); exit}}'
}
scrub_fill() {  # mount
  local m="$1" before t0 t1
  before="$(df -B1 --output=avail "$m" | tail -1)"
  t0="$(date +%s.%N)"
  scrub -X -p fillzero "$m/scrub.fill" >/dev/null 2>&1 || true
  t1="$(date +%s.%N)"
  rm -rf "$m/scrub.fill"; sync
  echo "$before $(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')"
}
# One measurement of one kind, "bytes seconds".
run_one() {  # kind mount
  case "$1" in
    dd) dd_fill "$2" conv=fsync ;;
    direct) dd_fill "$2" oflag=direct ;;
    scrub) scrub_fill "$2" ;;
    p0) engine "$2" 0 ;;
    p0s) engine "$2" 0 removable ;;
    p1f) engine "$2" 1 fresh ;;
    p2) engine "$2" 2 ;;
    p5) engine "$2" 5 ;;
  esac
}
# The median by rate of "bytes seconds" lines, as "MB/s seconds bytes".
median() {
  printf '%s' "$1" | awk 'NF == 2 {print $1 / $2 / 1e6, $2, $1}' | sort -n |
    awk '{r[NR] = $0} END {print r[int((NR + 1) / 2)]}'
}

kinds=(dd direct scrub p0 p0s p1f p2 p5)
declare -A label=(
  [dd]="dd bs=1M conv=fsync" [direct]="dd bs=1M oflag=direct" [scrub]="scrub -X -p fillzero"
  [p0]="engine pattern 0, 1024-byte blocks" [p0s]="engine pattern 0, 64-byte blocks"
  [p1f]="engine pattern 1, fresh random data"
  [p2]="engine pattern 2 (2 passes)" [p5]="engine pattern 5 (8 passes)")
declare -A rate secs bytes fresh_ratio
row() {  # key label result
  rate[$1]="$(echo "$3" | awk '{print $1}')"
  secs[$1]="$(echo "$3" | awk '{print $2}')"
  bytes[$1]="$(echo "$3" | awk '{print $3}')"
  printf '  %-44s %9.1f MB/s  %8.3f s  %12s bytes\n' "$2" ${3}
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
verdict() { awk -v v="$1" -v t="$2" -v op="$3" 'BEGIN {ok = (op == ">=") ? v >= t : v <= t; print ok ? "met" : "MISSED"}'; }

for vol in tmpfs ext4; do
  m="$work/$vol"
  echo "== $vol ($(df -h --output=size "$m" | tail -1 | tr -d ' ')), median of $repeat"
  # Each round takes every measurement once, so a slow spell of the shared
  # machine falls on all kinds alike instead of on one kind's repeats.
  declare -A samples=()
  for ((i = 0; i < repeat; i++)); do
    for k in "${kinds[@]}"; do
      samples[$k]+="$(run_one "$k" "$m")"$'\n'
      sync
    done
  done
  for k in "${kinds[@]}"; do row "$vol.$k" "${label[$k]}" "$(median "${samples[$k]}")"; done
  # The fresh-random pass against the zero pass of the same round: a ratio
  # of two medians would mix rounds of different load.
  fresh_ratio[$vol]="$(paste -d ' ' <(printf '%s' "${samples[p1f]}") <(printf '%s' "${samples[p0]}") |
    awk 'NF == 4 {print ($1 / $2) / ($3 / $4)}' | sort -n | awk '{r[NR] = $1} END {printf "%.2f", r[int((NR + 1) / 2)]}')"
  unset samples
done

echo "== targets"
for vol in tmpfs ext4; do
  r="$(ratio "${rate[$vol.p0]}" "${rate[$vol.dd]}")"
  echo "  $vol: pattern 0 speed / dd conv=fsync speed = $r (>= 0.90: $(verdict "$r" 0.9 '>='))"
  r="$(ratio "${rate[$vol.p0]}" "${rate[$vol.direct]}")"
  echo "  $vol: pattern 0 speed / dd oflag=direct speed = $r"
  r="$(ratio "${rate[$vol.p0]}" "${rate[$vol.scrub]}")"
  if [ "$vol" = ext4 ]; then
    echo "  $vol: pattern 0 speed / scrub speed = $r (>= 1.00: $(verdict "$r" 1.0 '>='))"
  else
    echo "  $vol: pattern 0 speed / scrub speed = $r"
  fi
  r="$(ratio "${rate[$vol.p0s]}" "${rate[$vol.p0]}")"
  echo "  $vol: speed with 64-byte / with 1024-byte blocks = $r (>= 0.80: $(verdict "$r" 0.8 '>='))"
  r="${fresh_ratio[$vol]}"
  if [ "$vol" = tmpfs ]; then
    echo "  $vol: fresh-random pass speed / zero pass speed, median of rounds = $r (>= 0.80: $(verdict "$r" 0.8 '>='))"
  else
    echo "  $vol: fresh-random pass speed / zero pass speed, median of rounds = $r"
  fi
  # Per byte: a fill ends after the run in which the free space ran out, so
  # as root on ext4 (whose reserve root may use) fills with longer runs cover
  # a little more of the volume.
  for p in 2:2 5:8; do
    key="${p%%:*}"; n="${p##*:}"
    r="$(awk -v a="${secs[$vol.p$key]}" -v ab="${bytes[$vol.p$key]}" -v b="${secs[$vol.p0]}" \
             -v bb="${bytes[$vol.p0]}" -v n="$n" 'BEGIN {printf "%.2f", (a / ab) / (n * b / bb)}')"
    echo "  $vol: pattern $key time / ($n x pattern 0 time), per byte = $r (<= 1.15: $(verdict "$r" 1.15 '<='))"
  done
done
