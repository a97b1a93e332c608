#!/bin/sh
# Run first thing in a mount namespace just made with unshare --mount. The
# namespace starts with a copy of every mount there was, other tests' FUSE
# volumes among them (ntfs-3g, faultfs); with private propagation, their
# unmount does not reach the copy, so the FUSE daemon never learns it is done
# and, for ntfs-3g, the device stays held for as long as this namespace
# lives. Such a test would find its volume in use, as a user would find a
# drive held by a sandbox. Nothing here needs those volumes: they go, from
# this namespace only, innermost first.
#
# usage: sh let_go_of_copied_mounts.sh
awk '{ for (i = 7; i <= NF; i++) if ($i == "-") { if ($(i + 1) ~ /^fuse(blk)?(\.|$)/) print $5; break } }' \
  /proc/self/mountinfo | sort -r | while IFS= read -r point; do
  # mountinfo writes a space, tab and backslash in a path as octal escapes.
  point=$(printf '%s\n' "$point" | sed -e 's/\\040/ /g' -e 's/\\011/\t/g' -e 's/\\134/\\/g')
  umount -l -- "$point" 2>/dev/null || echo "could not let go of the copied mount $point" >&2
done
exit 0
