#!/usr/bin/env bash
# Runs a Windows program under wine: wine-exec.sh [--prefix DIR] PROGRAM.exe [ARGS...]
# The wine prefix is DIR, else $ORVEL_WINEPREFIX, else "wineprefix" in the build directory that
# holds PROGRAM (the nearest folder above it with a CMakeCache.txt), else ./wineprefix. It is
# created on first use, once, even when several programs start at the same time. Wine's own diagnostics are off (WINEDEBUG=-all) and no
# display is used unless ORVEL_WINE_DISPLAY names one (tests/windows/wine-desktop.sh). The exit code
# is the program's.
set -euo pipefail
prefix=""
if [ "${1:-}" = "--prefix" ]; then
  prefix=$2
  shift 2
fi
if [ -z "$prefix" ]; then prefix=${ORVEL_WINEPREFIX:-}; fi
if [ -z "$prefix" ] && [ $# -gt 0 ]; then
  dir=$(cd "$(dirname "$1")" 2>/dev/null && pwd || true)
  while [ -n "$dir" ] && [ "$dir" != "/" ]; do
    if [ -f "$dir/CMakeCache.txt" ]; then
      prefix=$dir/wineprefix
      break
    fi
    dir=$(dirname "$dir")
  done
fi
export WINEPREFIX=${prefix:-$PWD/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
unset DISPLAY WAYLAND_DISPLAY
if [ -n "${ORVEL_WINE_DISPLAY:-}" ]; then export DISPLAY=$ORVEL_WINE_DISPLAY; fi
if ! command -v wine >/dev/null 2>&1; then
  echo "wine-exec: wine is not installed" >&2
  exit 127
fi
# True while a wine server runs for this prefix (its socket exists).
server_running() {
  local id
  id=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
  compgen -G "/tmp/.wine-$(id -u)/$id/socket" >/dev/null || compgen -G "/tmp/wine-*/$id/socket" >/dev/null
}

# Create the prefix once, and start the wine server with its system processes when none runs; the
# server stays up for a while after the last program ends, so that a series of short test runs pays
# the wine start-up once. The lock serialises concurrent first starts.
mkdir -p "$(dirname "$WINEPREFIX")"
if [ ! -f "$WINEPREFIX/.orvel-ready" ] || ! server_running; then
  exec 9>"$WINEPREFIX.lock"
  flock 9
  # The lock's descriptor is closed for wine's commands: the wine server they start outlives
  # them and would otherwise hold the lock for as long as it runs.
  if [ ! -f "$WINEPREFIX/.orvel-ready" ]; then
    wineboot -i </dev/null >/dev/null 2>&1 9>&- || true
    wineserver -w 9>&- || true
    touch "$WINEPREFIX/.orvel-ready"
  fi
  if ! server_running; then
    wineserver -p"${ORVEL_WINESERVER_LINGER:-120}" </dev/null >/dev/null 2>&1 9>&- || true
    wineboot </dev/null >/dev/null 2>&1 9>&- || true
  fi
  exec 9>&-
fi

# The program's output goes through files, not pipes: wine's system processes may outlive the
# program and would keep a pipe open. Console lines end with CR LF on Windows; the readers of this
# output (CTest, GoogleTest's test list) expect LF.
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
rc=0
wine "$@" >"$out" 2>"$err" || rc=$?
tr -d '\r' <"$out"
tr -d '\r' <"$err" >&2
# A program that crashed is ended by wine's debugger, which can leave the exit code at 0.
if [ "$rc" -eq 0 ] && grep -q '^wine: Unhandled' "$err"; then
  echo "wine-exec: the program crashed" >&2
  rc=1
fi
exit "$rc"
