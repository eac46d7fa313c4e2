#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
#   ./scripts/test.sh             all tests
#   ./scripts/test.sh -L store    one module (arguments go to ctest)
# The Windows tests (label "windows") are cross-built with mingw-w64 into build/windows and run
# under wine with a prefix of their own in build/windows/wineprefix; they include the Windows
# programs driven under wine from Linux.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# The Windows programs link a static gRPC stack built once into a cache outside the checkout
# (about 25 minutes the first time on two cores; later runs reuse it).
WINDOWS_DEPS=$(./scripts/windows-deps.sh)
./scripts/build.sh -DORVEL_WINDOWS_TESTS=ON -DORVEL_WINDOWS_DEPS="$WINDOWS_DEPS"
cd build
ctest --output-on-failure --timeout 600 -j"${JOBS:-$(nproc)}" "$@"
