#!/usr/bin/env bash
# The Ansible role run for real: a play over three hosts reached through an
# sshd of this test's own (loopback, a throwaway key) and two local ones, each
# host with its own home and image drives. It checks that a check run leaves
# every image as it was, that the real run erases every listed image, brings
# every report and one summary to the controller, and fails exactly the hosts
# whose drives could not be erased (a read-only image, a missing drive list),
# with their reason.
#
# usage: ansible_role_test.sh NULLVANE_CLI ANSIBLE_DIR
# Exit 77 (skipped) where ansible-playbook or sshd is not installed.
set -euo pipefail
cli=$1
ansible_dir=$2

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

playbook=$(command -v ansible-playbook) || skip "ansible-playbook is not installed (Debian's ansible-core)"
sshd=""
for candidate in /usr/sbin/sshd /sbin/sshd; do
  [ -x "$candidate" ] && sshd=$candidate && break
done
[ -n "$sshd" ] || skip "sshd is not installed (Debian's openssh-server)"
mkfs_fat=""
for candidate in /usr/sbin/mkfs.fat /sbin/mkfs.fat; do
  [ -x "$candidate" ] && mkfs_fat=$candidate && break
done
[ -n "$mkfs_fat" ] || skip "mkfs.fat is not installed (Debian's dosfstools)"
command -v mcopy >/dev/null || skip "mcopy is not installed (Debian's mtools)"
# sshd running as root insists on its privilege-separation folder /run/sshd,
# which only the ssh service makes. The test's sshd gets one in a mount
# namespace of its own (a private tmpfs over /run), so nothing of the host's
# /run is created or changed; the namespace lets go of the other tests' FUSE
# volumes it was copied with (let_go_of_copied_mounts.sh).
run_sshd=("$sshd")
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
  command -v unshare >/dev/null || skip "/run/sshd is missing and unshare is not installed"
  let_go="$(dirname "$0")/../../support/let_go_of_copied_mounts.sh"
  run_sshd=(unshare --mount --propagation private sh -c 'sh "$0" && mount -t tmpfs -o mode=0755 nullvane-fleet /run && mkdir -m 0755 /run/sshd && exec "$@"' "$let_go" "$sshd")
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/nullvane-fleet.XXXXXX")
sshd_pid=""
immutable=""
cleanup() {
  if [ -n "$sshd_pid" ]; then
    kill -- "-$sshd_pid" 2>/dev/null
    wait "$sshd_pid" 2>/dev/null
  fi
  [ -n "$immutable" ] && chattr -i "$immutable" 2>/dev/null
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

me=$(id -un)
# sshd runs every command through the user's login shell.
login_shell=$(getent passwd "$me" | cut -d: -f7)
case "$login_shell" in
  */nologin|*/false|"") skip "$me has no login shell ($login_shell), so sshd cannot run commands as $me" ;;
esac
ssh-keygen -q -t ed25519 -N '' -C nullvane-fleet-test -f "$work/client_key"
ssh-keygen -q -t ed25519 -N '' -C nullvane-fleet-host -f "$work/host_key"
cp "$work/client_key.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"

# A port the kernel says is free; should another program take it first, sshd
# fails at once and the next one is tried.
start_sshd() {
  local port
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$work/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AllowUsers $me
Subsystem sftp /usr/lib/openssh/sftp-server
LogLevel ERROR
EOF
  # In a process group of its own, so that its sessions end with it.
  setsid "${run_sshd[@]}" -D -e -f "$work/sshd_config" 2>>"$work/sshd.log" &
  sshd_pid=$!
  local tries=0
  while [ $tries -lt 200 ]; do
    if ! kill -0 "$sshd_pid" 2>/dev/null; then
      sshd_pid=""
      return 1
    fi
    if ssh -p "$port" -i "$work/client_key" -o BatchMode=yes -o StrictHostKeyChecking=no \
         -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "$me@127.0.0.1" true 2>/dev/null; then
      ssh_port=$port
      return 0
    fi
    tries=$((tries + 1))
    sleep 0.1
  done
  kill -- "-$sshd_pid" 2>/dev/null
  wait "$sshd_pid" 2>/dev/null
  sshd_pid=""
  return 1
}
ssh_port=""
for attempt in 1 2 3; do
  start_sshd && break
done
[ -n "$ssh_port" ] || { cat "$work/sshd.log" >&2; fail "the test's sshd did not start"; }

# An image holding an old file with a marker the wipe must remove.
make_image() {
  local image=$1 marker=$2
  truncate -s 16M "$image"
  "$mkfs_fat" -F 16 -n OLD "$image" >/dev/null
  printf '%s\n' "$marker" >"$work/marker.txt"
  MTOOLS_SKIP_CHECK=1 mcopy -i "$image" "$work/marker.txt" ::/secret.txt
}
contains_marker() { grep -qa "$2" "$1"; }

hosts=(alpha beta delta gamma epsilon zeta)
declare -A images=(
  [alpha]="a1.img a2.img"
  [beta]="b1.img"
  [delta]="d1.img"
  [gamma]="g1.img"
  [epsilon]=""
  [zeta]="z1.img"
)
for host in "${hosts[@]}"; do
  mkdir -p "$work/$host/home" "$work/$host/config" "$work/$host/data" "$work/$host/cache" "$work/$host/tmp"
  for image in ${images[$host]}; do
    make_image "$work/$host/$image" "OLD-SECRET-$host-$image"
  done
done
# delta's image cannot be written: immutable for root, read-only for others.
if [ "$(id -u)" -eq 0 ] && chattr +i "$work/delta/d1.img" 2>/dev/null; then
  immutable="$work/delta/d1.img"
else
  chmod 0444 "$work/delta/d1.img"
fi

host_entry() {
  local host=$1 connection=$2 list=$3
  echo "    $host:"
  if [ "$connection" = ssh ]; then
    cat <<EOF
      ansible_connection: ssh
      ansible_host: 127.0.0.1
      ansible_port: $ssh_port
      ansible_user: $me
      ansible_ssh_private_key_file: $work/client_key
      ansible_ssh_common_args: "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
EOF
  else
    echo "      ansible_connection: local"
  fi
  cat <<EOF
      ansible_python_interpreter: /usr/bin/python3
      ansible_remote_tmp: $work/$host/tmp
      nullvane_wipe_install: false
      nullvane_wipe_cli: $cli
      nullvane_wipe_fs: FAT
      nullvane_wipe_environment:
        HOME: $work/$host/home
        XDG_CONFIG_HOME: $work/$host/config
        XDG_DATA_HOME: $work/$host/data
        XDG_CACHE_HOME: $work/$host/cache
EOF
  if [ "$list" != none ]; then
    echo "      nullvane_wipe_drives:"
    [ -z "$list" ] && echo "        []"
    for image in $list; do
      echo "        - $work/$host/$image"
    done
  fi
}
{
  echo "all:"
  echo "  hosts:"
  host_entry alpha ssh "${images[alpha]}"
  host_entry beta ssh "${images[beta]}"
  host_entry delta ssh "${images[delta]}"
  host_entry gamma local "${images[gamma]}"
  host_entry epsilon local ""
  host_entry zeta local none   # no drive list at all
} >"$work/inventory.yml"

export ANSIBLE_HOME="$work/ansible-home"
export ANSIBLE_LOCAL_TEMP="$work/ansible-local"
export ANSIBLE_SSH_CONTROL_PATH_DIR="$work/ansible-cp"
# The controller's own tasks (delegated to localhost) use the default remote
# folder unless told; and no ssh master outlives the play to hold a session
# of the test's sshd open.
export ANSIBLE_REMOTE_TEMP="$work/ansible-remote"
export ANSIBLE_SSH_ARGS="-o ControlMaster=no -o ControlPersist=no"
export ANSIBLE_ROLES_PATH="$ansible_dir/roles"
export ANSIBLE_HOST_KEY_CHECKING=False
export ANSIBLE_RETRY_FILES_ENABLED=False
export ANSIBLE_NOCOLOR=1
export ANSIBLE_FORCE_COLOR=0
export ANSIBLE_STDOUT_CALLBACK=default
export ANSIBLE_LOAD_CALLBACK_PLUGINS=0
fetch="$work/reports"

all_images() {
  for host in "${hosts[@]}"; do
    for image in ${images[$host]}; do echo "$work/$host/$image"; done
  done
}
mapfile -t every_image < <(all_images)
sha256sum "${every_image[@]}" >"$work/before.sha"

echo "== check run"
set +e
"$playbook" -i "$work/inventory.yml" "$ansible_dir/wipe.yml" --check -e "nullvane_wipe_fetch_dir=$fetch" \
  >"$work/check.log" 2>&1
check_status=$?
set -e
cat "$work/check.log"
sha256sum --quiet -c "$work/before.sha" || fail "a check run changed an image"
[ ! -e "$fetch" ] || fail "a check run wrote reports"
for host in alpha beta delta gamma; do
  for image in ${images[$host]}; do
    grep -q "Would wipe $work/$host/$image " "$work/check.log" || fail "the check run does not list $host's $image"
  done
done
# Only the host without a drive list fails a check run.
[ "$check_status" -ne 0 ] || fail "a check run with a host lacking its drive list succeeded"
grep -Eq 'zeta +: ok=[0-9]+ +changed=0 +unreachable=0 +failed=1' "$work/check.log" || fail "zeta did not fail the check run"
grep -q 'nullvane_wipe_drives must be set for zeta' "$work/check.log" || fail "zeta's failure does not say why"

echo "== real run"
set +e
"$playbook" -i "$work/inventory.yml" "$ansible_dir/wipe.yml" -e "nullvane_wipe_fetch_dir=$fetch" \
  >"$work/run.log" 2>&1
run_status=$?
set -e
cat "$work/run.log"
[ "$run_status" -ne 0 ] || fail "the play succeeded although delta's image is read-only"
for host in alpha beta gamma epsilon; do
  grep -Eq "^$host +: ok=[0-9]+ .* failed=0 " "$work/run.log" || fail "$host failed the play"
done
for host in delta zeta; do
  grep -Eq "^$host +: ok=[0-9]+ .* failed=1 " "$work/run.log" || fail "$host did not fail the play"
done
grep -q "was not erased on delta" "$work/run.log" || fail "delta's failure does not say what was not erased"

for host in alpha beta gamma; do
  index=0
  for image in ${images[$host]}; do
    path="$work/$host/$image"
    ! contains_marker "$path" "OLD-SECRET-$host-$image" || fail "$path still holds its old data"
    report="$fetch/$host/drive-$index.json"
    [ -s "$report" ] || fail "no report of $path reached the controller"
    /usr/bin/python3 - "$report" "$path" <<'EOF' || fail "the report of $path is wrong"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["result"] == "erased", r["result"]
assert r["drive"]["source"] == sys.argv[2], r["drive"]["source"]
EOF
    index=$((index + 1))
  done
done
contains_marker "$work/delta/d1.img" "OLD-SECRET-delta-d1.img" || fail "delta's read-only image was changed"
contains_marker "$work/zeta/z1.img" "OLD-SECRET-zeta-z1.img" || fail "zeta's image was wiped without a drive list"

[ -s "$fetch/summary.json" ] && [ -s "$fetch/summary.txt" ] || fail "no summary on the controller"
/usr/bin/python3 - "$fetch/summary.json" "$work" <<'EOF' || fail "the summary is wrong"
import json, sys
s = json.load(open(sys.argv[1]))
work = sys.argv[2]
assert s["hosts"] == 6, s["hosts"]
assert s["erased"] == 4, s["erased"]
bad = {(r["host"], r["drive"]): r for r in s["not_erased"]}
assert set(bad) == {("delta", work + "/delta/d1.img"), ("zeta", None)}, bad
assert bad[("delta", work + "/delta/d1.img")]["result"] == "failed"
assert bad[("delta", work + "/delta/d1.img")]["reason"], "no reason for delta"
assert bad[("zeta", None)]["result"] == "not run"
EOF
grep -q '4 of 5 drives on 6 hosts erased.' "$fetch/summary.txt" || fail "the summary's total line is wrong"
# The images the role attached are detached again: each host's drive list
# shows none of them.
for host in alpha beta gamma; do
  listed=$(HOME="$work/$host/home" XDG_CONFIG_HOME="$work/$host/config" XDG_DATA_HOME="$work/$host/data" \
           XDG_CACHE_HOME="$work/$host/cache" "$cli" drives)
  ! grep -q "$work/$host/" <<<"$listed" || fail "$host's images are still attached"
done
echo "the play wiped, reported and failed as it should"
