#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
#   ./scripts/test.sh             all tests
#   ./scripts/test.sh -L store    one module (arguments go to ctest)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
cd build
ctest --output-on-failure --timeout 600 -j"${JOBS:-$(nproc)}" "$@"
