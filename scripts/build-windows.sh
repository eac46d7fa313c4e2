#!/usr/bin/env bash
# Cross-builds the Windows programs with Debian's mingw-w64 into build/windows/:
#   build/windows/bin/orvel-service.exe, build/windows/bin/orvel-vpn.exe, build/windows/bin/orvelctl.exe
#   build/windows/standins/OrvelRouting.exe, OrvelBypass.exe   (test stand-ins, never shipped)
# and the Windows tests (run them with: ctest --test-dir build/windows). Builds the dependency stack
# first when the cache lacks it (scripts/windows-deps.sh, once; README.md gives its time). Extra
# arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
DEPS=$(./scripts/windows-deps.sh)
BUILD_DIR=${BUILD_DIR:-build}/windows
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ $# -gt 0 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -C cmake/cross/windows.cmake \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DORVEL_WINDOWS_DEPS="$DEPS" "$@" >/dev/null
fi
ninja -C "$BUILD_DIR" -j"${JOBS:-$(nproc)}"
for exe in "$BUILD_DIR"/bin/*.exe; do
  printf '%-40s %6d KiB\n' "$exe" $(( $(stat -c %s "$exe") / 1024 ))
done
