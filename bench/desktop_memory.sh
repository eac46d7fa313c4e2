#!/usr/bin/env bash
# The desktop program's memory as a returning user has it: the window on the main screen, the
# background service running idle, a session bus. Starts everything on a display of its own
# (Xvfb), waits until the page has made its start-up calls, lets it settle, and prints the
# proportional set size (PSS) of orvel-vpn and every process below it (WebKit's web and network
# processes, and a sandbox's helpers where there is one):
#   desktop_pss_mb <MiB>            on standard output (one line)
#   <pid> <name> <PSS kB>           per process on standard error
#   bench/desktop_memory.sh [build dir]      (default: build)
# Environment: ORVEL_SETTLE_SECONDS (default 5), the pause between the page's last start-up call
# and the measurement.
# Every wait is bounded; every process it started is ended before it returns.
set -uo pipefail

build_dir=${1:-build}
settle=${ORVEL_SETTLE_SECONDS:-5}
vpn_bin="$build_dir/bin/orvel-vpn"
service_bin="$build_dir/bin/orvel-service"

fail() {
  echo "desktop_memory: $*" >&2
  exit 1
}

for bin in "$vpn_bin" "$service_bin"; do
  [ -x "$bin" ] || fail "$bin is missing (build first)"
done
command -v Xvfb >/dev/null || fail "Xvfb is not installed (apt-get install xvfb)"

root=$(mktemp -d "${TMPDIR:-/tmp}/orvel-desktop-memory-XXXXXX") || fail "no temporary folder"
xvfb_pid=""
bus_pid=""
service_pid=""
vpn_pid=""
# The program's descendants, as last seen, with their names ("pid:name"): ended too if they
# outlive the program.
descendants=()

# Ends one process: SIGTERM, up to `wait` seconds, then SIGKILL.
stop_pid() {
  local pid=$1 wait=$2
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  local i
  for ((i = 0; i < wait * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

cleanup() {
  trap - EXIT INT TERM
  stop_pid "$vpn_pid" 15
  # The web processes end with their program; one that does not is ended here, if the pid still
  # names it.
  local entry pid name
  for entry in "${descendants[@]}"; do
    pid=${entry%%:*}
    name=${entry#*:}
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ]; then
      kill -KILL "$pid" 2>/dev/null
    fi
  done
  stop_pid "$service_pid" 30
  stop_pid "$bus_pid" 5
  stop_pid "$xvfb_pid" 5
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  local i
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

mkdir -p "$root"/{data/config,home,runtime,x} && chmod 700 "$root/runtime"

# The display: Xvfb writes the number it took once it accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -br -nolisten tcp -noreset \
  3>"$root/x/display" 2>"$root/x/xvfb.log" </dev/null &
xvfb_pid=$!
wait_for 20 test -s "$root/x/display" || fail "Xvfb did not start: $(tail -3 "$root/x/xvfb.log")"
display=":$(head -1 "$root/x/display")"

# A session bus, as a desktop session has one (the single instance and the tray use it). It starts
# no services on demand: the portals and the accessibility bus that a session's bus would start
# are not the program's, and they would outlive this script.
bus_address="unix:path=$root/no-bus"
if command -v dbus-daemon >/dev/null; then
  cat >"$root/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$root/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$root/bus.conf" --nofork --nopidfile --nosyslog \
    </dev/null >/dev/null 2>&1 &
  bus_pid=$!
  wait_for 10 test -S "$root/bus" && bus_address="unix:path=$root/bus"
fi

# The service, idle, on the same data directory.
ORVEL_DATA_DIR="$root/data" NOTIFY_SOCKET="" "$service_bin" run \
  </dev/null >"$root/service.out" 2>&1 &
service_pid=$!
wait_for 20 test -s "$root/data/service.json" ||
  fail "the service did not publish service.json: $(tail -3 "$root/service.out")"

# The welcome has been seen: the store asks only whether the key's file exists. The log line
# checked below says whether the program saw it so.
: >"$root/data/config/has_seen_welcome.enc"

env -i PATH="$PATH" \
  DISPLAY="$display" \
  ORVEL_DATA_DIR="$root/data" \
  HOME="$root/home" \
  XDG_RUNTIME_DIR="$root/runtime" \
  XDG_DATA_HOME="$root/home/.local/share" \
  XDG_CACHE_HOME="$root/home/.cache" \
  XDG_CONFIG_HOME="$root/home/.config" \
  LANGUAGE=en_US LC_ALL=C.UTF-8 \
  NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
  DBUS_SESSION_BUS_ADDRESS="$bus_address" \
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$root/no-system-bus" \
  "$vpn_bin" </dev/null >"$root/vpn.out" 2>&1 &
vpn_pid=$!

ui_log="$root/data/logs/ui.log"
# The main screen's settings pane asks for the bypass domains as the last of the page's start-up
# calls.
page_loaded() {
  grep -q "GetCustomBypassDomains" "$ui_log" 2>/dev/null || ! kill -0 "$vpn_pid" 2>/dev/null
}
wait_for 90 page_loaded
kill -0 "$vpn_pid" 2>/dev/null || fail "orvel-vpn ended early: $(tail -5 "$root/vpn.out")"
page_loaded || fail "the page made no start-up calls within 90 s: $(tail -5 "$ui_log" 2>/dev/null)"
grep -q "HasSeenWelcome — true" "$ui_log" || fail "the page shows the welcome, not the main screen"
grep -q "Service not found" "$ui_log" && fail "orvel-vpn did not find the service"

sleep "$settle"

# orvel-vpn and everything below it, breadth first.
pids=("$vpn_pid")
for ((i = 0; i < ${#pids[@]}; i++)); do
  for child in $(cat /proc/"${pids[$i]}"/task/*/children 2>/dev/null); do
    pids+=("$child")
  done
done
total_kb=0
for pid in "${pids[@]}"; do
  name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
  [ "$pid" = "$vpn_pid" ] || descendants+=("$pid:$name")
  pss=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null)
  [ -n "$pss" ] || fail "cannot read /proc/$pid/smaps_rollup ($name)"
  printf '%s %s %s kB\n' "$pid" "$name" "$pss" >&2
  total_kb=$((total_kb + pss))
done
[ "${#pids[@]}" -ge 2 ] || fail "orvel-vpn has no web processes"
# A shared page counts in each process's PSS by the share of the processes that map it: other
# programs with WebKit's libraries (a second copy, a test under way) make the figure lower.
others=0
ours=" ${pids[*]} "
for maps in /proc/[0-9]*/maps; do
  pid=${maps#/proc/}
  pid=${pid%/maps}
  [[ "$ours" == *" $pid "* ]] && continue
  grep -q libwebkit2gtk "$maps" 2>/dev/null && others=$((others + 1))
done
if [ "$others" -gt 0 ]; then
  echo "desktop_memory: note: $others other processes map WebKit's libraries; the figure is" \
    "lower than with the program alone" >&2
fi
awk -v kb="$total_kb" 'BEGIN { printf "desktop_pss_mb %.1f\n", kb / 1024 }'
