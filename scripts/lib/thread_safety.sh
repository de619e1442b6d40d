#!/usr/bin/env bash
# Usage: scripts/lib/thread_safety.sh <build dir>
# Checks the lock annotations (platform/thread_annotations.h) with clang's
# thread-safety analysis: runs clang++ -fsyntax-only -Wthread-safety -Werror
# over every C++ source of the product, the stand-ins and the tools listed in
# <build dir>/compile_commands.json, in parallel. Tests, test fixtures and
# benchmarks are left out: some of them touch shared state unlocked on purpose
# (to show a race, or while only one thread runs). Run it after a build, as
# generated headers must exist. Prints each finding; exits 1 when there is one.
set -euo pipefail

dir=$(cd "${1:?usage: thread_safety.sh <build dir>}" && pwd)
db="$dir/compile_commands.json"
[[ -f $db ]] || { echo "thread_safety: no $db (configure the build first)" >&2; exit 2; }
CLANGXX=${CLANGXX:-$(command -v clang++ || command -v clang++-14 || true)}
[[ -n $CLANGXX ]] || { echo "thread_safety: clang++ is not installed" >&2; exit 2; }
PYTHON=${PYTHON:-$(command -v python3 || command -v python3.11 || true)}
[[ -n $PYTHON ]] || { echo "thread_safety: python3 is not installed" >&2; exit 2; }
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# One NUL-separated record per source: its folder, then the clang command.
# The gcc command keeps its defines, include paths, forced includes and
# language level; its warning, optimisation, debug and output options go.
list=$(mktemp)
trap 'rm -f "$list"' EXIT
"$PYTHON" - "$db" "$src" "$CLANGXX" >"$list" <<'EOF'
import json, shlex, sys
db, src, clang = sys.argv[1], sys.argv[2], sys.argv[3]
keep_prefixes = ("-D", "-U", "-I", "-std=", "-f")
dropped_f = ("-fno-gnu-unique", "-fsanitize", "-fno-sanitize", "-fprofile", "-fcoverage", "-fvisibility")
for entry in json.load(open(db)):
    path = entry["file"]
    if not path.startswith(src + "/") or not path.endswith(".cpp"):
        continue
    rel = path[len(src) + 1:]
    top = rel.split("/")[0]
    if top not in ("src", "standins", "tools"):
        continue
    parts = rel.split("/")
    if "tests" in parts or rel.startswith("src/testing/"):
        continue
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = [clang]
    i = 1
    while i < len(args):
        a = args[i]
        if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
            i += 2
            continue
        if a in ("-include", "-isystem", "-iquote"):
            out += [a, args[i + 1]]
            i += 2
            continue
        if a.startswith(keep_prefixes) and not a.startswith(dropped_f):
            out.append(a)
        i += 1
    out += ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror", path]
    sys.stdout.write(entry["directory"] + "\0" + shlex.join(out) + "\0")
EOF

count=$(tr -cd '\0' <"$list" | wc -c)
echo "thread_safety: checking $((count / 2)) sources with $CLANGXX"
# Each job prints clang's findings; xargs exits non-zero when one failed.
if xargs -0 -n 2 -P "$jobs" sh -c 'cd "$1" && eval "$2"' sh <"$list"; then
  echo "thread_safety: no finding"
else
  echo "thread_safety: the lock annotations do not hold (see above)" >&2
  exit 1
fi
