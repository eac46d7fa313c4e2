#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test Orvel VPN.
# Idempotent; prints nothing when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian packages (build tools, libraries, test tools).
PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  libfmt-dev libspdlog-dev nlohmann-json3-dev zlib1g-dev libsodium-dev libssl-dev
  libcurl4-openssl-dev libzip-dev libsystemd-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev  # orvelctl's command line (header-only; also used by the Windows cross build)
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libxtst-dev
  xvfb xauth
  iproute2 jq procps p7zip-full dbus-daemon
  iptables  # the simulated DPI box of the bypass tests (string match in a namespace)
  nodejs chromium
  mingw-w64 wine wine64 libz-mingw-w64-dev googletest
  nsis  # the Windows installer (packaging/windows)
  # scripts/windows-deps.sh: Debian's source packages, unpacked and built for Windows
  dpkg-dev python3 perl unicode-data
  # the Debian package (packaging/linux/build-deb.sh) and its tests; systemd for systemd-analyze,
  # which scores the service unit's exposure
  lintian file systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Fetch the package lists when they are missing or a first install attempt fails on them.
  if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial)" ]; then
    $SUDO apt-get update -qq
  fi
  if ! $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null; then
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
  fi
fi

# --- front end ---
# Node.js 20.19 or newer with its own npm (the machine's nodejs package; Debian's separate npm
# package conflicts with it). Dependencies come from frontend/package-lock.json; the page is
# rebuilt into frontend/dist/ when a source is newer than the last build.
if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number);process.exit(a>20||(a===20&&b>=19)?0:1)' 2>/dev/null; then
  echo "setup: the front end needs Node.js >= 20.19 (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi
if [ ! -f frontend/node_modules/.package-lock.json ] ||
   [ frontend/package-lock.json -nt frontend/node_modules/.package-lock.json ]; then
  (cd frontend && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
if [ ! -f frontend/dist/index.html ] ||
   [ -n "$(find frontend/src frontend/public frontend/index.html frontend/vite.config.ts \
             frontend/svelte.config.js frontend/package-lock.json \
             -newer frontend/dist/index.html -print -quit)" ]; then
  (cd frontend && npm run --silent build >/dev/null)
fi
