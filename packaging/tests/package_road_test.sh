#!/usr/bin/env bash
# The product as shipped: builds the Debian packages, extracts the product,
# stand-in and developer-tool packages (the sample content ships with the
# latter) with dpkg -x into a temporary folder, checks the unit with
# systemd-analyze, then moves the build folder away and runs the extracted
# product on a fresh machine root: provisioning against the installed
# stand-ins, the agent stand-in, "vexaservice /Start", a collection task through
# the agent, delivery and acknowledgement of every batch, "vexaservice /Stop".
# The build folder is put back on every exit; a run killed before that leaves
# it as <build>.away, which the next run puts back first.
# Usage: package_road_test.sh <build folder>
set -euo pipefail
build=${1%/}
away="$build.away"
if [[ ! -e $build && -d $away ]]; then mv "$away" "$build"; fi
build=$(cd "$build" && pwd)
away="$build.away"
work=$(mktemp -d)
agent_pid=
service_pid=
cleanup() {
  set +e
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null
  [[ -n $agent_pid ]] && kill "$agent_pid" 2>/dev/null
  [[ -x ${program:-} ]] && "$program/vexarefresh" /Stop >/dev/null 2>&1
  wait 2>/dev/null
  if [[ ! -e $build && -d $away ]]; then mv "$away" "$build"; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB --config CPackConfig.cmake >/dev/null)
tree="$work/tree"
for package in vexalis vexalis-standins vexalis-devtools; do
  deb=$(ls "$build/packages/${package}_"*.deb)
  dpkg-deb -f "$deb" Package | grep -qx "$package" || fail "$deb is not $package"
  dpkg -x "$deb" "$tree"
done
# What the product package lists: nothing of the stand-ins, the demo or the
# developer tools.
names=$(dpkg-deb -c "$build/packages/vexalis_"*.deb | sed 's|.*/\([^/]\{1,\}\)$|\1|')
for name in vexa-agent hlxmgmtextn.so zebserver.so cvnlpc.so cvncryptc.so wevtapi.so vexaevt \
            vexasign vexalogctl vexatrace vexalpc vexawmi vexajournal_demo; do
  if grep -qxF -- "$name" <<<"$names"; then fail "the product package lists $name"; fi
done
if grep -q '\.lua$' <<<"$names"; then fail "the product package lists sample content"; fi

# The unit: systemd-analyze verifies it against the extracted tree (with the
# system's own units beside it for its default dependencies) and scores it.
verify="$work/verify"
cp -a "$tree" "$verify"
cp -an /lib/systemd/system/. "$verify/lib/systemd/system/"
systemd-analyze verify --root="$verify" vexaservice.service || fail "systemd-analyze verify"
systemd-analyze security --offline=yes --root="$verify" vexaservice.service | tail -n 1
systemd-analyze security --offline=yes --threshold=20 --root="$verify" vexaservice.service \
  >/dev/null || fail "the unit's exposure is above 2.0"

# The extracted product runs without the build.
export VEXA_ROOT="$tree/var/opt/vexalis"
program="$VEXA_ROOT/Program Files/Corvane/Telemetry"
agent="$VEXA_ROOT/Program Files/Halbrook/Keystane/vexa-agent"
mv "$build" "$away"

"$program/vexaprovision" || fail "provisioning against the installed stand-ins"
"$program/vexareg" query 'HKLM\SOFTWARE\Halbrook\WKN\Shared Components\Framework' KV_LPC_RUNTIME |
  grep -qF "$VEXA_ROOT/Program Files/Halbrook/Keystane/lpc" || fail "KV_LPC_RUNTIME is not the installed runtime"
zebclass='HKLM\Software\Classes\CLSID\{50CCECAC-7286-4CA0-9AD0-E309A2318482}'
"$program/vexareg" query "$zebclass\InprocServer32" |
  grep -qF "$VEXA_ROOT/Program Files/Halbrook/Keystane/zebserver.so" || fail "the COM server is not the installed one"
# As in the demo's delivery run: without the framework COM server the
# updaters a collection task starts first fail to bind at once instead of
# waiting for an agent updater that has nothing to do.
"$program/vexareg" delete "$zebclass" >/dev/null
backup="$VEXA_ROOT/ProgramData/Corvane/Telemetry/contentbackup"
mkdir -p "$backup"
cp "$program/ContentBackup/"*.lua "$backup/"

# A content restore writes into the program folder: one byte of a content
# file flipped, the next run refuses it and puts back the backup's copy.
tampered="$program/Content/contentinfo.lua"
at=$(($(stat -c %s "$tampered") - 16))
byte=$(od -An -tu1 -j "$at" -N 1 "$tampered" | tr -d ' ')
printf "\\x$(printf %02x $((byte ^ 0x01)))" | dd of="$tampered" bs=1 seek="$at" conv=notrunc status=none
cmp -s "$tampered" "$backup/contentinfo.lua" && fail "the content file was not changed"
(cd / && "$program/vexaservice" /RunDLL=vexarules.so,CollectTelemetryData) >"$work/restore.log" 2>&1 ||
  fail "the collection run that restores the content"
cmp -s "$tampered" "$backup/contentinfo.lua" || fail "the content was not restored from its backup"

"$agent" serve 2>"$work/agent.log" &
agent_pid=$!
for _ in $(seq 1 200); do [[ -S "$VEXA_ROOT/run/agent/agent.sock" ]] && break; sleep 0.05; done
[[ -S "$VEXA_ROOT/run/agent/agent.sock" ]] || fail "the agent did not listen"
(cd / && exec "$program/vexaservice" /Start) >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 400); do
  "$agent" status 2>/dev/null | grep -q 'endpoints:.* update' && break
  sleep 0.05
done
"$agent" status | grep -q 'endpoints:.* update' || fail "the service did not bind to the agent"
"$agent" policy optIn=true ServerOptIn=true >/dev/null
task='{E3351F27-82DF-4273-A4A9-3A422D6F691D}'
timeout 90 "$agent" run-task "$task" --wait || fail "the collection task"
ids=$("$agent" outbox | awk '{ sub("correlationId=", "", $3); print $3 }')
[[ -n $ids ]] || fail "the collection task delivered no batch"
for id in $ids; do "$agent" ack "$id" >/dev/null || fail "ack $id"; done
db=$(find "$VEXA_ROOT/ProgramData" -name TelemetryClientDB.db -print -quit)
for _ in $(seq 1 100); do
  [[ $(sqlite3 "file:$db?mode=ro" "SELECT COUNT(*) FROM UploadbacklogData;") -eq 0 ]] && break
  sleep 0.05
done
[[ $(sqlite3 "file:$db?mode=ro" "SELECT COUNT(*) FROM UploadbacklogData;") -eq 0 ]] ||
  fail "acknowledged batches are left in the backlog"

# A product update: the service copies the installed updater with its modules
# into Temp/ and starts it; it binds the installed COM server and LPC runtime,
# and the agent's updater answers success.
"$program/vexaprovision" >/dev/null || fail "registering the COM server again"
workcfg="$(dirname "$db")/Config.xml"
perl -0pi -e 's|<updatetask [^>]*/>|<updatetask LaunchFromTemp="1" checktimeout="2000" completetimeout="5000" repeatDays="7" threadPriority="-1"/>|s;
              s|<contentupdate [^>]*/>|<contentupdate checktimeout="2000" completetimeout="5000"/>|s' "$workcfg"
"$agent" update-scenario VEXAPROD1000 success >/dev/null
"$agent" update-scenario VEXACONT1000 no-updates >/dev/null
prodkey='HKLM\SOFTWARE\Corvane\Telemetry'
for value in szLastUpdChkTime dwLastUpdateStatus bEnableProductAutoUpdate; do
  "$program/vexareg" delete "$prodkey" "$value" >/dev/null 2>&1 || true
done
timeout 120 "$agent" run-task "$task" --wait >/dev/null || fail "the collection task with its updates"
"$program/vexareg" query "$prodkey" dwLastUpdateStatus | grep -qE 'REG_DWORD +0x0$' ||
  fail "the product update did not record success"
compgen -G "$VEXA_ROOT/Temp/TEL*" >/dev/null && fail "the updater's folder was left in Temp/"

(cd / && "$program/vexaservice" /Stop) || fail "vexaservice /Stop"
wait "$service_pid" || fail "vexaservice /Start exited with $?"
service_pid=
"$agent" shutdown >/dev/null
wait "$agent_pid" || true
agent_pid=
echo "package road test: content restored, $(wc -w <<<"$ids") batches delivered and acknowledged, a product update recorded, by the installed product"
