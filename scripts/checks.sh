# The install tests' checks, sourced after $work is set. check NAME COMMAND... runs the command,
# counts it and shows the end of its output when it fails; checks_done NAME prints the counts
# and fails when any check failed.
passed=0 failed=0
check() {
  local name=$1; shift
  if "$@" >"$work/out" 2>&1; then
    passed=$((passed + 1)); echo "ok: $name"
  else
    failed=$((failed + 1)); echo "FAILED: $name"; sed 's/^/  /' "$work/out" | tail -20
  fi
}
checks_done() {
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
