# Quiet steps for the scripts: each step prints one line, its whole output
# goes to a log file under build/logs/, and only a failing step shows the
# tail of its log. Sourced by bootstrap, test, demo and fuzz.
#
#   STEP_PREFIX   the name printed before each line (the script's name)
#   STEP_LOG      the log file the steps append to

STEP_TAIL_LINES=${STEP_TAIL_LINES:-40}

# step_log_start <log file>: starts an empty log and makes it the current one.
step_log_start() {
  STEP_LOG=$1
  mkdir -p "$(dirname "$STEP_LOG")"
  : >"$STEP_LOG"
}

# step <message> <command...>: prints the message, runs the command with its
# output in the log; on failure prints the log's tail and returns the status.
step() {
  local message=$1; shift
  echo "$STEP_PREFIX: $message"
  printf '\n=== %s: %s\n=== %s\n' "$STEP_PREFIX" "$message" "$*" >>"$STEP_LOG"
  local status=0
  "$@" >>"$STEP_LOG" 2>&1 </dev/null || status=$?
  if [[ $status -ne 0 ]]; then
    step_show_tail "$message"
  fi
  return "$status"
}

# step_show_tail <what failed>: the end of the current log, on stderr.
step_show_tail() {
  {
    echo "$STEP_PREFIX: error: $1 failed; the last $STEP_TAIL_LINES lines of $STEP_LOG:"
    tail -n "$STEP_TAIL_LINES" "$STEP_LOG" | sed 's/^/    /'
  } >&2
}

# The number of build steps ninja has to run in <build dir> for <targets...>.
ninja_step_count() {
  local dir=$1; shift
  ninja -C "$dir" -n "$@" 2>/dev/null | grep -c '^\[' || true
}

# build_tree <build dir> <what> <targets...|all> -- <cmake configure arguments...>
# Configures (when the folder is new or the arguments changed) and builds,
# printing one line for each.
build_tree() {
  local dir=$1 what=$2; shift 2
  local targets=()
  while [[ $# -gt 0 && $1 != -- ]]; do targets+=("$1"); shift; done
  [[ $# -gt 0 ]] && shift
  local configure=("$@")
  # A folder configured earlier with another generator cannot switch to Ninja.
  if [[ -f "$dir/CMakeCache.txt" ]] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  step "configuring $what in ${dir#"$ROOT"/}/" cmake -S "$ROOT" -B "$dir" -G Ninja "${configure[@]}" || return
  local ninja_targets=()
  [[ ${#targets[@]} -gt 0 && ${targets[0]} != all ]] && ninja_targets=("${targets[@]}")
  local count
  count=$(ninja_step_count "$dir" "${ninja_targets[@]}")
  if [[ $count -eq 0 ]]; then
    echo "$STEP_PREFIX: $what in ${dir#"$ROOT"/}/ is up to date"
    return 0
  fi
  local started=$SECONDS
  local build=(cmake --build "$dir" --parallel "$JOBS")
  [[ ${#ninja_targets[@]} -gt 0 ]] && build+=(--target "${ninja_targets[@]}")
  step "building $what: $count steps with $JOBS jobs (log: ${STEP_LOG#"$ROOT"/})" "${build[@]}" || return
  echo "$STEP_PREFIX: built $what in $((SECONDS - started)) s"
}
