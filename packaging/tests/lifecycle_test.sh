#!/usr/bin/env bash
# The product package through dpkg itself: install on a fresh machine, what
# the service's user then writes (content, plug-ins, a link leading out of
# the machine root), an upgrade, a remove, a purge and an install again. A
# purge leaves nothing of the machine root, follows no link, and the next
# install starts with only what the package ships.
#
# It runs in a private mount namespace over copies of /etc and dpkg's
# database, with /var/opt and the unit folder on temporary folders, so the
# machine's own packages, users and files are never touched. Needs root
# (exit 77, a skip, otherwise).
# Usage: lifecycle_test.sh <build folder>
set -euo pipefail
if [[ $(id -u) -ne 0 ]] || ! unshare -m true 2>/dev/null || ! command -v dpkg >/dev/null; then
  echo "lifecycle test: needs root, dpkg and a private mount namespace; skipped"
  exit 77
fi
if [[ ${1:-} != --inside ]]; then
  build=$(cd "$1" && pwd)
  (cd "$build" && cpack -G DEB --config CPackConfig.cmake >/dev/null)
  exec unshare -m --propagation private bash "${BASH_SOURCE[0]}" --inside "$build"
fi
build=$2
deb=$(ls "$build"/packages/vexalis_*.deb)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cp -a /etc "$work/etc"
mount --bind "$work/etc" /etc
cp -a /var/lib/dpkg "$work/dpkg"
mount --bind "$work/dpkg" /var/lib/dpkg
mkdir -p "$work/opt" "$work/units"
mount --bind "$work/opt" /var/opt
cp -a /lib/systemd/system/. "$work/units/"
mount --bind "$work/units" /lib/systemd/system
dpkg -s vexalis >/dev/null 2>&1 && dpkg --purge --force-all vexalis >/dev/null 2>&1

root=/var/opt/vexalis
program="$root/Program Files/Corvane/Telemetry"
run_dpkg() { dpkg "$@" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; return 1; }; }
as_service() { setpriv --reuid="$(id -u vexalis)" --regid="$(id -g vexalis)" --clear-groups "$@"; }

# The same package one version up, for the upgrade.
version=$(dpkg-deb -f "$deb" Version)
mkdir "$work/next"
dpkg-deb -R "$deb" "$work/next/tree"
sed -i "s/^Version: .*/Version: $version+1/" "$work/next/tree/DEBIAN/control"
dpkg-deb -b "$work/next/tree" "$work/next/vexalis_next.deb" >/dev/null

run_dpkg -i "$deb" || fail "install on a fresh machine"
[[ $(stat -c %U "$program/extensions") == vexalis ]] || fail "the service's user does not own extensions"

# What a running service leaves: restored content, a backup, a plug-in an
# update placed, its state; and what a compromised one would plant: links
# leading to a root-owned folder elsewhere.
outside="$work/outside"
mkdir -p "$outside/keep"
echo keep >"$outside/keep/file"
as_service sh -c "
  echo restored >'$program/Content/restored.lua' &&
  echo backup >'$program/ContentBackup/backup.lua' &&
  echo plugin >'$program/extensions/placed.so' &&
  mkdir -p '$program/extensions/sub' && ln -s '$outside/keep' '$program/extensions/sub/out' &&
  ln -s '$outside/keep' '$program/Content/out' &&
  mkdir -p '$root/ProgramData/Corvane/Telemetry' && echo db >'$root/ProgramData/Corvane/Telemetry/x.db'" ||
  fail "the service's user cannot write where it runs"

run_dpkg -i "$work/next/vexalis_next.deb" || fail "upgrade"
[[ -f $program/extensions/placed.so && -f $root/ProgramData/Corvane/Telemetry/x.db ]] ||
  fail "the upgrade lost what the service wrote"

run_dpkg -r vexalis || fail "remove"
[[ -f $root/ProgramData/Corvane/Telemetry/x.db ]] || fail "a remove deleted the machine's state"
[[ ! -e $program/vexaservice ]] || fail "a remove left the programs"

run_dpkg -P vexalis || fail "purge"
if [[ -e $root ]]; then
  fail "a purge left: $(cd "$root" && find . -mindepth 1 | head -20 | tr '\n' ' ')"
fi
[[ $(cat "$outside/keep/file" 2>/dev/null) == keep ]] || fail "a purge followed a link out of the machine root"

run_dpkg -i "$deb" || fail "install again after a purge"
for name in "$program/extensions/placed.so" "$program/Content/restored.lua" \
            "$program/ContentBackup/backup.lua" "$root/ProgramData/Corvane/Telemetry/x.db"; do
  [[ ! -e $name ]] || fail "the install after a purge found ${name#"$root"/} of the last one"
done
[[ -x $program/vexaservice && $(stat -c %U "$program/Content") == vexalis ]] ||
  fail "the install after a purge is not complete"
run_dpkg -P vexalis || fail "the last purge"

if ((failures > 0)); then
  echo "lifecycle test: $failures failures" >&2
  exit 1
fi
echo "lifecycle test: install, upgrade, remove, purge and install again leave only what they should"
