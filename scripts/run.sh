#!/usr/bin/env bash
# Installs what is missing, builds, and runs Orvel VPN from the build tree:
# the service in the foreground and, when a display is available, the desktop window.
#   ./scripts/run.sh            the real product (needs OrvelRouting and OrvelBypass, see below)
#   ./scripts/run.sh --demo     DEMO: the test stand-ins take the place of the routing engine and
#                               the bypass proxy, to show the interface; no traffic is tunnelled
# The data directory is $ORVEL_DATA_DIR, or ~/.local/share/OrvelVPN-dev (writable without root).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

demo=0
for arg in "$@"; do
  case "$arg" in
    --demo) demo=1 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "run: unknown option $arg" >&2; exit 2 ;;
  esac
done

./scripts/setup.sh
./scripts/build.sh

export ORVEL_DATA_DIR=${ORVEL_DATA_DIR:-$HOME/.local/share/OrvelVPN-dev}
mkdir -p "$ORVEL_DATA_DIR"
workdir="$ORVEL_DATA_DIR/run"
mkdir -p "$workdir/bin"

# The service looks for the outside programs in its own folder (build/bin) and, in this foreground
# mode only, in bin/ under its working folder; never on PATH.
find_program() {
  local name=$1
  for candidate in "$root/build/bin/$name" "$workdir/bin/$name"; do
    if [ -x "$candidate" ] && [ ! -L "$candidate" ]; then echo "$candidate"; return 0; fi
  done
  return 1
}

rm -f "$workdir/bin/OrvelRouting" "$workdir/bin/OrvelBypass"  # demo links of an earlier run
missing=()
for name in OrvelRouting OrvelBypass; do
  find_program "$name" >/dev/null || missing+=("$name")
done

if ((demo)); then
  ninja -C build orvel_routing_standin orvel_bypass_standin >/dev/null
  for name in OrvelRouting OrvelBypass; do
    ln -sf "$root/build/standins/$name" "$workdir/bin/$name"
  done
  cat <<'EOT'
################################################################################
#  DEMO MODE: the routing engine and the bypass proxy are the TEST STAND-INS.  #
#  The interface works, but NO traffic is tunnelled and nothing is bypassed.   #
################################################################################
EOT
elif ((${#missing[@]})); then
  cat >&2 <<EOT
################################################################################
  run: ${missing[*]} not found.
  Orvel VPN needs the sing-box routing engine installed as "OrvelRouting" and
  the ByeDPI bypass proxy installed as "OrvelBypass". Put them (executable) in
    $root/build/bin/              (next to orvel-service), or
    $workdir/bin/
  (the service does not look on PATH).
  Connecting will fail until they are there. To look at the interface without
  them, run:  ./scripts/run.sh --demo
################################################################################
EOT
fi
if [ "$(id -u)" -ne 0 ] && ((! demo)); then
  echo "run: note: the routing engine needs root (or CAP_NET_ADMIN) to create its TUN adapter." >&2
fi

cd "$workdir"
"$root/build/bin/orvel-service" run &
service_pid=$!
stop_service() {
  if kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
}
trap stop_service EXIT INT TERM

for _ in $(seq 50); do
  [ -f "$ORVEL_DATA_DIR/service.json" ] && break
  sleep 0.1
done
echo "run: service running (pid $service_pid), data in $ORVEL_DATA_DIR; it announces its port in"
echo "     $ORVEL_DATA_DIR/service.json: $(cat "$ORVEL_DATA_DIR/service.json" 2>/dev/null)"

if [ -x "$root/build/bin/orvel-vpn" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run: starting the desktop window; quit it from the tray menu to stop everything."
  "$root/build/bin/orvel-vpn" || true
else
  echo "run: no display (or no desktop program): drive the service from another terminal with"
  echo "     orvelctl, for example:"
  echo "       export ORVEL_DATA_DIR=$ORVEL_DATA_DIR"
  echo "       $root/build/bin/orvelctl connect      (then: status, turbo on, logs -f, disconnect;"
  echo "                                             orvelctl --help lists every command)"
  echo "run: press Ctrl+C to stop the service."
  wait "$service_pid"
fi
