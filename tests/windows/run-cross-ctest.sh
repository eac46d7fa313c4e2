#!/usr/bin/env bash
# Runs tests of the Windows cross build (CTest in <cross-dir>) and, when some fail, repeats what
# each failed case printed about its failure at the very end, after CTest's summary: a long run's
# log is often only kept in part (its start and its end), and the assertion text of a case that
# failed under wine is then the first thing lost.
#   run-cross-ctest.sh CTEST CROSS_DIR [ctest arguments...]
set -uo pipefail
ctest=$1
cross_dir=$2
shift 2

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$ctest" --test-dir "$cross_dir" --output-on-failure --no-tests=error "$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
if [[ $status -ne 0 ]]; then
  echo
  echo "==== what the failed cases said (repeated from above) ===="
  # gtest's own failure lines with the lines that follow them, and the cases' verdicts.
  grep -E -A6 '(: Failure$|^\[  FAILED  \]|\*\*\*Failed|\*\*\*Timeout|Exception:)' "$out" \
    | grep -v -E '^\[ +(RUN|OK) +\]' | tail -n 150
fi
exit "$status"
