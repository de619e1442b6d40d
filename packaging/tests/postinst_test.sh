#!/usr/bin/env bash
# The product package's maintainer script on a real installed tree: installs
# the product component, runs "postinst configure" as root and checks who
# owns what; then, as the service's user, tries what a compromised service
# would try before the next upgrade (swap the program folder's parents for a
# chain that leads elsewhere, plant a link where the script makes a folder)
# and runs "postinst configure" again: nothing outside the machine root may
# change owner.
#
# It runs in a private mount namespace: /var/opt is a temporary folder, and
# /etc/passwd and /etc/group are copies that hold a "vexalis" user, so the
# machine's own files and users are never touched. Needs root (exit 77, a
# skip, otherwise).
# Usage: postinst_test.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [[ $(id -u) -ne 0 ]] || ! unshare -m true 2>/dev/null; then
  echo "postinst test: needs root and a private mount namespace; skipped"
  exit 77
fi
if [[ ${1:-} != --inside ]]; then
  build=$(cd "$1" && pwd)
  exec unshare -m --propagation private bash "${BASH_SOURCE[0]}" --inside "$build"
fi
build=$2
postinst="$here/../debian/postinst"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A user id and group id that the machine does not use.
uid=4242
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
cp /etc/passwd "$work/passwd"
cp /etc/group "$work/group"
echo "vexalis:x:$uid:$uid:Vexalis telemetry service:/var/opt/vexalis:/usr/sbin/nologin" >>"$work/passwd"
echo "vexalis:x:$uid:" >>"$work/group"
mount --bind "$work/passwd" /etc/passwd
mount --bind "$work/group" /etc/group
mkdir -p "$work/opt"
mount --bind "$work/opt" /var/opt

root=/var/opt/vexalis
program="$root/Program Files/Corvane/Telemetry"
cmake --install "$build" --component product --prefix "$work/install" >/dev/null
cp -a "$work/install/var/opt/vexalis" /var/opt/
as_service() { setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"; }
owner_mode() { stat -c '%U %a' "$1"; }

sh "$postinst" configure || fail "postinst configure on a fresh install"

# Who owns what: the machine root and the program folder's parents are
# root's; the service's user owns the folders it writes.
while IFS='|' read -r path expected; do
  actual=$(owner_mode "$path" 2>/dev/null || echo missing)
  [[ $actual == "$expected" ]] || fail "${path#"$root"}: $actual, not $expected"
done <<EOF
$root|root 755
$root/Program Files|root 755
$root/Program Files/Corvane|root 755
$program|root 755
$program/Content|vexalis 755
$program/ContentBackup|vexalis 755
$program/extensions|vexalis 755
$program/extensions/vexahostinfoextn.so|vexalis 755
$root/ProgramData|vexalis 755
$root/Temp|vexalis 755
$root/registry|vexalis 700
$root/run|vexalis 700
$root/eventlog|vexalis 700
EOF

# The service's user runs the product where it writes.
as_service sh -c "echo x > '$root/Temp/probe' && mkdir '$root/registry/probe' '$root/run/probe'" ||
  fail "the service's user cannot write its folders"

# A compromised service prepares the next upgrade: the program folder's
# parents replaced by its own chain leading to a root-owned folder elsewhere
# that happens to hold a "Content" folder. A configure that follows it hands
# that folder to the service's user.
victim="$work/victim"
mkdir -p "$victim/Content" "$victim/ContentBackup" "$victim/extensions"
touch "$victim/Content/file"
as_service sh -c "
  cd '$root' && mv 'Program Files' moved && mkdir -p 'Program Files/Corvane' &&
  ln -s '$victim' 'Program Files/Corvane/Telemetry'" 2>/dev/null || true
sh "$postinst" configure >/dev/null 2>&1 || true
[[ $(stat -c %U "$victim/Content/file") == root ]] ||
  fail "a configure after the service's user swapped the program folder chowned $victim/Content"
[[ -d $program/Content && ! -L "$root/Program Files" ]] ||
  fail "the service's user could replace the program folder's parents"

# A link where the script makes a folder (left by an older layout, in which
# the service's user owned the machine root): the configure refuses it and
# changes nothing behind it.
rm -rf "$root/run"
mkdir -p "$work/elsewhere"
ln -s "$work/elsewhere" "$root/run"
if sh "$postinst" configure >"$work/out" 2>&1; then
  fail "postinst configure accepted a link at $root/run"
fi
grep -q "run" "$work/out" || fail "the refusal does not name the link: $(cat "$work/out")"
[[ $(stat -c '%U %a' "$work/elsewhere") == "root 755" ]] ||
  fail "the folder behind the link changed: $(stat -c '%U %a' "$work/elsewhere")"

# An administrator who placed the machine root on another disk through a link
# keeps it: the link is root's own and is followed.
rm "$root/run"
mv "$root" /var/opt/disk
ln -s /var/opt/disk "$root"
sh "$postinst" configure || fail "postinst configure refused a machine root placed through a link"
[[ $(owner_mode /var/opt/disk/run) == "vexalis 700" ]] ||
  fail "the linked machine root was not configured: $(owner_mode /var/opt/disk/run)"

if ((failures > 0)); then
  echo "postinst test: $failures failures" >&2
  exit 1
fi
echo "postinst test: the machine root and program folder stay root's; the service's user owns what it writes; links and swapped folders are refused"
