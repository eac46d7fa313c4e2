#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
#   ./scripts/test.sh             all tests
#   ./scripts/test.sh -L store    one module (arguments go to ctest; a label that is not
#                                 "windows" skips the Windows cross build)
# The Windows tests (label "windows") are cross-built with mingw-w64 into build/windows and run
# under wine with a prefix of their own in build/windows/wineprefix; they include the Windows
# programs driven under wine from Linux.
# At the end (pass or fail) it prints each phase's wall time on standard error: setup, the Windows
# dependency stack, the build, the tests (the cross build and the Windows tests are among the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
phase_started=$started
phase=setup
phase_times=()
next_phase() {
  local now
  now=$(date +%s)
  phase_times+=("$phase $((now - phase_started)) s")
  phase=$1
  phase_started=$now
}
report_times() {
  next_phase end
  local list
  list=$(printf '%s, ' "${phase_times[@]}")
  echo "test.sh: ${list%, }; total $(($(date +%s) - started)) s" >&2
}
trap report_times EXIT
./scripts/setup.sh
# A label selection (-L REGEX) that cannot take the label "windows" runs no Windows test, so it
# skips the Windows dependency stack and the cross build.
windows=1
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  label=""
  case "${args[i]}" in
    -L | --label-regex) label="${args[i + 1]:-}" ;;
    --label-regex=*) label="${args[i]#--label-regex=}" ;;
    -L?*) label="${args[i]#-L}" ;;
    *) continue ;;
  esac
  if ! [[ windows =~ $label ]]; then windows=0; fi
done
if [ "$windows" = 1 ]; then
  # The Windows programs link a static gRPC stack built once into a cache outside the checkout
  # (see README.md for how long the first build takes; later runs reuse it at once).
  next_phase windows-deps
  WINDOWS_DEPS=$(./scripts/windows-deps.sh)
  next_phase build
  ./scripts/build.sh -DORVEL_WINDOWS_TESTS=ON -DORVEL_WINDOWS_DEPS="$WINDOWS_DEPS"
else
  next_phase build
  ./scripts/build.sh -DORVEL_WINDOWS_TESTS=OFF
fi
next_phase tests
cd build
ctest --output-on-failure --timeout 600 -j"${JOBS:-$(nproc)}" "$@"
