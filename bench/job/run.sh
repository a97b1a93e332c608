#!/usr/bin/env bash
# The whole job, timed from outside as a user meets it, with every ratio the
# speed targets name, in one run (medians over ROUNDS interleaved rounds; the
# machine may be shared, so each round takes every measurement once):
#
#  1. `nullvane-cli wipe X --fs FAT32|NTFS --pattern 0 --quick --yes`, start to
#     exit, against `mkfs` plus `dd bs=4M oflag=direct conv=fsync` of the
#     volume's free space onto the same target (the wipe ends with its data on
#     the medium, and so does dd: over a loop device without direct I/O of its
#     own, a direct write only reaches the backing file's page cache, and the
#     flush at the end is what takes it to the disk), at every size in SIZES (256M 1G 4G; BIG=1
#     adds a 16 GiB sparse image and loop device on the disk) on four media:
#     an image file on a tmpfs and on the disk (a directory under /var/tmp),
#     and a loop device over each (what a user's disk is: a block device).
#                                                     target: <= 1.15
#     Beside each, `--verify` against the plain wipe.  target: <= 1.30
#     The format alone (from "Starting Format Disk" to "Start erasing disk")
#     and the fill alone (from "Secure erasing disk" to "Elapsed Time")
#     against mkfs and the same dd, for where the time goes.
#     Every line says the medium, the size, whether the medium takes direct
#     I/O (dd oflag=direct accepted; where not, the fill is buffered and dd
#     ran without it) and the load average around its rounds.
#  3. `nullvane-cli drives` with 21 image drives against none, with the
#     probe cache ($XDG_CACHE_HOME/nullvane) emptied before every run (cold)
#     and kept (warm).                                target: <= 1.5 each
#  4. On a loop device held to 8 MB/s of writes (a blkio cgroup), pattern 6:
#     Ctrl-C to "Canceled." and the longest wait between two progress
#     redraws.                                target: <= 2 s and <= 1.5 s
#  5. bench/engine/run.sh (the fill against dd and scrub, and the multi-pass
#     cost), unless ENGINE=0.
#
# Needs root. Everything lives in temporary directories (the drive table's
# hive included, through XDG_CONFIG_HOME) and is unmounted, detached and
# removed on exit, whatever happens.
#
#   bash bench/job/run.sh                       # builds nullvane-cli first
#   NULLVANE_CLI=/path/to/nullvane-cli ROUNDS=5 ENGINE=0 bash bench/job/run.sh
#   SIZES="1G" BIG=1 bash bench/job/run.sh       # one size, and 16 GiB sparse on the disk
set -euo pipefail
cd "$(dirname "$0")/../.."
[ "$(id -u)" -eq 0 ] || { echo "run.sh needs root (tmpfs, loop devices, a blkio cgroup)" >&2; exit 1; }
export PATH="$PATH:/usr/sbin:/sbin"
for tool in dd numfmt mkfs.fat mkntfs losetup mount umount hyperfine python3 awk; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
rounds="${ROUNDS:-3}"
cli="${NULLVANE_CLI:-}"
if [ -z "$cli" ]; then
  cmake -S . -B build/bench-job -G Ninja -DCMAKE_BUILD_TYPE=Release -DNULLVANE_BUILD_GUI=OFF \
        -DNULLVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build build/bench-job --target nullvane-cli nullvane_fmifs >/dev/null
  cli=build/bench-job/cli/nullvane-cli
fi
cli="$(readlink -f "$cli")"
here="$(pwd)"
timed="$here/bench/job/timed_run.py"

work="$(mktemp -d /tmp/nullvane-job-bench.XXXXXX)"
disk="$(mktemp -d /var/tmp/nullvane-job-bench.XXXXXX)"
cgroup=""
loops=()
cleanup() {
  set +e
  mountpoint -q "$work/tmpfs" && umount "$work/tmpfs"
  for l in "${loops[@]}"; do losetup -d "$l"; done
  [ -n "$cgroup" ] && [ -d "$cgroup" ] && rmdir "$cgroup"
  rm -rf "$work" "$disk"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/tmpfs" "$work/hive-wipe" "$work/hive-none" "$work/hive-many" "$work/hive-slow" "$work/images"
mount -t tmpfs -o size=64m tmpfs "$work/tmpfs"

now() { date +%s.%N; }
stamp=()
command -v chrt >/dev/null && chrt -f 10 true 2>/dev/null && stamp=(chrt -f 10)
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v v="$1" -v t="$2" -v op="$3" 'BEGIN { ok = (op == ">=") ? v >= t : v <= t; print ok ? "met" : "MISSED" }'; }
mkfs_command() {  # fs image: the words of the command, for timed_run.py
  case "$1" in
    FAT32) echo "$(command -v mkfs.fat) -F 32 -n BLANK_DISK $2" ;;
    NTFS) echo "$(command -v mkntfs) -q -F -f -L BLANK_DISK $2" ;;
  esac
}
mkfs_of() {  # fs image
  $(mkfs_command "$1" "$2") >/dev/null 2>&1
}

# ---------------------------------------------------------------- 1 and 2
sizes="${SIZES:-256M 1G 4G}"
largest=0
for size in $sizes; do
  bytes="$(numfmt --from=iec "$size")"
  [ "$bytes" -gt "$largest" ] && largest="$bytes"
done
umount "$work/tmpfs"
mount -t tmpfs -o size=$(( largest / 1048576 + 256 ))m tmpfs "$work/tmpfs"
load() { cut -d' ' -f1 /proc/loadavg; }
failures=0
# The wipe, start to exit, its lines timed as they come by the process that
# started it (a reader at the end of a pipeline would add its own start and
# exit to the wipe's time). A run that fails is said and run again, up to
# twice: the figure is of a job that did its work.
wipe_time() {  # letter fs [options...]: prints the seconds, leaves the lines in $work/lines
  local letter="$1" fs="$2" try
  shift 2
  for try in 1 2 3; do
    if XDG_CONFIG_HOME="$work/hive-wipe" "${stamp[@]}" python3 "$timed" "$work/lines" -- \
         "$cli" wipe "$letter" --fs "$fs" --pattern 0 --quick --yes "$@" 2>"$work/wipe.err"; then
      return 0
    fi
    failures=$((failures + 1))
    echo "  (a wipe of $letter failed: $(tail -1 "$work/wipe.err"))" >&2
  done
  return 1
}
report() {  # label value base target
  local r; r="$(ratio "$2" "$3")"
  printf '%s %7.3f s / %7.3f s = %s (<= %s: %s)' "$1" "$2" "$3" "$r" "$4" "$(verdict "$r" "$4" '<=')"
}
measure() {  # medium size
  local medium="$1" size="$2" dir="$work/tmpfs" bytes target img loop="" fs key letter r
  bytes="$(numfmt --from=iec "$size")"
  case "$medium" in *disk) dir="$disk" ;; esac
  img="$dir/volume.img"
  truncate -s "$bytes" "$img"
  target="$img"
  if [ "${medium%%.*}" = loop ]; then
    loop="$(losetup --find --show "$img")"
    loops+=("$loop")
    target="$loop"
  fi
  local direct=yes ddflag=oflag=direct
  dd if=/dev/zero of="$target" bs=4096 count=1 oflag=direct conv=notrunc status=none 2>/dev/null || { direct=no; ddflag=conv=notrunc; }
  local loopdio=""
  [ -n "$loop" ] && loopdio=" (loop dio $(cat "/sys/block/${loop#/dev/}/loop/dio" 2>/dev/null || echo '?'))"
  for fs in FAT32 NTFS; do
    mkfs_of "$fs" "$target"  # a volume of the same file system, so --quick is honoured
    # Other people's loop devices take letters too; a note that one of them
    # gave up its letter is no figure.
    letter="$(XDG_CONFIG_HOME="$work/hive-wipe" "$cli" attach "$target" --type fixed 2>>"$work/attach.err")" || {
      echo "  $target got no letter: $(tail -1 "$work/attach.err")" >&2
      return 1
    }
    key="$medium.$size.$fs"
    local whole="" verify="" base="" fill="" raw="" format="" mkfsonly="" load0 load1
    load0="$(load)"
    for ((r = 0; r < rounds; r++)); do
      whole+="$(wipe_time "$letter" "$fs") " || return 1
      local free fs0 fs1 ff0 ff1 count seek tmkfs tdd
      free="$(sed -n 's/.*New Volume Space: \([0-9]*\).*/\1/p' "$work/lines" | tail -1)"
      fs0="$(awk '/Secure erasing disk/ { print $1 }' "$work/lines")"
      fs1="$(awk '/Elapsed Time:/ { print $1 }' "$work/lines")"
      fill+="$(minus "$fs1" "$fs0") "
      ff0="$(awk '/Starting Format Disk/ { print $1; exit }' "$work/lines")"
      ff1="$(awk '/Start erasing disk/ { print $1; exit }' "$work/lines")"
      format+="$(minus "$ff1" "$ff0") "
      verify+="$(wipe_time "$letter" "$fs" --verify) " || return 1
      # The same volume made by hand and its free space written by dd, at
      # the target's end, where the volume's free clusters lie; timed the
      # same way.
      count=$(( free / 4194304 ))
      seek=$(( (bytes - free) / 4194304 + 1 ))
      [ $(( seek + count )) -gt $(( bytes / 4194304 )) ] && count=$(( bytes / 4194304 - seek ))
      read -r tmkfs tdd < <("${stamp[@]}" python3 "$timed" /dev/null -- $(mkfs_command "$fs" "$target") --- \
                             dd if=/dev/zero of="$target" bs=4M seek="$seek" count="$count" "$ddflag" conv=notrunc,fsync \
                             status=none 2>>"$work/yardstick.err")
      base+="$(awk -v a="$tmkfs" -v b="$tdd" 'BEGIN { printf "%.6f", a + b }') "
      mkfsonly+="$tmkfs "
      raw+="$(awk -v t="$tdd" -v c="$count" -v f="$free" 'BEGIN { printf "%.6f", t * f / (c * 4194304) }') "
      mkfs_of "$fs" "$target"
    done
    load1="$(load)"
    XDG_CONFIG_HOME="$work/hive-wipe" "$cli" detach "$letter" >/dev/null
    local w v b
    w="$(echo "$whole" | median)"; v="$(echo "$verify" | median)"; b="$(echo "$base" | median)"
    printf '  %-10s %-5s %-5s direct %-3s%s load %5s-%-5s  %s   %s\n' "$medium" "$size" "$fs" "$direct" "$loopdio" "$load0" "$load1" \
      "$(report "job/(mkfs+dd)" "$w" "$b" 1.15)" "$(report "verify/wipe" "$v" "$w" 1.30)"
    printf '  %-10s %-5s %-5s   format %.3f s (mkfs %.3f s)   fill %.3f s (dd %.3f s)\n' "$medium" "$size" "$fs" \
      "$(echo "$format" | median)" "$(echo "$mkfsonly" | median)" "$(echo "$fill" | median)" "$(echo "$raw" | median)"
  done
  if [ -n "$loop" ]; then
    losetup -d "$loop"
    unset 'loops[-1]'
  fi
  rm -f "$img"
}
echo "== the whole wipe, pattern 0, --quick, and --verify (median of $rounds interleaved rounds; $(nproc) CPUs)"
for size in $sizes; do
  for medium in image.tmpfs loop.tmpfs image.disk loop.disk; do
    measure "$medium" "$size"
  done
done
if [ "${BIG:-0}" = 1 ]; then
  for medium in image.disk loop.disk; do
    measure "$medium" 16G
  done
fi
[ "$failures" -eq 0 ] || echo "  $failures wipe runs failed and were run again"

# ---------------------------------------------------------------------- 3
# Other people's loop devices take letters too: as many images as fit.
attached=0
for i in $(seq 1 21); do
  img="$work/images/$i.img"
  truncate -s 64M "$img"
  if [ $((i % 2)) = 0 ]; then mkfs_of FAT32 "$img"; else mkfs_of NTFS "$img"; fi
  if XDG_CONFIG_HOME="$work/hive-many" "$cli" attach "$img" --type fixed >/dev/null 2>&1; then
    attached=$((attached + 1))
  fi
done
sleep 3  # images written in the last seconds are probed afresh every time
cache="$work/cache"
mkdir -p "$cache"
load0="$(load)"
hyperfine -N -w 3 -r $((rounds * 6)) --export-json "$work/drives.json" \
  -n none "env XDG_CONFIG_HOME=$work/hive-none XDG_CACHE_HOME=$cache $cli drives" \
  -n warm "env XDG_CONFIG_HOME=$work/hive-many XDG_CACHE_HOME=$cache $cli drives" >/dev/null
hyperfine -N -w 1 -r $((rounds * 6)) --export-json "$work/drives-cold.json" --prepare "rm -rf $cache/nullvane" \
  -n cold "env XDG_CONFIG_HOME=$work/hive-many XDG_CACHE_HOME=$cache $cli drives" >/dev/null
load1="$(load)"
read -r none warm cold < <(python3 -c '
import json, sys
r = {}
for path in sys.argv[1:]:
    r.update({x["command"]: x["median"] for x in json.load(open(path))["results"]})
print(r["none"], r["warm"], r["cold"])' "$work/drives.json" "$work/drives-cold.json")
echo "== nullvane-cli drives (median of $((rounds * 6)); $(losetup -a | wc -l) loop devices on this machine; load $load0-$load1)"
for which in warm cold; do
  t="$warm"; [ "$which" = cold ] && t="$cold"
  r="$(ratio "$t" "$none")"
  printf '  %s cache: none %.4f s   %d image drives %.4f s   ratio %s (<= 1.5: %s)\n' "$which" "$none" "$attached" "$t" "$r" "$(verdict "$r" 1.5 '<=')"
done

# ---------------------------------------------------------------------- 4
echo "== Stop and progress on a drive held to 8 MB/s, pattern 6 (median of $rounds)"
truncate -s 256M "$work/slow.img"
loop="$(losetup --find --show "$work/slow.img")"
loops+=("$loop")
if [ -d /sys/fs/cgroup/blkio ]; then
  cgroup="/sys/fs/cgroup/blkio/nullvane-bench-$$"
  mkdir "$cgroup"
  echo "$(lsblk -dno MAJ:MIN "$loop" | tr -d ' ') 8000000" >"$cgroup/blkio.throttle.write_bps_device"
  procs="$cgroup/cgroup.procs"
elif [ -f /sys/fs/cgroup/cgroup.controllers ] && grep -qw io /sys/fs/cgroup/cgroup.controllers; then
  cgroup="/sys/fs/cgroup/nullvane-bench-$$"
  mkdir "$cgroup"
  echo "$(lsblk -dno MAJ:MIN "$loop" | tr -d ' ') wbps=8000000" >"$cgroup/io.max"
  procs="$cgroup/cgroup.procs"
else
  echo "  no blkio or io cgroup controller here: skipped"
  procs=""
fi
letter=""
if [ -n "$procs" ]; then
  mkfs_of FAT32 "$loop"
  letter="$(XDG_CONFIG_HOME="$work/hive-slow" "$cli" attach "$loop" --type fixed 2>&1)" || {
    echo "  the loop device got no letter ($letter): skipped"
    letter=""
  }
fi
if [ -n "$letter" ]; then
  stops=""; gaps=""; medians=""
  for ((r = 0; r < rounds; r++)); do
    out="$(bash -c 'echo $$ >"$1"; shift; exec python3 "$@"' _ "$procs" "$here/bench/job/stop_and_progress.py" 8 \
            env XDG_CONFIG_HOME="$work/hive-slow" "$cli" wipe "$letter" --fs FAT32 --pattern 6 --quick --yes)" || true
    stops+="$(echo "$out" | awk '$1 == "stop_to_canceled" { print $2 }') "
    gaps+="$(echo "$out" | awk '$1 == "progress_max_gap" { print $2 }') "
    medians+="$(echo "$out" | awk '$1 == "progress_median_gap" { print $2 }') "
  done
  XDG_CONFIG_HOME="$work/hive-slow" "$cli" detach "$letter" >/dev/null
  s="$(echo "$stops" | median)"; g="$(echo "$gaps" | median)"; m="$(echo "$medians" | median)"
  printf '  Ctrl-C to "Canceled." %.3f s (<= 2: %s)\n' "$s" "$(verdict "$s" 2 '<=')"
  printf '  longest wait between progress redraws %.3f s (<= 1.5: %s), median wait %.3f s\n' "$g" "$(verdict "$g" 1.5 '<=')" "$m"
fi

# ---------------------------------------------------------------------- 5
if [ "${ENGINE:-1}" != 0 ]; then
  echo "== bench/engine/run.sh"
  REPEAT="$rounds" bash bench/engine/run.sh | sed 's/^/  /'
fi
