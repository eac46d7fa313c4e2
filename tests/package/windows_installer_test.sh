#!/usr/bin/env bash
# The Windows installer under wine, as an administrator would use it, in a wine prefix of its own:
#   windows_installer_test.sh SETUP SETUP_WITH_ENGINES ENGINES_DIR WORK_DIR [STANDINS_DIR]
# SETUP is an installer built without the outside programs, SETUP_WITH_ENGINES one built with
# the files in ENGINES_DIR. Steps: silent install; silent upgrade over it (with the engines) that keeps the data
# folder; silent uninstall that keeps the data folder; silent install with /NOAUTOSTART; with the
# Windows stand-ins of the outside programs in STANDINS_DIR, a silent upgrade of a running,
# connected installation that ends with the desktop program relaunched and the tunnel connected
# again; upgrades over links planted in the data folder, which must be refused without touching
# what they point to; a purge over a planted link, which must keep the folder; a silent uninstall
# with /PURGE, which also removes the account's own %LOCALAPPDATA%\OrvelVPN.
# After each step the files, the service, the registry and the data folder are checked. Prints
# one line per check and ends non-zero when any check failed.
set -uo pipefail

if [ $# -ne 4 ] && [ $# -ne 5 ]; then
  echo "usage: $0 SETUP SETUP_WITH_ENGINES ENGINES_DIR WORK_DIR [STANDINS_DIR]" >&2
  exit 2
fi
setup=$(realpath "$1")
setup_engines=$(realpath "$2")
engines_dir=$(realpath "$3")
work=$4
standins_dir=${5:-}

export WINEPREFIX=$work/wineprefix
export WINEDEBUG=-all
# No Linux menu entries for the shortcuts (winemenubuilder), no Mono or Gecko download prompts.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

drive_c=$WINEPREFIX/drive_c
install_dir=$drive_c/"Program Files/Orvel VPN"
data_dir=$drive_c/ProgramData/OrvelVPN
# The desktop program logs per account, in the profile's local application data (wine names the
# profile after the Unix user).
user_data_dir=$drive_c/users/$(id -un)/AppData/Local/OrvelVPN
ui_log=$user_data_dir/logs/ui.log
shortcut=$drive_c/"ProgramData/Microsoft/Windows/Start Menu/Programs/Orvel VPN.lnk"
win_install_dir='C:\Program Files\Orvel VPN'
uninst_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvelVPN'
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
service_key='HKLM\System\CurrentControlSet\Services\OrvelVPN'
webview2_client='Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'

passed=0
failed=0
skipped=0
pass() { passed=$((passed + 1)); echo "PASS: $1"; }
fail() { failed=$((failed + 1)); echo "FAIL: $1"; }
skip() { skipped=$((skipped + 1)); echo "SKIP: $1"; }
# check DESCRIPTION COMMAND...: passes when the command succeeds.
check() {
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then pass "$what"; else fail "$what"; fi
}
# check_not DESCRIPTION COMMAND...: passes when the command fails.
check_not() {
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then fail "$what"; else pass "$what"; fi
}
# expect_eq DESCRIPTION ACTUAL EXPECTED
expect_eq() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: got [$2], want [$3]"; fi
}

xvfb=""
desktop=""
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  # The prefix stays for a look after a failure.
  if [ "${failed:-1}" -eq 0 ]; then rm -rf "$WINEPREFIX"; fi
}
trap cleanup EXIT

# The desktop program needs a display for its window (hidden with --minimized): a virtual X
# display of this test's own, for every wine program of the run.
start_display() {
  command -v Xvfb >/dev/null || return 1
  local fd_file
  fd_file=$(mktemp)
  Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$fd_file" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do
    grep -q . "$fd_file" 2>/dev/null && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
  done
  grep -q . "$fd_file" || return 1
  export DISPLAY=:$(head -n1 "$fd_file")
  rm -f "$fd_file"
}
# Starts the installed desktop program as the sign-in entry would; $desktop is its process.
start_desktop() {
  wine "$win_install_dir\\orvel-vpn.exe" --minimized >"$work/desktop.out" 2>&1 </dev/null &
  desktop=$!
  wait_for 30 file_has "$ui_log" "Startup"
}
# The installed desktop program's processes (wine shows each with its Windows command line).
installed_desktops() { pgrep -af 'Orvel VPN.orvel-vpn\.exe' || true; }
installed_desktop_gone() { [ -z "$(installed_desktops)" ]; }
installed_desktop_minimized() { installed_desktops | grep -qF 'orvel-vpn.exe --minimized'; }
ui_banners() { count_lines "$ui_log" "OrvelVPN UI v$VERSION starting"; }
desktop_ended() {
  [ -n "$desktop" ] || return 0
  local state
  state=$(ps -o stat= -p "$desktop" 2>/dev/null) || return 0
  [[ $state == Z* ]]
}

# Runs a Windows program; its output (without CR) on stdout, its exit code as the function's.
win() {
  local out rc=0
  out=$(mktemp)
  wine "$@" >"$out" 2>&1 </dev/null || rc=$?
  tr -d '\r' <"$out"
  rm -f "$out"
  return "$rc"
}
# reg_value KEY NAME: the value's data as `reg query` shows it (64-bit view); fails when missing.
# wine's reg now and then fails a query of a value that is there while the machine is loaded, so a
# failed query is asked twice more before the value counts as missing.
reg_value() {
  local out attempt
  for attempt in 1 2 3; do
    if out=$(win reg query "$1" /v "$2" /reg:64); then break; fi
    [ "$attempt" = 3 ] && return 1
    sleep 1
  done
  printf '%s\n' "$out" | awk -v name="$2" '
    { line = $0; sub(/^ +/, "", line) }
    index(line, name " ") == 1 {
      sub(/^[^ ]+ +REG_[A-Z_]+ +/, "", line)
      # REG_SZ data may be empty: then nothing follows the type.
      if (line ~ /^REG_[A-Z_]+$/) line = ""
      print line; found = 1; exit
    }
    END { exit found ? 0 : 1 }'
}
reg_key_exists() { win reg query "$1" /reg:64 >/dev/null; }
# Waits up to $2 seconds for a command to succeed.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.5
  done
}
# Waits until every program of the prefix has ended (an uninstaller runs a copy of itself from the
# temporary folder and returns at once).
wait_idle() { timeout "${1:-120}" wineserver -w; }
service_state() { win sc query OrvelVPN | awk '/STATE/ { print $4 }'; }
service_running() { [ "$(service_state)" = "RUNNING" ]; }
service_stopped() { [ "$(service_state)" = "STOPPED" ]; }
file_has() { [ -f "$1" ] && grep -qF -- "$2" "$1"; }
count_lines() { if [ -f "$1" ]; then grep -cF -- "$2" "$1"; else echo 0; fi; }
# The shortcut names the desktop program as its target (the link stores it as UTF-16 or ANSI text).
shortcut_targets_desktop() {
  [ -f "$shortcut" ] && python3 - "$shortcut" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read().lower()
name = "orvel vpn\\orvel-vpn.exe"
sys.exit(0 if name.encode("utf-16-le") in data or name.encode() in data else 1)
EOF
}

# Checks of an installed product; $1 says which step installed it.
check_installed() {
  local step=$1
  for exe in orvel-service.exe orvel-vpn.exe orvelctl.exe uninstall.exe; do
    check "$step: $exe in Program Files\\Orvel VPN" test -s "$install_dir/$exe"
  done

  # The service as the SCM has it. Wine's sc has no "qc" (real Windows: sc qc OrvelVPN); the
  # registration is then read from the SCM's own registry record of the service.
  local qc binary start account
  if qc=$(win sc qc OrvelVPN) && [[ $qc == *BINARY_PATH_NAME* ]]; then
    binary=$(printf '%s\n' "$qc" | sed -n 's/^ *BINARY_PATH_NAME *: //p')
    start=$(printf '%s\n' "$qc" | awk '/START_TYPE/ { print $3 }')
    account=$(printf '%s\n' "$qc" | sed -n 's/^ *SERVICE_START_NAME *: //p')
  else
    binary=$(reg_value "$service_key" ImagePath)
    start=$(reg_value "$service_key" Start)
    account=$(reg_value "$service_key" ObjectName)
    start=$((start))
  fi
  expect_eq "$step: service binary path (quoted)" "$binary" "\"$win_install_dir\\orvel-service.exe\""
  expect_eq "$step: service start type automatic (2)" "$start" 2
  expect_eq "$step: service account" "$account" LocalSystem
  expect_eq "$step: service type own process" "$(reg_value "$service_key" Type)" 0x10
  expect_eq "$step: service description" "$(reg_value "$service_key" Description)" \
    "Builds and runs the tunnel of Orvel VPN for the Orvel VPN desktop program."
  local qfailure
  if qfailure=$(win sc qfailure OrvelVPN) && [[ $qfailure == *RESET_PERIOD* ]]; then
    check "$step: recovery restarts the service" \
      grep -q 'RESTART -- Delay = 5000' <<<"$qfailure"
  elif reg_value "$service_key" FailureActions >/dev/null; then
    pass "$step: recovery actions recorded (FailureActions)"
  else
    skip "$step: recovery actions (wine's sc has no qfailure and its SCM keeps no failure actions)"
  fi
  # The installer starts the service; it comes up from Program Files and publishes its port.
  check "$step: service running" wait_for 30 service_running
  check "$step: service.json written by the service" wait_for 30 test -s "$data_dir/service.json"

  expect_eq "$step: DisplayName" "$(reg_value "$uninst_key" DisplayName)" "Orvel VPN"
  expect_eq "$step: DisplayVersion" "$(reg_value "$uninst_key" DisplayVersion)" "$VERSION"
  expect_eq "$step: Publisher" "$(reg_value "$uninst_key" Publisher)" "Orvel VPN"
  expect_eq "$step: InstallLocation" "$(reg_value "$uninst_key" InstallLocation)" "$win_install_dir"
  expect_eq "$step: DisplayIcon" "$(reg_value "$uninst_key" DisplayIcon)" \
    "$win_install_dir\\orvel-vpn.exe,0"
  expect_eq "$step: UninstallString" "$(reg_value "$uninst_key" UninstallString)" \
    "\"$win_install_dir\\uninstall.exe\""
  expect_eq "$step: QuietUninstallString" "$(reg_value "$uninst_key" QuietUninstallString)" \
    "\"$win_install_dir\\uninstall.exe\" /S"
  expect_eq "$step: NoModify" "$(reg_value "$uninst_key" NoModify)" 0x1
  expect_eq "$step: NoRepair" "$(reg_value "$uninst_key" NoRepair)" 0x1
  local size
  size=$(reg_value "$uninst_key" EstimatedSize)
  check "$step: EstimatedSize in KiB matches the programs ($size)" \
    test $((size)) -ge $(( $(stat -c %s "$install_dir/orvel-service.exe") / 1024 ))

  check "$step: Start-menu shortcut to orvel-vpn.exe" shortcut_targets_desktop
  for sub in config logs assets private; do
    check "$step: data folder $sub\\ is a folder" test -d "$data_dir/$sub" -a ! -L "$data_dir/$sub"
  done
  # Wine keeps no access-control lists (its icacls does nothing and its files carry no rights), so
  # what the rights are cannot be seen here; what the installer did, and in which order, can.
  local log=$data_dir/logs/install.log
  local owner_line rights_line
  owner_line=$(grep -n 'icacls.exe" "C:\\ProgramData\\OrvelVPN" /setowner \*S-1-5-32-544 /T /L /Q -> 0' "$log" | tail -n 1 | cut -d: -f1)
  rights_line=$(grep -n 'access rights: C:\\ProgramData\\OrvelVPN: ' "$log" | tail -n 1 | cut -d: -f1)
  check "$step: owner Administrators set on the data folder and all below it" test -n "$owner_line"
  check "$step: the owner is set before the rights" test "${owner_line:-0}" -lt "${rights_line:-0}"
  local folder sddl
  # folder | rights (SDDL) the installer sets
  for entry in \
    "OrvelVPN|D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;IU)" \
    "OrvelVPN\\config|D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)" \
    "OrvelVPN\\assets|D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)" \
    "OrvelVPN\\logs|D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;IU)" \
    "OrvelVPN\\private|D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"; do
    folder=${entry%%|*}
    sddl=${entry#*|}
    check "$step: rights of $folder set ($sddl)" grep -qF "access rights: C:\\ProgramData\\$folder: $sddl" "$log"
  done
}

VERSION=$(sed -n 's/^set(ORVEL_VERSION "\([0-9.]*\)")$/\1/p' "$(dirname "$0")/../../CMakeLists.txt")

have_display=0
if start_display; then have_display=1; fi

echo "== a wine prefix of its own: $WINEPREFIX"
wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
mkdir -p "$work"
wineboot -i >/dev/null 2>&1 </dev/null
wineserver -w

echo "== silent install (no engines in this build)"
rc=0
win "$setup" /S >/dev/null || rc=$?
expect_eq "install: exit code" "$rc" 0
check_installed install
check "install: no engines in this build" test ! -e "$install_dir/OrvelRouting.exe"
expect_eq "install: started at sign-in with --minimized" "$(reg_value "$run_key" OrvelVPN)" \
  "\"$win_install_dir\\orvel-vpn.exe\" --minimized"
check "install: install.log written" file_has "$data_dir/logs/install.log" "install Orvel VPN $VERSION"
check "install: WebView2 runtime reported missing (wine has none)" \
  file_has "$data_dir/logs/install.log" "WebView2 runtime: not installed"
check "install: the service started" \
  wait_for 30 file_has "$data_dir/logs/service-win.log" "OrvelVPN Windows Service v$VERSION starting"
# Wine keeps no access-control lists on files and its icacls does nothing, so the rights the
# installer sets on the data folder cannot be seen here (check_installed sees what it did).
skip "install: data folder access rights as Windows enforces them (wine keeps no file ACLs)"
check "install: the WebView2 page is named, not opened" \
  file_has "$data_dir/logs/install.log" "WebView2 runtime: not installed (https://"

if [ $have_display = 1 ]; then
  mkdir -p "$(dirname "$ui_log")"
  : >"$ui_log"
  check "install: the desktop program starts from Program Files" start_desktop
else
  skip "desktop program running during the upgrade (no Xvfb)"
fi

echo "== silent upgrade over it (with the engines), settings in the data folder"
printf '9.9.9.9' >"$data_dir/config/custom_dns.txt"
printf '["example.org"]' >"$data_dir/config/custom_bypass_domains.txt"
printf 'rules' >"$data_dir/assets/geosite-test.srs"
# The desktop log of earlier versions, shared by every account, in logs\.
printf 'old desktop log' >"$data_dir/logs/ui.log"
printf 'old rotated desktop log' >"$data_dir/logs/ui-2025-01-02T03-04-05.000.log.gz"
# A machine-wide client key of "0.0.0.0" counts as missing; the user's key names the runtime.
win reg add "HKLM\\SOFTWARE\\WOW6432Node\\$webview2_client" /v pv /d 0.0.0.0 /f /reg:64 >/dev/null
win reg add "HKCU\\Software\\$webview2_client" /v pv /d 120.0.2210.91 /f >/dev/null
rc=0
win "$setup_engines" /S >/dev/null || rc=$?
expect_eq "upgrade: exit code" "$rc" 0
check_installed upgrade
for exe in OrvelRouting.exe OrvelBypass.exe; do
  check "upgrade: $exe installed from the engines folder" \
    cmp -s "$install_dir/$exe" "$engines_dir/$exe"
done
expect_eq "upgrade: settings file kept" "$(cat "$data_dir/config/custom_dns.txt" 2>/dev/null)" 9.9.9.9
expect_eq "upgrade: second settings file kept" \
  "$(cat "$data_dir/config/custom_bypass_domains.txt" 2>/dev/null)" '["example.org"]'
check "upgrade: rule set kept" test -s "$data_dir/assets/geosite-test.srs"
check "upgrade: the earlier shared desktop log removed from logs\\" test ! -e "$data_dir/logs/ui.log"
check "upgrade: its rotated copy removed too" test ! -e "$data_dir/logs/ui-2025-01-02T03-04-05.000.log.gz"
check "upgrade: logged as an upgrade" \
  file_has "$data_dir/logs/install.log" "upgrade Orvel VPN $VERSION to $VERSION"
check "upgrade: the service was stopped through the SCM first" \
  file_has "$data_dir/logs/service-win.log" "OrvelVPN Service stopping (SCM)"
check "upgrade: the service started again" wait_for 30 \
  test "$(count_lines "$data_dir/logs/service-win.log" "OrvelVPN Windows Service v$VERSION starting")" -ge 2
check "upgrade: WebView2 runtime found through the user's key" \
  file_has "$data_dir/logs/install.log" "WebView2 runtime: 120.0.2210.91"
expect_eq "upgrade: sign-in entry kept" "$(reg_value "$run_key" OrvelVPN)" \
  "\"$win_install_dir\\orvel-vpn.exe\" --minimized"
if [ -n "$desktop" ]; then
  check "upgrade: the running desktop program was ended" wait_for 10 desktop_ended
  # The installer started it again itself, through the shell (not a child of this script).
  check "upgrade: the installer started the desktop program again" \
    file_has "$data_dir/logs/install.log" "desktop program: started again through the shell, minimised"
  check "upgrade: it runs again, minimised" wait_for 60 installed_desktop_minimized
  desktop=""
fi
expect_eq "upgrade: one uninstall entry" \
  "$(win reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /reg:64 | grep -c 'Uninstall\\OrvelVPN$')" 1

echo "== silent uninstall (QuietUninstallString)"
quiet=$(reg_value "$uninst_key" QuietUninstallString)
uninstaller=${quiet#\"}
uninstaller=${uninstaller%%\"*}
rc=0
win "$uninstaller" /S >/dev/null || rc=$?
expect_eq "uninstall: exit code" "$rc" 0
check "uninstall: finished" wait_idle 120
if [ $have_display = 1 ]; then
  check "uninstall: the running desktop program was ended" wait_for 10 installed_desktop_gone
fi
check_not "uninstall: service deleted" reg_key_exists "$service_key"
check_not "uninstall: sc no longer knows the service" win sc query OrvelVPN
check "uninstall: Program Files\\Orvel VPN removed" test ! -e "$install_dir"
check "uninstall: shortcut removed" test ! -e "$shortcut"
check_not "uninstall: uninstall entry removed" reg_key_exists "$uninst_key"
check_not "uninstall: sign-in entry removed" reg_value "$run_key" OrvelVPN
expect_eq "uninstall: data folder kept with its settings" \
  "$(cat "$data_dir/config/custom_dns.txt" 2>/dev/null)" 9.9.9.9
check "uninstall: logged the kept data folder" file_has "$data_dir/logs/install.log" "data folder kept"
check "uninstall: the service stopped in order" \
  test "$(count_lines "$data_dir/logs/service-win.log" "OrvelVPN Service stopping (SCM)")" -ge 2

# The installer's log of the steps so far, for a look after the run (the purge removes it).
cp "$data_dir/logs/install.log" "$work/install.log" 2>/dev/null || true

echo "== silent install with /NOAUTOSTART, then silent uninstall with /PURGE"
rc=0
win "$setup" /S /NOAUTOSTART >/dev/null || rc=$?
expect_eq "reinstall: exit code" "$rc" 0
check "reinstall: service running" wait_for 30 service_running
check_not "reinstall: no sign-in entry with /NOAUTOSTART" reg_value "$run_key" OrvelVPN
expect_eq "reinstall: settings of the earlier install still there" \
  "$(cat "$data_dir/config/custom_dns.txt" 2>/dev/null)" 9.9.9.9
echo "== upgrade of a running, connected installation"
# The outside programs as an administrator places them beside the service of an installer built
# without them: here the Windows stand-ins (a routing engine that answers the Clash API, a bypass
# proxy). The upgrade runs the same installer again (it leaves the outside programs alone).
ctl="$win_install_dir\\orvelctl.exe"
tunnel_state() { win "$ctl" --json status | sed -n 's/.*"state":"\([a-z]*\)".*/\1/p'; }
tunnel_running() { [ "$(tunnel_state)" = running ]; }
tunnel_idle() { [ "$(tunnel_state)" = idle ]; }
if [ -z "$standins_dir" ] || [ ! -f "$standins_dir/OrvelRouting.exe" ]; then
  skip "connected upgrade (no Windows stand-ins given)"
elif [ $have_display = 0 ]; then
  skip "connected upgrade (no Xvfb for the desktop program)"
else
  cp "$standins_dir/OrvelRouting.exe" "$standins_dir/OrvelBypass.exe" "$install_dir/"
  mkdir -p "$(dirname "$ui_log")"
  check "connected upgrade: the desktop program runs" start_desktop
  rc=0
  win "$ctl" connect >"$work/connect.out" || rc=$?
  expect_eq "connected upgrade: orvelctl connect" "$rc" 0
  check "connected upgrade: the tunnel runs before the upgrade" wait_for 30 tunnel_running
  banners_before=$(ui_banners)
  ui_restarted() { [ "$(ui_banners)" -gt "$banners_before" ]; }
  rc=0
  win "$setup" /S >/dev/null || rc=$?
  expect_eq "connected upgrade: exit code" "$rc" 0
  log=$data_dir/logs/install.log
  check "connected upgrade: the service was told that an upgrade follows" \
    file_has "$log" "service OrvelVPN: told that an upgrade follows"
  check "connected upgrade: the service remembered the running tunnel at its stop" \
    file_has "$data_dir/logs/service-win.log" "The tunnel runs: it is connected again at the next start"
  check "connected upgrade: the old desktop program was ended" wait_for 10 desktop_ended
  check "connected upgrade: the new service connects again" wait_for 60 \
    file_has "$data_dir/logs/service-win.log" "Connecting again: the tunnel ran when the service stopped for an upgrade"
  check "connected upgrade: the tunnel runs after the upgrade" wait_for 60 tunnel_running
  check_not "connected upgrade: the remembered tunnel was taken" test -e "$data_dir/private/resume-tunnel"
  check "connected upgrade: the installer relaunched the desktop program through the shell" \
    file_has "$log" "desktop program: started again through the shell, minimised"
  check "connected upgrade: the desktop program started again" wait_for 60 ui_restarted
  check "connected upgrade: it runs, minimised (--minimized)" wait_for 30 installed_desktop_minimized
  # An ordinary stop (not announced as an upgrade) while connected: the next start stays idle.
  win sc stop OrvelVPN >/dev/null || true
  check "ordinary stop: the service stopped" wait_for 60 service_stopped
  check_not "ordinary stop: no tunnel remembered" test -e "$data_dir/private/resume-tunnel"
  win sc start OrvelVPN >/dev/null || true
  check "ordinary stop: the service runs again" wait_for 30 service_running
  check "ordinary stop: the tunnel is idle after the start" wait_for 30 tunnel_idle
  # The relaunched program is no child of this script; the next installs end it.
  desktop=""
fi

echo "== upgrades over links planted in the data folder"
# A standard user may have turned a folder of the data folder (or the folder itself, made before
# the installation) into a link to another place. Wine shows a Unix symbolic link as a reparse
# point but opens it as its target even when asked not to, so the installer cannot remove it here
# and must refuse: exit code 2, before the programs or the service are touched, and nothing at
# the link's target changes (no rights, no install.log, nothing deleted). On Windows the same
# junction opens as a link and is removed (not testable under wine).
victim=$work/victim
rm -rf "$victim"
mkdir -p "$victim/empty" "$victim/full"
printf 'victim file\n' >"$victim/full/file"
# A fingerprint of the victim folder: every entry with type, mode, size and content.
victim_state() {
  (cd "$victim" && find -P . -printf '%p %y %m %s\n' | LC_ALL=C sort && find -P . -type f -exec md5sum {} + | LC_ALL=C sort)
}
victim_before=$(victim_state)
service_binary_before=$(stat -c %Y "$install_dir/orvel-service.exe")
# name in the data folder | target
for planted in config:empty assets:full logs:full private:empty .:full; do
  name=${planted%%:*}
  target=$victim/${planted#*:}
  if [ "$name" = . ]; then
    path=$data_dir
    what="the data folder itself"
  else
    path=$data_dir/$name
    what="$name\\"
  fi
  # The service would write into the link itself (service.json, its logs): stopped first.
  win sc stop OrvelVPN >/dev/null || true
  wait_for 60 service_stopped
  rights_steps_before=$(grep -cE 'icacls|access rights:' "$data_dir/logs/install.log")
  mv "$path" "$path.aside"
  ln -s "$target" "$path"
  rc=0
  win "$setup" /S >/dev/null || rc=$?
  expect_eq "link as $what: the upgrade is refused" "$rc" 2
  expect_eq "link as $what: nothing behind the link changed" "$(victim_state)" "$victim_before"
  if [ "$name" != logs ] && [ "$name" != . ]; then
    check "link as $what: the refusal names it" \
      file_has "$path.aside/../logs/install.log" "error: C:\\ProgramData\\OrvelVPN\\$name is a junction or symbolic link"
    expect_eq "link as $what: no owner or rights set anywhere" \
      "$(grep -cE 'icacls|access rights:' "$path.aside/../logs/install.log")" "$rights_steps_before"
  fi
  expect_eq "link as $what: the programs were not touched" \
    "$(stat -c %Y "$install_dir/orvel-service.exe")" "$service_binary_before"
  rm -f "$path"
  mv "$path.aside" "$path"
done
rc=0
win "$setup" /S >/dev/null || rc=$?
expect_eq "without the links: the upgrade succeeds" "$rc" 0
check "without the links: service running" wait_for 30 service_running

echo "== purge over a link planted in logs\\"
ln -s "$victim/full" "$data_dir/logs/old"
rc=0
win "$win_install_dir\\uninstall.exe" /S /PURGE >/dev/null || rc=$?
expect_eq "purge over a link: exit code" "$rc" 0
check "purge over a link: finished" wait_idle 120
expect_eq "purge over a link: nothing behind the link deleted" "$(victim_state)" "$victim_before"
check "purge over a link: the data folder is kept" test -d "$data_dir/config"
check "purge over a link: logged why" file_has "$data_dir/logs/install.log" \
  "data folder kept: C:\\ProgramData\\OrvelVPN (it holds a junction or symbolic link"
rm -f "$data_dir/logs/old"

echo "== silent install again, then silent uninstall with /PURGE"
rc=0
win "$setup" /S /NOAUTOSTART >/dev/null || rc=$?
expect_eq "last install: exit code" "$rc" 0
# The account's own folder of the desktop program, as its runs leave it.
mkdir -p "$user_data_dir/logs"
printf 'desktop log\n' >"$user_data_dir/logs/ui.log"
rc=0
win "$win_install_dir\\uninstall.exe" /S /PURGE >/dev/null || rc=$?
expect_eq "purge: exit code" "$rc" 0
check "purge: finished" wait_idle 120
check "purge: data folder removed" test ! -e "$data_dir"
check "purge: the account's own %LOCALAPPDATA%\\OrvelVPN removed" test ! -e "$user_data_dir"
check_not "purge: service deleted" reg_key_exists "$service_key"
check "purge: Program Files\\Orvel VPN removed" test ! -e "$install_dir"

echo "windows installer: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
