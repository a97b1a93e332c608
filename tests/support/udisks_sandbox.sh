#!/bin/bash
# A private system bus with udev, polkit and udisks2 on it, for tests that
# ask udisks2 for privileged steps. Run as root, under
#   unshare --mount --propagation private udisks_sandbox.sh DIR LOOPDEV RULES
# DIR is the test's own folder (the bus socket is DIR/bus), LOOPDEV the
# test's own loop device (or "none": the test makes its loop devices through
# udisks2), RULES a polkit rules file or "none".
#
# Nothing of the host changes: every folder the daemons write to is a tmpfs
# or a folder of DIR mounted over it in this mount namespace; udevd runs in
# a further namespace whose /dev holds only the test's loop device, with rules
# that match nothing else, so other devices' events leave no trace; polkit
# reads only RULES. Prints "ready" when udisks2 shows LOOPDEV, then waits
# until it is told to stop (SIGTERM) or its parent goes away, and stops the
# daemons by their PIDs. Each daemon also dies with this shell (pdeathsig).
set -u

dir=$1
loopdev=$2
rules=$3
loopname=${loopdev#/dev/}
pids=()

stop() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  # Whatever udisks2 mounted lives in this namespace only, but a mounted
  # file system would keep the test's loop device busy.
  grep -o "^/dev/$loopname[^ ]* [^ ]*" /proc/self/mounts | while read -r _ where; do
    umount -l "$where" 2>/dev/null
  done
}
fail() {
  echo "cannot start: $*"
  stop
  exit 3
}
trap 'stop; exit 0' TERM INT

parent=$PPID
mkdir -p "$dir/run-udev" "$dir/run-udisks2" "$dir/lib-udisks2" "$dir/udev-rules" "$dir/polkit-rules" \
  "$dir/empty" "$dir/media" || fail "cannot make the sandbox folders"
for path in /usr/lib/polkit-1/polkitd /usr/libexec/udisks2/udisksd /lib/systemd/systemd-udevd \
  /usr/bin/dbus-daemon; do
  [ -x "$path" ] || fail "$path is not installed"
done

# udisks2 needs blkid's findings for the loop device; every other device
# passes through without a rule.
[ "$loopdev" = none ] && loopname=no-such-device
cat >"$dir/udev-rules/60-test-loop.rules" <<EOF
KERNEL!="$loopname", GOTO="test_loop_end"
SUBSYSTEM!="block", GOTO="test_loop_end"
IMPORT{builtin}="blkid"
LABEL="test_loop_end"
EOF
if [ "$rules" != none ]; then
  cp "$rules" "$dir/polkit-rules/10-test.rules" || fail "cannot copy $rules"
fi
chmod 755 "$dir/polkit-rules"
chmod 644 "$dir/polkit-rules"/* 2>/dev/null

mount --make-rprivate / || fail "not in a private mount namespace"
sh "$(dirname "$0")/let_go_of_copied_mounts.sh"
mount -t tmpfs tmpfs /run/udev 2>/dev/null || { mkdir -p /run/udev && mount -t tmpfs tmpfs /run/udev; } ||
  fail "cannot mount a private /run/udev"
mount --bind "$dir/run-udisks2" /run/udisks2 2>/dev/null ||
  { mkdir -p /run/udisks2 && mount --bind "$dir/run-udisks2" /run/udisks2; } || fail "cannot mount /run/udisks2"
mount --bind "$dir/lib-udisks2" /var/lib/udisks2 2>/dev/null ||
  { mkdir -p /var/lib/udisks2 && mount --bind "$dir/lib-udisks2" /var/lib/udisks2; } ||
  fail "cannot mount /var/lib/udisks2"
mount --bind "$dir/media" /media || fail "cannot mount a private /media"
mount --bind "$dir/polkit-rules" /etc/polkit-1/rules.d || fail "cannot mount the polkit rules"
mount --bind "$dir/empty" /usr/share/polkit-1/rules.d || fail "cannot hide the packaged polkit rules"
for rulesdir in /usr/lib/udev/rules.d /etc/udev/rules.d; do
  [ -d "$rulesdir" ] && { mount --bind "$dir/empty" "$rulesdir" || fail "cannot hide $rulesdir"; }
done
mkdir -p /run/udev/rules.d && cp "$dir/udev-rules/60-test-loop.rules" /run/udev/rules.d/ ||
  fail "cannot place the udev rule"

sed -e 's|<listen>.*</listen>|<listen>unix:path='"$dir"'/bus</listen>|' \
  -e '/<user>/d' -e '/<pidfile>/d' -e '/<servicehelper>/d' -e '/<standard_system_servicedirs/d' \
  -e '/<servicedir>/d' -e '\|<fork/>|d' -e '\|<syslog/>|d' \
  -e 's|<includedir>system.d</includedir>|<includedir>/usr/share/dbus-1/system.d</includedir>|' /usr/share/dbus-1/system.conf >"$dir/system.conf"
setpriv --pdeathsig KILL /usr/bin/dbus-daemon --config-file="$dir/system.conf" --nofork --nopidfile \
  >"$dir/dbus.log" 2>&1 &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
for _ in $(seq 100); do [ -S "$dir/bus" ] && break; sleep 0.05; done
[ -S "$dir/bus" ] || fail "dbus-daemon did not start: $(tail -n 3 "$dir/dbus.log")"

# udevd sees a /dev of the loop device alone: whatever it would do to a
# device node happens to that copy.
major=0 minor=0
if [ "$loopdev" != none ]; then
  major=$((0x$(stat -L -c %t "$loopdev")))
  minor=$((0x$(stat -L -c %T "$loopdev")))
fi
setpriv --pdeathsig KILL unshare --mount --propagation private sh -c '
  mount -t tmpfs -o mode=755 tmpfs /dev && mknod -m 666 /dev/null c 1 3 &&
  { [ "$2" = 0 ] || mknod -m 600 "/dev/$1" b "$2" "$3"; } &&
  exec /lib/systemd/systemd-udevd' udevd "$loopname" "$major" "$minor" >"$dir/udevd.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S /run/udev/control ] && break; sleep 0.05; done
[ -S /run/udev/control ] || fail "systemd-udevd did not start: $(tail -n 3 "$dir/udevd.log")"

# Without --no-debug: the rules' polkit.log() lines go to its log, where a
# test counts the checks it was asked for.
setpriv --pdeathsig KILL /usr/lib/polkit-1/polkitd >"$dir/polkitd.log" 2>&1 &
pids+=($!)
setpriv --pdeathsig KILL /usr/libexec/udisks2/udisksd >"$dir/udisksd.log" 2>&1 &
pids+=($!)

# The loop device is recorded once udev has seen an event for it.
object=/org/freedesktop/UDisks2/Manager property=org.freedesktop.UDisks2.Manager\ string:Version
if [ "$loopdev" != none ]; then
  udevadm trigger --action=change "/sys/class/block/$loopname" || fail "udev cannot see $loopdev"
  udevadm settle --timeout=30 2>/dev/null
  object=/org/freedesktop/UDisks2/block_devices/$loopname property=org.freedesktop.UDisks2.Block\ string:Device
fi
for _ in $(seq 200); do
  # shellcheck disable=SC2086 # the property is two words on purpose
  if dbus-send --system --print-reply --dest=org.freedesktop.UDisks2 "$object" \
    org.freedesktop.DBus.Properties.Get string:$property >/dev/null 2>&1 &&
    dbus-send --system --print-reply --dest=org.freedesktop.PolicyKit1 /org/freedesktop/PolicyKit1/Authority \
      org.freedesktop.DBus.Properties.Get string:org.freedesktop.PolicyKit1.Authority string:BackendName \
      >/dev/null 2>&1; then
    echo ready
    while kill -0 "$parent" 2>/dev/null; do sleep 0.2; done
    stop
    exit 0
  fi
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || { wait "$pid"; fail "daemon $pid ended (status $?): $(tail -q -n 3 "$dir"/*.log | tr "\n" " ")"; }
  done
  sleep 0.1
done
fail "udisks2 does not show $loopdev: $(tail -n 3 "$dir/udisksd.log" | tr '\n' ' ')"
