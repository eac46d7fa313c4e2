#!/usr/bin/env bash
# The soak run: the real service with the stand-in engine and proxy through CYCLES connections
# (default 1000), each with full-tunnel switches and network changes in a random order. The seed is
# printed; SEED=n repeats a run. At the end it prints the service's open descriptors, threads and
# private memory before and after, and the child processes left. Not part of test.sh.
#   ./scripts/soak.sh [CYCLES]
set -euo pipefail
cd "$(dirname "$0")/.."
CYCLES=${1:-1000}
SEED=${SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
BUILD_DIR=${BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  flock /tmp/orvel-build.lock ./scripts/build.sh
fi
flock /tmp/orvel-build.lock ninja -C "$BUILD_DIR" orvel-service orvel_routing_standin \
  orvel_bypass_standin soak_driver
driver=("$BUILD_DIR/tests/soak_driver" "$BUILD_DIR/bin/orvel-service" "$BUILD_DIR/standins" \
  "$CYCLES" "$SEED")
# As root, in a network namespace of its own: the service's connection resets and the network
# changes stay inside it.
if [ "$(id -u)" = 0 ]; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' soak "${driver[@]}"
fi
exec "${driver[@]}"
