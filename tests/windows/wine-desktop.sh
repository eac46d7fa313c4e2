#!/usr/bin/env bash
# Runs a Windows program under wine with a taskbar and its notification area:
#   wine-desktop.sh PREFIX PROGRAM.exe [ARGS...]
# wine draws its virtual desktop (with the taskbar) on a virtual X display of its own (Xvfb) for
# this one run; without a display wine has no taskbar, and Shell_NotifyIconW finds no notification
# area. PREFIX is a wine prefix kept for these runs (one program at a time: a lock), set up once to
# use the virtual desktop. The wine server and the display end with the program. The exit code is
# the program's.
set -euo pipefail
prefix=$1
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
wine_exec=$root/scripts/wine-exec.sh
mkdir -p "$(dirname "$prefix")"

# One run at a time in this prefix: its desktop belongs to the display of the run. The lock's
# descriptor is closed for every command that may start the wine server, which outlives them.
exec 8>"$prefix.desktop.lock"
flock 8
export WINEPREFIX=$prefix
if [ ! -f "$prefix/.orvel-desktop" ]; then
  "$wine_exec" --prefix "$prefix" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f \
    >/dev/null 8>&-
  "$wine_exec" --prefix "$prefix" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default \
    /d 1024x768 /f >/dev/null 8>&-
  wineserver -k 8>&- 2>/dev/null || true
  wineserver -w 8>&- 2>/dev/null || true
  touch "$prefix/.orvel-desktop"
fi

xdir=$(mktemp -d)
Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$xdir/display" 2>"$xdir/log" 8>&- &
xvfb=$!
cleanup() {
  wineserver -k 8>&- 2>/dev/null || true
  wineserver -w 8>&- 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$xdir"
}
trap cleanup EXIT
# Xvfb writes the number of the display it took once it accepts clients.
for _ in $(seq 100); do
  if grep -q . "$xdir/display" 2>/dev/null; then break; fi
  if ! kill -0 "$xvfb" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! grep -q . "$xdir/display" 2>/dev/null; then
  echo "wine-desktop: Xvfb did not start: $(cat "$xdir/log")" >&2
  exit 1
fi
# A wine server left from an earlier run would keep that run's desktop.
wineserver -k 8>&- 2>/dev/null || true
wineserver -w 8>&- 2>/dev/null || true
rc=0
ORVEL_WINE_DISPLAY=:$(head -n1 "$xdir/display") "$wine_exec" --prefix "$prefix" "$@" 8>&- || rc=$?
exit "$rc"
