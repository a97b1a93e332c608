#!/usr/bin/env bash
# The whole job, timed from outside as a user meets it, with every ratio the
# speed targets name, in one run (medians over ROUNDS interleaved rounds; the
# machine may be shared, so each round takes every measurement once):
#
#  1. `nullvane-cli wipe X --fs FAT32|NTFS --pattern 0 --quick --yes` of a
#     1 GiB image, start to exit, against `mkfs` plus `dd bs=4M oflag=direct`
#     of the volume's free space into the same image; on a tmpfs and on the
#     disk (a directory under /var/tmp).            target: <= 1.15
#  2. The fill alone (from "Secure erasing disk" to "Elapsed Time") against
#     the same dd, on the tmpfs.                      target: >= 0.90
#     Beside it, the format alone (from "Starting Format Disk" to "Start
#     erasing disk": the checks, mkfs into its shadow image and the copy of
#     what it wrote through the job's descriptor) against mkfs on the image.
#  3. `nullvane-cli drives` with 12 image drives against none. target: <= 1.5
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
set -euo pipefail
cd "$(dirname "$0")/../.."
[ "$(id -u)" -eq 0 ] || { echo "run.sh needs root (tmpfs, loop devices, a blkio cgroup)" >&2; exit 1; }
export PATH="$PATH:/usr/sbin:/sbin"
for tool in dd mkfs.fat mkntfs losetup mount umount hyperfine python3 awk; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
rounds="${ROUNDS:-5}"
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
mkdir -p "$work/tmpfs" "$work/hive-wipe" "$work/hive-none" "$work/hive-twelve" "$work/hive-slow" "$work/images"
mount -t tmpfs -o size=1200m tmpfs "$work/tmpfs"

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
declare -A whole base fill raw format mkfsonly
for medium in tmpfs disk; do
  dir="$work/tmpfs"; [ "$medium" = disk ] && dir="$disk"
  for fs in FAT32 NTFS; do
    img="$dir/$fs.img"
    truncate -s 1G "$img"
    mkfs_of "$fs" "$img"  # an image of the same file system, so --quick is honoured
    letter="$(XDG_CONFIG_HOME="$work/hive-wipe" "$cli" attach "$img" --type fixed)"
    key="$medium.$fs"
    for ((r = 0; r < rounds; r++)); do
      # The wipe, start to exit, its lines timed as they come by the process
      # that started it (a reader at the end of a pipeline would add its own
      # start and exit to the wipe's time).
      whole[$key]+="$(XDG_CONFIG_HOME="$work/hive-wipe" "${stamp[@]}" python3 "$timed" "$work/lines" -- \
                      "$cli" wipe "$letter" --fs "$fs" --pattern 0 --quick --yes) "
      free="$(sed -n 's/.*New Volume Space: \([0-9]*\).*/\1/p' "$work/lines" | tail -1)"
      fs0="$(awk '/Secure erasing disk/ { print $1 }' "$work/lines")"
      fs1="$(awk '/Elapsed Time:/ { print $1 }' "$work/lines")"
      fill[$key]+="$(minus "$fs1" "$fs0") "
      ff0="$(awk '/Starting Format Disk/ { print $1; exit }' "$work/lines")"
      ff1="$(awk '/Start erasing disk/ { print $1; exit }' "$work/lines")"
      format[$key]+="$(minus "$ff1" "$ff0") "
      # The same volume made by hand and its free space written by dd, at
      # the image's end, where the volume's free clusters lie; timed the same
      # way.
      count=$(( free / 4194304 ))
      seek=$(( (1073741824 - free) / 4194304 + 1 ))
      [ $(( seek + count )) -gt 256 ] && count=$(( 256 - seek ))
      read -r tmkfs tdd < <("${stamp[@]}" python3 "$timed" /dev/null -- $(mkfs_command "$fs" "$img") --- \
                             dd if=/dev/zero of="$img" bs=4M seek="$seek" count="$count" oflag=direct conv=notrunc status=none 2>/dev/null)
      base[$key]+="$(awk -v a="$tmkfs" -v b="$tdd" 'BEGIN { printf "%.6f", a + b }') "
      mkfsonly[$key]+="$tmkfs "
      # dd's rate over the fill's bytes.
      raw[$key]+="$(awk -v t="$tdd" -v c="$count" -v f="$free" 'BEGIN { printf "%.6f", t * f / (c * 4194304) }') "
      mkfs_of "$fs" "$img"
    done
    XDG_CONFIG_HOME="$work/hive-wipe" "$cli" detach "$letter" >/dev/null
    rm -f "$img"
  done
done

echo "== the whole wipe of a 1 GiB image, pattern 0, --quick (median of $rounds)"
for key in tmpfs.FAT32 tmpfs.NTFS disk.FAT32 disk.NTFS; do
  w="$(echo "${whole[$key]}" | median)"; b="$(echo "${base[$key]}" | median)"
  r="$(ratio "$w" "$b")"
  printf '  %-11s wipe %7.3f s   mkfs + dd %7.3f s   ratio %s (<= 1.15: %s)\n' "$key" "$w" "$b" "$r" "$(verdict "$r" 1.15 '<=')"
done
echo "== the format alone against mkfs on the image (median of $rounds)"
for key in tmpfs.FAT32 tmpfs.NTFS disk.FAT32 disk.NTFS; do
  f="$(echo "${format[$key]}" | median)"; m="$(echo "${mkfsonly[$key]}" | median)"
  printf '  %-11s format %7.3f s   mkfs %7.3f s   difference %7.3f s\n' "$key" "$f" "$m" "$(minus "$f" "$m")"
done
echo "== the fill alone against dd bs=4M oflag=direct of the same bytes (median of $rounds)"
for key in tmpfs.FAT32 tmpfs.NTFS disk.FAT32 disk.NTFS; do
  f="$(echo "${fill[$key]}" | median)"; d="$(echo "${raw[$key]}" | median)"
  r="$(ratio "$d" "$f")"
  target=""
  [ "${key%%.*}" = tmpfs ] && target=" (>= 0.90: $(verdict "$r" 0.9 '>='))"
  printf '  %-11s fill %7.3f s   dd %7.3f s   fill speed / dd speed %s%s\n' "$key" "$f" "$d" "$r" "$target"
done

# ---------------------------------------------------------------------- 3
# Other people's loop devices take letters too: as many images as fit.
attached=0
for i in $(seq 1 12); do
  img="$work/images/$i.img"
  truncate -s 64M "$img"
  if [ $((i % 2)) = 0 ]; then mkfs_of FAT32 "$img"; else mkfs_of NTFS "$img"; fi
  if XDG_CONFIG_HOME="$work/hive-twelve" "$cli" attach "$img" --type fixed >/dev/null 2>&1; then
    attached=$((attached + 1))
  fi
done
sleep 3  # images written in the last seconds are probed afresh every time
hyperfine -N -w 3 -r $((rounds * 6)) --export-json "$work/drives.json" \
  -n none "env XDG_CONFIG_HOME=$work/hive-none $cli drives" \
  -n twelve "env XDG_CONFIG_HOME=$work/hive-twelve $cli drives" >/dev/null
read -r none twelve < <(python3 -c '
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print(r["none"], r["twelve"])' "$work/drives.json")
r="$(ratio "$twelve" "$none")"
echo "== nullvane-cli drives (median of $((rounds * 6)); $(losetup -a | wc -l) loop devices on this machine)"
printf '  none %.4f s   %d image drives %.4f s   ratio %s (<= 1.5: %s)\n' "$none" "$attached" "$twelve" "$r" "$(verdict "$r" 1.5 '<=')"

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
