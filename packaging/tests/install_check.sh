#!/usr/bin/env bash
# Installs each component of a build (cmake --install) under umask 002 and
# checks what a package would ship: every component holds its files and no
# other's, the product holds no test double, every ELF file's run paths are
# relative to its own folder and stay inside the install, and every file and
# folder has its explicit mode (0755 programs, modules and folders, 0644 data).
# Usage: install_check.sh <build folder>
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

program="var/opt/vexalis/Program Files/Corvane/Telemetry"
agent="var/opt/vexalis/Program Files/Halbrook/Keystane"
declare -A expected=(
  [product]="lib/systemd/system/vexaservice.service
$program/vexaservice
$program/vexarefresh
$program/vexareg
$program/vexaprovision
$program/vexaplatform.so
$program/vexacabinet.so
$program/vexaxml.so
$program/vexawmi.so
$program/vexajournal.so
$program/vexashared.so
$program/vexashared.so.sig
$program/cjson.so
$program/vexarules.so
$program/vexasender.so
$program/vexatextscanpy.so
$program/extensions/vexatextscanextn.so
$program/extensions/vexahostinfoextn.so
$program/extensions/vexaeventlogextn.so
$program/PyLib3.11.zip
$program/Config.xml
$program/telemetrypubkey.bin"
  [standins]="$program/hlxmgmtextn.so
$program/cvncryptc.so
$program/vexaevt
$program/system/wevtapi.so
$agent/vexa-agent
$agent/zebserver.so
$agent/lpc/cvnlpc.so"
  [devtools]="$program/vexasign
$program/vexalogctl
$program/vexatrace
$program/vexalpc
$program/vexawmi
$program/vexajournal_demo
$program/vexashared.so.debug
$program/Content/main.lua
$program/ContentBackup/main.lua"
)

for component in product standins devtools; do
  prefix="$work/$component"
  mkdir -p "$prefix"
  (umask 002 && cmake --install "$build" --component "$component" --prefix "$prefix" >/dev/null)
  actual=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
  while IFS= read -r file; do
    grep -qxF "$file" <<<"$actual" || fail "$component: $file is missing"
  done <<<"${expected[$component]}"
  # Every file is one the component names (content files aside).
  while IFS= read -r file; do
    case "$file" in "$program"/Content/*.lua | "$program"/ContentBackup/*.lua)
      [[ $component == devtools ]] && continue ;;
    esac
    grep -qxF "$file" <<<"${expected[$component]}" || fail "$component: unexpected file $file"
  done <<<"$actual"

  while IFS= read -r -d '' path; do
    mode=$(stat -c %a "$path")
    shown="$component: ${path#"$prefix"/}"
    if [[ -d $path ]]; then
      [[ $path == "$prefix" || $mode == 755 ]] || fail "$shown: folder mode $mode, not 755"
      continue
    fi
    # Split-off debug information is ELF but data (0644), never run or loaded.
    if [[ $path != *.debug && $(head -c 4 "$path") == $'\x7fELF' ]]; then
      [[ $mode == 755 ]] || fail "$shown: mode $mode, not 755"
      if [[ $component == product ]] && nm -C "$path" 2>/dev/null | grep -i -E 'ScriptedAgent|ForTesting' >/dev/null; then
        fail "$shown holds a test double or test switch"
      fi
      runpath=$(readelf -d "$path" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
      IFS=: read -r -a entries <<<"$runpath"
      for entry in "${entries[@]}"; do
        if [[ $entry != '$ORIGIN'* ]]; then
          fail "$shown: run path $entry is not relative to its folder"
          continue
        fi
        resolved=$(realpath -m "$(dirname "$path")${entry#'$ORIGIN'}")
        [[ $resolved == "$prefix"/* ]] || fail "$shown: run path $entry leaves the install"
      done
    else
      [[ $mode == 644 ]] || fail "$shown: mode $mode, not 644"
    fi
  done < <(find "$prefix" -print0)
done

if ((failures > 0)); then
  echo "install check: $failures failures" >&2
  exit 1
fi
echo "install check: every component's files, run paths and modes are as shipped"
