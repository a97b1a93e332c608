#!/usr/bin/env bash
# The cost of --verify: the same quick wipe of an image drive on disk, with
# and without the read-back of the last pass, timed with hyperfine in one
# run, for FAT32 and NTFS. Verification reads the free space once more, so it
# should take at most 1.3 times as long as the wipe without it. As the floor
# the disk itself sets, the same run times dd writing the image's size
# (conv=fsync) against dd writing it and reading it back past the page cache,
# and against dd writing it while it reads as much at once; dd reading that
# much alone shows whether the disk reads and writes side by side (both at
# once taking about the longer of the two) or one after the other (about
# their sum), which no read-back can get round. Figures are medians.
#
#   bash bench/proof/verify_cost.sh                 # builds nullvane-cli first
#   NULLVANE_CLI=/path/to/nullvane-cli SIZE_MIB=1024 RUNS=3 bash bench/proof/verify_cost.sh
#
# The image lives in a temporary directory on disk (TMPDIR_ON_DISK, default
# /var/tmp, not a tmpfs), with its own configuration directory so the user's
# drive letters are not touched; everything is removed on exit.
set -euo pipefail
cd "$(dirname "$0")/../.."
for tool in hyperfine awk; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
size_mib="${SIZE_MIB:-1024}"
runs="${RUNS:-3}"
cli="${NULLVANE_CLI:-}"
if [ -z "$cli" ]; then
  cmake -S . -B build/bench-proof -G Ninja -DCMAKE_BUILD_TYPE=Release -DNULLVANE_BUILD_TESTS=OFF \
        -DNULLVANE_BUILD_BENCH=OFF >/dev/null
  cmake --build build/bench-proof --target nullvane-cli >/dev/null
  cli="$PWD/build/bench-proof/cli/nullvane-cli"
fi
base="${TMPDIR_ON_DISK:-/var/tmp}"
work="$(mktemp -d "$base/nullvane-verify-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT INT TERM
if [ "$(stat -f -c %T "$work")" = tmpfs ]; then
  echo "$work is on a tmpfs; set TMPDIR_ON_DISK to a folder on disk" >&2
  exit 1
fi
export XDG_CONFIG_HOME="$work/config"
truncate -s "${size_mib}M" "$work/drive.img"
letter="$("$cli" attach "$work/drive.img" | tr -d ':\n')"

dd_write="dd if=/dev/zero of=$work/dd.img bs=1M count=$size_mib conv=fsync status=none"
dd_read="python3 -c \"import os,sys;fd=os.open(sys.argv[1],os.O_RDONLY);os.posix_fadvise(fd,0,0,os.POSIX_FADV_DONTNEED)\" $work/dd.img && dd if=$work/dd.img of=/dev/null bs=4M status=none"
# The best a read-back that overlaps the writes can do: the same write while
# another file of that size is read past the page cache (O_DIRECT).
dd if=/dev/zero of="$work/other.img" bs=1M count="$size_mib" conv=fsync status=none
dd_overlap="dd if=$work/other.img of=/dev/null bs=16M iflag=direct status=none & $dd_write; wait"
dd_read_alone="dd if=$work/other.img of=/dev/null bs=16M iflag=direct status=none"
hyperfine --runs "$runs" --warmup 1 --export-json "$work/dd.json" \
  -n "dd write" "$dd_write" -n "dd write and read back" "$dd_write && $dd_read" \
  -n "dd write while reading as much" "$dd_overlap" -n "dd read alone" "$dd_read_alone" >&2
rm -f "$work/dd.img" "$work/other.img"
dd_read_s="$(awk '/"median":/ { gsub(/[",]/, "", $2); m[n++] = $2 } END { printf "%.3f", m[1] - m[0] }' "$work/dd.json")"
awk -v size="$size_mib" '
  /"median":/ { gsub(/[",]/, "", $2); median[n++] = $2 }
  END { printf "dd, %d MiB on the same disk: write %.2f s, write and read back %.2f s, ratio %.2f (the floor); write while reading as much %.2f s, ratio %.2f (the floor of an overlapped read-back)\n",
               size, median[0], median[1], median[1] / median[0], median[2], median[2] / median[0]
        printf "dd, the same disk: write alone %.2f s, read alone (O_DIRECT) %.2f s, both at once %.2f s; side by side would take %.2f s, one after the other %.2f s\n",
               median[0], median[3], median[2], (median[0] > median[3] ? median[0] : median[3]), median[0] + median[3] }' "$work/dd.json"

for fs in FAT32 NTFS; do
  wipe="$cli wipe $letter --fs $fs --pattern 0 --quick --yes"
  "$cli" wipe "$letter" --fs "$fs" --pattern 0 --quick --yes >/dev/null  # the first format
  hyperfine --runs "$runs" --warmup 1 --export-json "$work/$fs.json" \
    -n "$fs verify off" "$wipe" -n "$fs verify on" "$wipe --verify" >&2
  awk -v fs="$fs" -v size="$size_mib" -v ddread="$dd_read_s" '
    /"median":/ { gsub(/[",]/, "", $2); median[n++] = $2 }
    END {
      ratio = median[1] / median[0]
      printf "%s, %d MiB image on disk: verify off %.2f s, verify on %.2f s (medians), ratio %.2f (goal <= 1.30): %s\n",
             fs, size, median[0], median[1], ratio, ratio <= 1.30 ? "met" : "NOT met"
      printf "%s: verify adds %.2f s; dd alone reads %d MiB back in %.2f s\n", fs, median[1] - median[0], size, ddread
    }' "$work/$fs.json"
done
