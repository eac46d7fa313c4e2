#!/usr/bin/env bash
# Installs what is missing, builds, and runs Orvel VPN.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
echo "run: the programs are built in build/bin/; the service program is not part of this build yet."
