#!/usr/bin/env bash
# Checks bench/desktop_memory.sh as scripts/bench.sh uses it: a run prints one figure line and ends
# with status 0; a run stopped by SIGTERM while the window loads, and a run without the programs,
# end with a failure. Every run ends within its limit, leaves no process of its session running
# and no file in its temporary folder.
#   desktop_memory_test.sh <build dir>
set -uo pipefail
build_dir=$1
script="$(dirname "$0")/desktop_memory.sh"
if ! command -v Xvfb >/dev/null; then
  echo "Xvfb is not installed: skipped"
  exit 77
fi

failed=0
problem() {
  echo "FAIL ($case_name): $*" >&2
  failed=1
}

# Runs the script in a session of its own: run <name> <build dir> <stop after seconds or "">.
# Sets status, out, err.
run() {
  case_name=$1
  local dir=$2 stop_after=$3
  tmp=$(mktemp -d)
  setsid env TMPDIR="$tmp" "$script" "$dir" >"$tmp.out" 2>"$tmp.err" &
  local pid=$!
  if [ -n "$stop_after" ]; then
    # Stops it once the window's program runs, at most `stop_after` seconds in.
    for ((i = 0; i < stop_after * 10; i++)); do
      pgrep -s "$pid" -x orvel-vpn >/dev/null && break
      sleep 0.1
    done
    sleep 1
    kill -TERM "$pid" 2>/dev/null
  fi
  # The script bounds its own waits (at most about 200 s); this bounds the test.
  for ((i = 0; i < 3000; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    problem "still running after 300 s"
    pkill -KILL -s "$pid"
  fi
  wait "$pid"
  status=$?
  out=$(cat "$tmp.out")
  err=$(cat "$tmp.err")
  # Processes end a moment after their parent has waited for them.
  for ((i = 0; i < 50; i++)); do
    pgrep -s "$pid" >/dev/null || break
    sleep 0.1
  done
  local left
  left=$(pgrep -a -s "$pid")
  if [ -n "$left" ]; then
    problem "left running: $left"
    pkill -KILL -s "$pid"
  fi
  left=$(find "$tmp" -mindepth 1 -maxdepth 1)
  [ -z "$left" ] || problem "left behind: $left"
  rm -rf "$tmp" "$tmp.out" "$tmp.err"
}

run "measure" "$build_dir" ""
[ "$status" -eq 0 ] || problem "exit status $status: $err"
[ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || problem "standard output is not one line: $out"
[[ "$out" =~ ^desktop_pss_mb\ [0-9]+\.[0-9]$ ]] || problem "not a figure line: $out"
# Per process on standard error: the program and at least its web process.
grep -q '^[0-9]* orvel-vpn [0-9]* kB$' <<<"$err" || problem "no line for orvel-vpn: $err"
grep -q '^[0-9]* WebKitWebProces [0-9]* kB$' <<<"$err" || problem "no line for the web process: $err"

run "stopped while loading" "$build_dir" 60
[ "$status" -ne 0 ] || problem "exit status 0 after SIGTERM"
[ -z "$out" ] || problem "printed a figure after SIGTERM: $out"

run "no programs" "$(mktemp -u)" ""
[ "$status" -eq 1 ] || problem "exit status $status"
grep -q "orvel-vpn is missing" <<<"$err" || problem "no message naming the program: $err"

exit "$failed"
