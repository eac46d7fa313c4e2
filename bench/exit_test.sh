#!/usr/bin/env bash
# Runs a benchmark program quickly several times: every run must end with status 0 and leave no
# file behind in its temporary folder.
#   exit_test.sh <program> <runs> [benchmark arguments...]
set -uo pipefail
program=$1
runs=$2
shift 2
failed=0
for ((i = 1; i <= runs; i++)); do
  tmp=$(mktemp -d)
  TMPDIR=$tmp "$program" "$@" >/dev/null 2>"$tmp.err"
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "run $i: exit status $status" >&2
    tail -5 "$tmp.err" >&2
    failed=1
  fi
  left=$(find "$tmp" -mindepth 1 | head -3)
  if [ -n "$left" ]; then
    echo "run $i: left behind: $left" >&2
    failed=1
  fi
  rm -rf "$tmp" "$tmp.err"
done
exit "$failed"
