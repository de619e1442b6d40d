#!/usr/bin/env bash
# Runs test programs whole (every case in one process, as a developer does),
# with $TMPDIR a fresh folder and $VEXA_ROOT unset, and checks that each passes
# and that together they leave nothing behind:
#  - the fresh temporary folder is empty afterwards (no machine root, socket or
#    file of a test is left, nor recreated by a late log line);
#  - the machine's default root /var/opt/vexalis was not touched. For that the
#    programs run in a mount namespace of their own with an empty tmpfs over
#    /var/opt: whatever a program writes below the default root lands there,
#    and the tmpfs must still be empty afterwards. Without the rights for a
#    namespace (not root, or no unshare) that part is skipped and said so.
# Usage: no_leftovers.sh <test program>...
set -u

if [[ "${1:-}" != --inside ]]; then
  if [[ $(id -u) == 0 && -d /var/opt ]] && command -v unshare >/dev/null &&
     unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private "$0" --inside --private-default-root "$@"
  fi
  exec "$0" --inside "$@"
fi
shift
private=0
if [[ "${1:-}" == --private-default-root ]]; then
  private=1
  shift
  mount -t tmpfs -o mode=0755 vexa-default-root-check /var/opt || exit 1
else
  echo "note: cannot give /var/opt a private view here; the default root is not checked"
fi

fresh=$(mktemp -d) || exit 1
trap 'rm -rf "$fresh"' EXIT
status=0
for program in "$@"; do
  if ! env -u VEXA_ROOT TMPDIR="$fresh" "$program" --gtest_brief=1 >"$fresh.log" 2>&1; then
    echo "FAILED when run whole: $program"
    tail -n 40 "$fresh.log"
    status=1
  fi
  rm -f "$fresh.log"
  left=$(find "$fresh" -mindepth 1 -maxdepth 3 | head -n 20)
  if [[ -n "$left" ]]; then
    echo "left behind in \$TMPDIR by $program:"
    echo "$left"
    status=1
    rm -rf "${fresh:?}"/*
  fi
  if ((private)); then
    touched=$(find /var/opt -mindepth 1 | head -n 20)
    if [[ -n "$touched" ]]; then
      echo "wrote below the default root: $program"
      echo "$touched"
      status=1
      rm -rf /var/opt/*
    fi
  fi
done
exit $status
