#!/usr/bin/env bash
# Usage: scripts/lib/check_product.sh <product build dir>
# Checks that a product build (VEXA_TEST_HOOKS=OFF) carries no test hook:
# no ELF file in <dir>/bin exports a fault or time switch, a scripted peer or
# a journal test hook, vexaservice does not know the VEXA_TEST_HOOKS
# environment switches, and the platform library neither exports the fault
# seam nor reads its VEXA_FAIL_NTH / VEXA_FAULT_REPORT switches. Prints each
# finding; exits 1 when there is one.
set -euo pipefail

dir=${1:?usage: check_product.sh <product build dir>}
bin="$dir/bin"
[[ -d $bin ]] || { echo "check_product: no folder $bin" >&2; exit 2; }

# Names that only test hooks carry (matched in demangled names).
pattern='ForTesting|ScriptedAgent|TestClock|g_[A-Za-z]*HookForTesting|SysCall'
found=0
checked=0
while IFS= read -r -d '' file; do
  [[ $(head -c 4 "$file" | od -An -c | tr -d ' ') == 177ELF ]] || continue
  checked=$((checked + 1))
  if hits=$(nm -D --defined-only -C "$file" 2>/dev/null | grep -E "$pattern"); then
    echo "check_product: ${file#"$dir"/} exports test hooks:"
    echo "$hits" | sed 's/^/    /'
    found=1
  fi
done < <(find "$bin" -type f -print0)

if [[ ! -f $bin/vexaservice ]]; then
  echo "check_product: $bin/vexaservice is missing" >&2
  exit 2
fi
# grep reads all of strings' output (no -q), so that pipefail sees no SIGPIPE.
if switches=$(strings "$bin/vexaservice" | grep -E 'VEXA_(TEST_HOOKS|STOP_WAIT_MS|UPDATE_WAIT_MS)'); then
  echo "check_product: vexaservice reads test-hook environment variables:"
  echo "$switches" | sort -u | sed 's/^/    /'
  found=1
fi

# The fault seam's start-up switches live in the platform library.
for lib in "$bin"/vexaplatform.so; do
  [[ -f $lib ]] || continue
  if switches=$(strings "$lib" | grep -E 'VEXA_(FAIL_NTH|FAULT_REPORT)'); then
    echo "check_product: ${lib#"$dir"/} reads fault-injection environment variables:"
    echo "$switches" | sort -u | sed 's/^/    /'
    found=1
  fi
done

if [[ $found -ne 0 ]]; then
  exit 1
fi
echo "check_product: $checked ELF files in ${bin#"$(dirname "$dir")"/} export no test hook; vexaservice has no VEXA_TEST_HOOKS switch"
