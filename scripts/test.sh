#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
#   ./scripts/test.sh             all tests
#   ./scripts/test.sh -L store    one module (arguments go to ctest)
# The Windows tests (label "windows") are cross-built with mingw-w64 into build/windows and run
# under wine with a prefix of their own in build/windows/wineprefix.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh -DORVEL_WINDOWS_TESTS=ON
cd build
ctest --output-on-failure --timeout 600 -j"${JOBS:-$(nproc)}" "$@"
