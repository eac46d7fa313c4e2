#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
#   ./scripts/test.sh             all tests
#   ./scripts/test.sh -L store    one module (arguments go to ctest; a label that is not
#                                 "windows" skips the Windows cross build)
# The Windows tests (label "windows") are cross-built with mingw-w64 into build/windows and run
# under wine with a prefix of their own in build/windows/wineprefix; they include the Windows
# programs driven under wine from Linux.
set -euo pipefail
cd "$(dirname "$0")/.."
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
  # (about 25 minutes the first time on two cores; later runs reuse it).
  WINDOWS_DEPS=$(./scripts/windows-deps.sh)
  ./scripts/build.sh -DORVEL_WINDOWS_TESTS=ON -DORVEL_WINDOWS_DEPS="$WINDOWS_DEPS"
else
  ./scripts/build.sh -DORVEL_WINDOWS_TESTS=OFF
fi
cd build
ctest --output-on-failure --timeout 600 -j"${JOBS:-$(nproc)}" "$@"
