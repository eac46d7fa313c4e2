#!/usr/bin/env bash
# The Debian package, built from the programs of a build tree and checked as dpkg and lintian see
# it. One command per CTest test:
#   deb_test.sh build BUILD_DIR OUT_DIR STANDIN_DIR   build OUT_DIR/plain/*.deb (no outside programs)
#                                                     and OUT_DIR/engines/*.deb (with two small
#                                                     placeholder programs); the stand-ins of
#                                                     STANDIN_DIR must be refused
#   deb_test.sh lintian OUT_DIR                       lintian: no errors, no warnings
#   deb_test.sh contents OUT_DIR VERSION              the files, their modes and the control fields
#   deb_test.sh maintscripts OUT_DIR WORK_DIR         the maintainer scripts (see there)
#   deb_test.sh unit OUT_DIR                          the packaged service unit's exposure in
#                                                     systemd-analyze security: 3.0 or lower
#   deb_test.sh layout WORK_DIR                       the data directory's layout made and mended
#                                                     by data-layout, links planted in an older
#                                                     layout never followed (as root)
#   deb_test.sh sandbox BUILD_DIR STANDIN_DIR WORK_DIR  the service connects and stops within the
#                                                     unit's limits that apply outside systemd
#                                                     (as root)
# Prints one line per check and ends non-zero when any check failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "PASS: $1"; }
fail() { failed=$((failed + 1)); echo "FAIL: $1"; }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
skip_note() { echo "SKIP: $1"; }
expect_eq() {  # DESCRIPTION ACTUAL EXPECTED
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: got [$2], want [$3]"; fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

the_deb() { ls "$1"/orvel-vpn_*_amd64.deb 2>/dev/null | head -n 1; }

cmd_build() {
  local build=$1 out=$2 standins=$3
  rm -rf "$out"
  mkdir -p "$out/plain" "$out/engines" "$out/refused" "$out/placeholders"
  check "package without outside programs is built" \
    "$root/packaging/linux/build-deb.sh" "$build" "$out/plain"
  # Placeholders for the outside programs: the package takes whatever is given, so two small
  # scripts show where they land.
  for name in OrvelRouting OrvelBypass; do
    printf '#!/bin/sh\necho %s placeholder\n' "$name" >"$out/placeholders/$name"
    chmod 0755 "$out/placeholders/$name"
  done
  check "package with outside programs is built" \
    "$root/packaging/linux/build-deb.sh" "$build" "$out/engines" "$out/placeholders"
  local log=$out/refused/log
  if "$root/packaging/linux/build-deb.sh" "$build" "$out/refused" "$standins" >"$log" 2>&1; then
    fail "the test stand-ins are refused"
  else
    check "the test stand-ins are refused, with the reason" grep -q "test stand-in" "$log"
  fi
  check "no package was written with the stand-ins" test -z "$(the_deb "$out/refused")"
  finish
}

cmd_lintian() {
  local out=$1 variant deb
  for variant in plain engines; do
    deb=$(the_deb "$out/$variant")
    if [ -z "$deb" ]; then
      fail "$variant: no package to check"
      continue
    fi
    # Errors and warnings fail; the remaining tags are printed. Lintian notes that it runs as
    # root, which is how this suite may run; that note is not about the package.
    local report status
    report=$(lintian --fail-on error,warning --display-level '>=info' "$deb" 2>&1)
    status=$?
    grep -v '^running with root privileges' <<<"$report"
    check "$variant: lintian finds no error or warning" test "$status" -eq 0
  done
  finish
}

cmd_contents() {
  local out=$1 version=$2
  local plain engines
  plain=$(the_deb "$out/plain")
  engines=$(the_deb "$out/engines")
  [ -n "$plain" ] && [ -n "$engines" ] || { fail "packages built"; finish; }
  check "file name carries the version" test "$(basename "$plain")" = "orvel-vpn_${version}_amd64.deb"

  # mode  path: what every package holds.
  local expected=(
    "-rwxr-xr-x ./usr/lib/orvel-vpn/orvel-service"
    "-rwxr-xr-x ./usr/lib/orvel-vpn/orvel-vpn"
    "-rwxr-xr-x ./usr/lib/orvel-vpn/orvelctl"
    "-rw-r--r-- ./usr/share/man/man1/orvelctl.1.gz"
    "-rw-r--r-- ./usr/share/bash-completion/completions/orvelctl"
    "-rw-r--r-- ./lib/systemd/system/orvel-service.service"
    "-rw-r--r-- ./usr/share/polkit-1/rules.d/50-orvel-vpn.rules"
    "-rw-r--r-- ./usr/share/applications/orvel-vpn.desktop"
    "-rw-r--r-- ./usr/share/icons/hicolor/16x16/apps/orvel-vpn.png"
    "-rw-r--r-- ./usr/share/icons/hicolor/24x24/apps/orvel-vpn.png"
    "-rw-r--r-- ./usr/share/icons/hicolor/32x32/apps/orvel-vpn.png"
    "-rw-r--r-- ./usr/share/icons/hicolor/48x48/apps/orvel-vpn.png"
    "-rw-r--r-- ./usr/share/icons/hicolor/64x64/apps/orvel-vpn.png"
    "-rw-r--r-- ./usr/share/icons/hicolor/256x256/apps/orvel-vpn.png"
    "-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/orvel-vpn.svg"
    "-rw-r--r-- ./usr/share/doc/orvel-vpn/copyright"
    "-rw-r--r-- ./usr/share/doc/orvel-vpn/changelog.gz"
    "-rw-r--r-- ./usr/share/doc/orvel-vpn/README.md.gz"
    "-rw-r--r-- ./usr/share/lintian/overrides/orvel-vpn"
  )
  local engine_files=(
    "-rwxr-xr-x ./usr/lib/orvel-vpn/OrvelRouting"
    "-rwxr-xr-x ./usr/lib/orvel-vpn/OrvelBypass"
  )
  local listing_plain listing_engines entry
  # "mode owner path" of each entry.
  listing_plain=$(dpkg-deb --contents "$plain" | awk '{print $1, $2, $6}')
  listing_engines=$(dpkg-deb --contents "$engines" | awk '{print $1, $2, $6}')
  for entry in "${expected[@]}"; do
    local mode=${entry%% *} path=${entry#* }
    check "plain: $path ($mode, root/root)" grep -qxF -- "$mode root/root $path" <<<"$listing_plain"
    check "engines: $path" grep -qxF -- "$mode root/root $path" <<<"$listing_engines"
  done
  for entry in "${engine_files[@]}"; do
    local mode=${entry%% *} path=${entry#* }
    check "engines: $path ($mode)" grep -qxF -- "$mode root/root $path" <<<"$listing_engines"
    check "plain: no $path" bash -c "! grep -qF ' $path' <<<\"\$1\"" _ "$listing_plain"
  done
  check "nothing under /opt, /etc or /var" \
    bash -c "! grep -qE ' \\./(opt|etc|var)/' <<<\"\$1\"" _ "$listing_plain"
  check "every file owned by root" bash -c "! awk '\$2 != \"root/root\"' <<<\"\$1\" | grep -q ." \
    _ "$listing_plain"

  # Control fields.
  check "Package orvel-vpn" test "$(dpkg-deb -f "$plain" Package)" = orvel-vpn
  check "Version $version" test "$(dpkg-deb -f "$plain" Version)" = "$version"
  check "Architecture amd64" test "$(dpkg-deb -f "$plain" Architecture)" = amd64
  local depends
  depends=$(dpkg-deb -f "$plain" Depends)
  local dep
  # From dpkg-shlibdeps (libraries the programs link), and what the maintainer scripts run.
  for dep in libc6 libstdc++6 libgrpc++1.51 libsystemd0 libgtk-3-0 libwebkit2gtk-4.1-0 \
             libayatana-appindicator3-1 adduser systemd; do
    check "Depends names $dep" grep -qxF -- "$dep" <<<"$(sed 's/, /\n/g; s/ ([^)]*)//g' <<<"$depends")"
  done
  check "Installed-Size set" grep -qE '^[0-9]+$' <<<"$(dpkg-deb -f "$plain" Installed-Size)"
  local scripts
  scripts=$(dpkg-deb --info "$plain")
  for s in postinst prerm postrm md5sums; do
    check "control member $s" grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +.* $s( |$)" <<<"$scripts"
  done

  # The installed files point at where the package puts the programs.
  local tree
  tree=$(mktemp -d)
  dpkg-deb -x "$plain" "$tree"
  local unit=$tree/lib/systemd/system/orvel-service.service
  check "unit starts /usr/lib/orvel-vpn/orvel-service" \
    grep -qx 'ExecStart=/usr/lib/orvel-vpn/orvel-service' "$unit"
  check "unit works in /usr/lib/orvel-vpn" grep -qx 'WorkingDirectory=/usr/lib/orvel-vpn' "$unit"
  check "unit runs with the group orvel" grep -qx 'Group=orvel' "$unit"
  check "unit is wanted by multi-user.target" grep -qx 'WantedBy=multi-user.target' "$unit"
  check "desktop entry starts /usr/lib/orvel-vpn/orvel-vpn" \
    grep -qx 'Exec=/usr/lib/orvel-vpn/orvel-vpn' "$tree/usr/share/applications/orvel-vpn.desktop"
  check "desktop entry names the icon" \
    grep -qx 'Icon=orvel-vpn' "$tree/usr/share/applications/orvel-vpn.desktop"
  check "polkit rule is the one install.sh installs" \
    cmp -s "$root/packaging/linux/50-orvel-vpn.rules" "$tree/usr/share/polkit-1/rules.d/50-orvel-vpn.rules"
  check "changelog names the version" \
    bash -c "zcat '$tree/usr/share/doc/orvel-vpn/changelog.gz' | head -n 1 | grep -qF 'orvel-vpn ($version)'"
  check "md5sums match the files" bash -c "cd '$tree' && dpkg-deb -I '$plain' md5sums | md5sum --quiet -c"
  rm -rf "$tree"
  finish
}

# The maintainer scripts, run so that they cannot touch this machine:
#  - as an unprivileged user (nobody, when this runs as root), inside a user and mount namespace of
#    its own (unshare -r -m): it is "root" there, but only over files it owns;
#  - the package goes into a scratch root through dpkg itself (dpkg --root, with a scratch admin
#    directory; --force-script-chrootless runs the scripts with DPKG_ROOT set, as an installation
#    into another root does), for install, remove and purge;
#  - then the package's scripts are run directly, as on a machine where systemd runs: a tmpfs over
#    /run holds /run/systemd/system, another over /var/lib takes the data directory;
#  - the group database is a scratch copy bind-mounted over /etc/group (with /etc/nsswitch.conf
#    reading files only), and addgroup, systemctl, deb-systemd-helper and deb-systemd-invoke are
#    stand-ins on PATH that record what they were asked. The addgroup stand-in adds the group to
#    the scratch database, so "install -g orvel" works only after the script asked for it.
# The namespace maps a single group, so the data directory's group number cannot tell orvel from
# any other group here; that the scripts name the group shows in the recorded addgroup call and in
# "install -g orvel" succeeding only once the group exists.
cmd_maintscripts() {
  local out=$1 work=$2
  local deb
  deb=$(the_deb "$out/plain")
  [ -n "$deb" ] || { fail "package built"; finish; }
  rm -rf "$work"
  mkdir -p "$work"
  cp "$deb" "$work/orvel-vpn.deb"
  cp "$0" "$work/deb_test.sh"
  local runner=()
  if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody:nogroup "$work"
    runner=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  if ! unshare -r -m true 2>/dev/null; then
    echo "SKIP: user namespaces are not available here"
    exit 77
  fi
  HOME=$work "${runner[@]}" unshare -r -m bash "$work/deb_test.sh" maintscripts-inner "$work"
  exit
}

cmd_maintscripts_inner() {
  local work=$1
  cd "$work" || exit 1
  local deb=$work/orvel-vpn.deb
  local scratch=$work/root
  local calls=$work/calls
  local unit=orvel-service.service

  # The scratch group database and name service configuration.
  grep -v '^orvel:' /etc/group >"$work/group"
  printf 'passwd: files\ngroup: files\nshadow: files\n' >"$work/nsswitch.conf"
  mount --bind "$work/group" /etc/group
  mount --bind "$work/nsswitch.conf" /etc/nsswitch.conf

  # Recording stand-ins.
  mkdir -p "$work/shims"
  cat >"$work/shims/record" <<'EOT'
#!/bin/sh
name=$(basename "$0")
echo "$name $*" >>"$ORVEL_TEST_CALLS"
case "$name" in
  addgroup)
    for last in "$@"; do :; done
    echo "$last:x:0:" >>/etc/group ;;
  deb-systemd-helper)
    # "was-enabled" answers from a file the test writes: enabled unless it says otherwise.
    if [ "$1" = --quiet ] && [ "$2" = was-enabled ]; then
      [ "$(cat "$ORVEL_TEST_CALLS.was-enabled" 2>/dev/null)" != no ]
      exit
    fi ;;
esac
exit 0
EOT
  chmod 0755 "$work/shims/record"
  local shim
  for shim in addgroup systemctl deb-systemd-helper deb-systemd-invoke; do
    ln -s record "$work/shims/$shim"
  done
  export PATH=$work/shims:$PATH
  export ORVEL_TEST_CALLS=$calls

  took() { cat "$calls" 2>/dev/null; : >"$calls"; }
  mode_of() { stat -c %a "$1" 2>/dev/null; }

  # --- through dpkg, into the scratch root ---
  mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates" "$scratch/var/lib/dpkg/triggers"
  : >"$scratch/var/lib/dpkg/status"
  : >"$scratch/var/lib/dpkg/available"
  mkdir -p "$scratch/var/log"
  local dpkg=(dpkg --root="$scratch" --admindir="$scratch/var/lib/dpkg" --log="$scratch/var/log/dpkg.log"
              --force-not-root --force-script-chrootless --force-depends --no-triggers)
  check "dpkg installs the package into the scratch root" "${dpkg[@]}" -i "$deb"
  local recorded
  recorded=$(took)
  echo "$recorded" | sed 's/^/  called: /'
  check "postinst made the system group orvel" grep -qx 'addgroup --system --quiet orvel' <<<"$recorded"
  check "postinst enabled the service" \
    grep -qx "deb-systemd-helper enable $unit" <<<"$recorded"
  check "no service manager asked to start anything in another root" \
    bash -c "! grep -qE '^(systemctl|deb-systemd-invoke) ' <<<\"\$1\"" _ "$recorded"
  check "the programs are in place" test -x "$scratch/usr/lib/orvel-vpn/orvel-service"
  check "orvelctl is on the PATH" test "$(readlink "$scratch/usr/bin/orvelctl")" = ../lib/orvel-vpn/orvelctl
  check "orvelctl runs from the PATH" bash -c "'$scratch/usr/bin/orvelctl' --help | grep -q 'Usage: orvelctl'"
  # folder | mode (the namespace maps one user and one group, so owners all look alike here;
  # the layout test checks them as root)
  local layout_modes=("" 750 /config 2770 /assets 2770 /logs 2750 /private 700)
  local i
  for ((i = 0; i < ${#layout_modes[@]}; i += 2)); do
    check "data directory /var/lib/OrvelVPN${layout_modes[i]} has mode ${layout_modes[i + 1]}" \
      test "$(mode_of "$scratch/var/lib/OrvelVPN${layout_modes[i]}")" = "${layout_modes[i + 1]}"
  done
  check "dpkg records the package installed" \
    bash -c "dpkg-query --admindir='$scratch/var/lib/dpkg' -W -f='\${Status}' orvel-vpn | grep -qx 'install ok installed'"

  echo "user setting" >"$scratch/var/lib/OrvelVPN/config/mode.txt"
  check "dpkg removes the package" "${dpkg[@]}" -r orvel-vpn
  recorded=$(took)
  echo "$recorded" | sed 's/^/  called: /'
  check "postrm masked the service on removal" grep -qx "deb-systemd-helper mask $unit" <<<"$recorded"
  check "the programs are gone" test ! -e "$scratch/usr/lib/orvel-vpn/orvel-service"
  check "the unit is gone" test ! -e "$scratch/lib/systemd/system/$unit"
  check "removal keeps the user's settings" test -f "$scratch/var/lib/OrvelVPN/config/mode.txt"

  check "dpkg purges the package" "${dpkg[@]}" -P orvel-vpn
  recorded=$(took)
  echo "$recorded" | sed 's/^/  called: /'
  check "postrm purged the service's enablement" grep -qx "deb-systemd-helper purge $unit" <<<"$recorded"
  check "purge removes the data directory" test ! -e "$scratch/var/lib/OrvelVPN"

  # --- the scripts themselves, as on a machine where systemd runs ---
  mount -t tmpfs tmpfs /run
  mkdir -p /run/systemd/system
  mount -t tmpfs tmpfs /var/lib
  local ctl=$work/control
  dpkg-deb -e "$deb" "$ctl"
  unset DPKG_ROOT

  check "postinst configure (first installation)" "$ctl/postinst" configure
  recorded=$(took)
  echo "$recorded" | sed 's/^/  called: /'
  check "the existing group is kept, not made again" \
    bash -c "! grep -q '^addgroup' <<<\"\$1\"" _ "$recorded"
  check "systemd reloaded" grep -qx 'systemctl --system daemon-reload' <<<"$recorded"
  check "service enabled" grep -qx "deb-systemd-helper enable $unit" <<<"$recorded"
  check "service started" grep -qx "deb-systemd-invoke start $unit" <<<"$recorded"
  for ((i = 0; i < ${#layout_modes[@]}; i += 2)); do
    check "/var/lib/OrvelVPN${layout_modes[i]} made with mode ${layout_modes[i + 1]}" \
      test "$(mode_of "/var/lib/OrvelVPN${layout_modes[i]}")" = "${layout_modes[i + 1]}"
  done
  echo "user setting" >/var/lib/OrvelVPN/config/mode.txt
  # The upgrade below finds the layout an earlier version made (everything group-writable), with
  # links a group member planted in it towards files outside (the victim folder).
  local data=/var/lib/OrvelVPN victim=$work/victim
  mkdir -p "$victim/dir"
  echo "victim secret" >"$victim/shadow"
  chmod 0600 "$victim/shadow"
  chmod 0755 "$victim/dir"
  local victim_before
  victim_before=$(cd "$victim" && find -P . -printf '%p %y %m %n %s\n' | LC_ALL=C sort)
  rm -rf "$data/private"
  chmod 2775 "$data" "$data/config" "$data/logs" "$data/assets"
  echo "service log" >"$data/logs/service.log"
  chmod 0664 "$data/logs/service.log"
  ln -s "$victim/shadow" "$data/logs/grpc.log"
  ln -s "$victim/dir" "$data/private"
  mv "$data/assets" "$data/assets.old"
  ln -s "$victim/dir" "$data/assets"
  echo "desktop log" >"$data/logs/ui.log"

  echo no >"$calls.was-enabled"
  check "postinst configure (upgrade of a disabled service)" "$ctl/postinst" configure 0.2.1
  recorded=$(took)
  echo "$recorded" | sed 's/^/  called: /'
  check "upgrade keeps the administrator's disabling" \
    bash -c "! grep -q '^deb-systemd-helper enable' <<<\"\$1\"" _ "$recorded"
  check "upgrade restarts the service" grep -qx "deb-systemd-invoke restart $unit" <<<"$recorded"
  for ((i = 0; i < ${#layout_modes[@]}; i += 2)); do
    check "upgrade mends /var/lib/OrvelVPN${layout_modes[i]} to mode ${layout_modes[i + 1]}" \
      test "$(mode_of "$data${layout_modes[i]}")" = "${layout_modes[i + 1]}"
  done
  check "upgrade: the planted links are gone" test -z "$(find -P "$data" -type l)"
  check "upgrade: nothing behind the planted links changed" \
    test "$(cd "$victim" && find -P . -printf '%p %y %m %n %s\n' | LC_ALL=C sort)" = "$victim_before"
  check "upgrade: the service's log is kept with mode 640" test "$(mode_of "$data/logs/service.log")" = 640
  check "upgrade: the desktop program's old log is removed" test ! -e "$data/logs/ui.log"
  check "upgrade keeps the settings" test -f /var/lib/OrvelVPN/config/mode.txt

  check "prerm upgrade" "$ctl/prerm" upgrade 0.2.3
  recorded=$(took)
  check "an upgrade does not stop the service in prerm" \
    bash -c "! grep -q 'deb-systemd-invoke stop' <<<\"\$1\"" _ "$recorded"
  check "prerm remove" "$ctl/prerm" remove
  recorded=$(took)
  echo "$recorded" | sed 's/^/  called: /'
  check "removal stops the service" grep -qx "deb-systemd-invoke stop $unit" <<<"$recorded"
  check "postrm remove" "$ctl/postrm" remove
  recorded=$(took)
  echo "$recorded" | sed 's/^/  called: /'
  check "removal reloads systemd" grep -qx 'systemctl --system daemon-reload' <<<"$recorded"
  check "removal keeps the data" test -f /var/lib/OrvelVPN/config/mode.txt
  check "postrm purge" "$ctl/postrm" purge
  took >/dev/null
  check "purge removes the data directory" test ! -e /var/lib/OrvelVPN
  finish
}

# The service unit as the package installs it, scored by systemd's own analysis of the sandbox it
# describes (an offline analysis: nothing is started). The service runs as root and so do its two
# children, so the unit is all that limits them: the exposure must stay at 3.0 or lower, and
# systemd must understand every line of it (a misspelt or refused setting is reported on standard
# error and silently ignored, which would weaken the sandbox without changing much of the score).
cmd_unit() {
  local out=$1 deb tree
  deb=$(the_deb "$out/plain")
  [ -n "$deb" ] || { fail "package built"; finish; }
  command -v systemd-analyze >/dev/null || { fail "systemd-analyze is installed (scripts/setup.sh)"; finish; }
  tree=$(mktemp -d)
  dpkg-deb -x "$deb" "$tree"
  local unit=$tree/lib/systemd/system/orvel-service.service
  local report warnings exposure
  # Run from the unit's folder: systemd-analyze would otherwise also look at units in the
  # current folder.
  report=$(cd "$tree" && systemd-analyze security --offline=yes "$unit" 2>"$tree/stderr")
  warnings=$(cat "$tree/stderr")
  printf '%s\n' "$report" | grep -v '✓'
  [ -z "$warnings" ] || printf 'systemd-analyze: %s\n' "$warnings"
  check "systemd understands every line of the unit" test -z "$warnings"
  exposure=$(sed -n 's/^→ Overall exposure level for orvel-service.service: \([0-9.]*\) .*/\1/p' <<<"$report")
  check "the exposure is reported ($exposure)" grep -qE '^[0-9]+\.[0-9]$' <<<"$exposure"
  check "exposure $exposure is 3.0 or lower" awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 3.0) }'
  rm -rf "$tree"
  finish
}

# data-layout (the postinst's part that makes the data directory), run for real as root on scratch
# data directories: a first installation, an older group-writable layout as earlier versions made
# it (with the files a running system leaves there), and the same older layout after a group
# member planted links, hard links and folders in it. A victim folder outside the data directory
# stands for the files such a plant aims at (/etc/shadow, a program); it must come out unchanged:
# same mode, owner, content and entries. The group is an existing one of this machine (data-layout
# takes it as an argument), so nothing here adds a group or touches the machine's data directory.
cmd_layout() {
  local work=$1
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (chown, files of other users)"
    exit 77
  fi
  local layout=$root/packaging/linux/data-layout.sh
  local group=nogroup user=nobody
  getent group "$group" >/dev/null || { fail "group $group exists"; finish; }
  rm -rf "$work"
  mkdir -p "$work"
  chmod 0755 "$work"
  # owner:group mode of a name itself (links are not followed).
  look() { stat -c '%U:%G %a' -- "$1" 2>/dev/null || echo missing; }
  # A fingerprint of the victim folder: every entry with its type, owner, mode, links and content.
  victim_state() {
    (cd "$1" && find -P . -printf '%p %y %U:%G %m %n\n' | LC_ALL=C sort &&
      find -P . -type f -exec md5sum {} + | LC_ALL=C sort)
  }
  expect_look() {  # DESCRIPTION PATH "owner:group mode"
    local got
    got=$(look "$2")
    if [ "$got" = "$3" ]; then pass "$1"; else fail "$1: got [$got], want [$3]"; fi
  }
  # The layout every run must leave behind.
  expect_layout() {  # STEP DATA_DIR
    expect_look "$1: data directory root:$group 750" "$2" "root:$group 750"
    expect_look "$1: config/ root:$group 2770" "$2/config" "root:$group 2770"
    expect_look "$1: assets/ root:$group 2770" "$2/assets" "root:$group 2770"
    expect_look "$1: logs/ root:$group 2750" "$2/logs" "root:$group 2750"
    expect_look "$1: private/ root:root 700" "$2/private" "root:root 700"
    check "$1: no link left at the top of the data directory" \
      test -z "$(find -P "$2" -maxdepth 1 -type l)"
    check "$1: logs/ holds only the service's plain files, root:$group 0640 with one link" \
      test -z "$(find -P "$2/logs" -mindepth 1 \( ! -type f -o ! -user root -o ! -group "$group" \
        -o ! -perm 0640 -o -links +1 \) -print)"
  }
  # An older layout as earlier packages made it: everything group-writable and setgid.
  old_layout() {  # DATA_DIR
    mkdir -p "$1"
    chown "root:$group" "$1"
    chmod 2775 "$1"
    local sub
    for sub in config logs assets; do
      mkdir "$1/$sub"
      chown "root:$group" "$1/$sub"
      chmod 2775 "$1/$sub"
    done
  }
  # A file with owner, mode and content.
  put() {  # PATH OWNER:GROUP MODE CONTENT
    printf '%s\n' "$4" >"$1"
    chown -h "$2" "$1"
    chmod "$3" "$1"
  }

  local victim=$work/victim
  mkdir -p "$victim/dir"
  put "$victim/shadow" root:root 0600 "victim secret"
  put "$victim/program" root:root 0755 "victim program"
  put "$victim/linked" root:root 0600 "victim linked"
  chmod 0755 "$victim/dir"
  local before
  before=$(victim_state "$victim")

  # --- a first installation ---
  local fresh=$work/fresh/var/lib/OrvelVPN
  check "first installation: data-layout succeeds" "$layout" "$fresh" "$group"
  expect_layout "first installation" "$fresh"
  check "first installation: the folders are empty" \
    test -z "$(find -P "$fresh" -mindepth 2 -print)"
  local again
  again=$("$layout" "$fresh" "$group" 2>&1)
  check "a second run succeeds and has nothing to say" test -z "$again"
  expect_layout "second run" "$fresh"

  # --- an older layout, nothing planted: the service's files stay, the modes are mended ---
  local old=$work/old/var/lib/OrvelVPN
  old_layout "$old"
  put "$old/secret.key" "$user:$group" 0440 "key of the old layout"
  put "$old/service.json" "root:$group" 0664 '{"grpc_port":1,"pid":2}'
  put "$old/config/custom_dns.txt" "$user:$group" 0664 "9.9.9.9"
  put "$old/assets/geosite-test.srs" "$user:$group" 0664 "rules"
  put "$old/logs/service.log" "root:$group" 0664 "service log"
  put "$old/logs/singbox.log" "root:$group" 0664 "engine log"
  put "$old/logs/grpc-2025-01-02T03-04-05.000.log.gz" "root:$group" 0664 "rotated"
  put "$old/logs/ui.log" "$user:$group" 0664 "desktop log"
  put "$old/logs/ui-2025-01-02T03-04-05.000.log.gz" "$user:$group" 0664 "rotated desktop log"
  put "$old/logs/install-notes.txt" "$user:$group" 0664 "a user's file"
  check "older layout: data-layout succeeds" "$layout" "$old" "$group"
  expect_layout "older layout" "$old"
  expect_look "older layout: secret.key kept as root:$group 640" "$old/secret.key" "root:$group 640"
  expect_eq "older layout: secret.key's content kept" "$(cat "$old/secret.key")" "key of the old layout"
  check "older layout: the old service.json is gone (the service writes it at start)" \
    test ! -e "$old/service.json"
  expect_eq "older layout: the user's settings kept" "$(cat "$old/config/custom_dns.txt")" 9.9.9.9
  expect_look "older layout: the user's settings file untouched" "$old/config/custom_dns.txt" \
    "$user:$group 664"
  expect_eq "older layout: the rule set kept" "$(cat "$old/assets/geosite-test.srs")" rules
  local name
  for name in service.log singbox.log grpc-2025-01-02T03-04-05.000.log.gz; do
    expect_look "older layout: logs/$name kept, 640" "$old/logs/$name" "root:$group 640"
  done
  expect_eq "older layout: the service's log content kept" "$(cat "$old/logs/service.log")" "service log"
  for name in ui.log ui-2025-01-02T03-04-05.000.log.gz install-notes.txt; do
    check "older layout: logs/$name (not the service's) removed" test ! -e "$old/logs/$name"
  done

  # --- an older layout where a group member planted links, hard links and folders ---
  local planted=$work/planted/var/lib/OrvelVPN
  old_layout "$planted"
  # name in the data directory | what the member left there
  ln -s "$victim/shadow" "$planted/logs/grpc.log"                    # link to a file
  ln -s "$victim/program" "$planted/logs/singbox-stderr.log"         # link to a program
  ln "$victim/linked" "$planted/logs/service.log"                    # hard link to a file
  mkdir "$planted/logs/byedpi.log"                                   # folder with a link inside
  ln -s "$victim/shadow" "$planted/logs/byedpi.log/inner"
  chown -R -h "$user:$group" "$planted/logs/byedpi.log"
  ln -s "$victim/dir" "$planted/logs/old"                            # link to a folder
  rm -rf "$planted/config"                                           # config/ as a link
  ln -s "$victim/dir" "$planted/config"
  mv "$planted/assets" "$planted/assets.moved"                       # assets/ the member's own
  mkdir "$planted/assets"
  chown "$user:$group" "$planted/assets"
  chmod 0777 "$planted/assets"
  put "$planted/assets/geosite-test.srs" "$user:$group" 0664 "rules"
  mkdir "$planted/private"                                           # private/ made beforehand
  ln -s "$victim/shadow" "$planted/private/cache.db"
  chown -R -h "$user:$group" "$planted/private"
  ln -s "$victim/shadow" "$planted/secret.key"                       # the key as a link
  ln -s "$victim/program" "$planted/service.json"                    # service.json as a link
  local output
  output=$("$layout" "$planted" "$group" 2>&1)
  check "planted: data-layout succeeds" test $? -eq 0
  printf '%s\n' "$output" | sed 's/^/  said: /'
  expect_layout "planted" "$planted"
  expect_eq "planted: the victim folder is unchanged" "$(victim_state "$victim")" "$before"
  check "planted: config/ is a fresh, empty folder" test -z "$(ls -A "$planted/config")"
  check "planted: private/ is a fresh, empty folder" test -z "$(ls -A "$planted/private")"
  check "planted: the key link is removed, not followed" test ! -e "$planted/secret.key" -a ! -L "$planted/secret.key"
  check "planted: the service.json link is removed" test ! -e "$planted/service.json" -a ! -L "$planted/service.json"
  check "planted: logs/ is empty" test -z "$(ls -A "$planted/logs")"
  expect_eq "planted: the member's rule set in assets/ kept" \
    "$(cat "$planted/assets/geosite-test.srs")" rules
  check "planted: each removal is named" grep -q "removed $planted/config" <<<"$output"

  # A hard-linked key (the same file as one elsewhere) is removed, not chmodded.
  local hard=$work/hard/var/lib/OrvelVPN
  old_layout "$hard"
  ln "$victim/linked" "$hard/secret.key"
  "$layout" "$hard" "$group" >/dev/null 2>&1
  check "hard-linked key: removed from the data directory" test ! -e "$hard/secret.key"
  expect_eq "hard-linked key: the victim folder is unchanged" "$(victim_state "$victim")" "$before"

  # A data directory that is itself a link: refused, nothing changed behind it.
  local linked_dir=$work/linked/var/lib/OrvelVPN
  mkdir -p "$(dirname "$linked_dir")"
  ln -s "$victim/dir" "$linked_dir"
  if "$layout" "$linked_dir" "$group" >/dev/null 2>&1; then
    fail "data directory as a link: refused"
  else
    pass "data directory as a link: refused"
  fi
  expect_eq "data directory as a link: the victim folder is unchanged" "$(victim_state "$victim")" "$before"
  finish
}

# The service under the limits its unit sets, as far as they can be set without systemd: the
# capability bounding set named in the unit, no new privileges, no writable and executable memory
# (prctl PR_SET_MDWE, the kernel's own form of MemoryDenyWriteExecute), the group orvel's place
# taken by a group that is not root's, the unit's umask, and the whole file system read-only but
# the data directory (ProtectSystem=strict), in the layout data-layout makes. With the stand-in
# engine and proxy beside it, the service connects, reads a user's settings file that only its
# group may read, disconnects and stops. The system-call filter, the device policy and the address
# families need systemd itself and are not applied here; the exposure test scores them.
cmd_sandbox() {
  local build=$1 standins=$2 work=$3
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (capabilities, a mount namespace)"
    exit 77
  fi
  local unit=$root/packaging/linux/orvel-service.service group=nogroup
  rm -rf "$work"
  mkdir -p "$work/bin"
  chmod 0755 "$work"
  cp "$build/bin/orvel-service" "$build/bin/orvelctl" "$standins/OrvelRouting" \
    "$standins/OrvelBypass" "$work/bin/"
  local data=$work/data
  check "data-layout makes the data directory" sh "$root/packaging/linux/data-layout.sh" "$data" "$group"
  # The service makes its private folder itself when an administrator removed it: for root's
  # group, which is not the service's own group (CAP_CHOWN).
  rmdir "$data/private"
  # A setting written by a desktop user: readable by the group, not by others.
  printf '9.9.9.9' >"$data/config/custom_dns.txt"
  chown "nobody:$group" "$data/config/custom_dns.txt"
  chmod 0640 "$data/config/custom_dns.txt"

  # The unit's limits.
  local caps setting
  caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit")
  check "the unit names its capabilities ($caps)" test -n "$caps"
  local bounding=-all cap
  for cap in $caps; do
    cap=${cap#CAP_}
    bounding="$bounding,+${cap,,}"
  done
  for setting in NoNewPrivileges=yes MemoryDenyWriteExecute=yes ProtectSystem=strict UMask=0027; do
    check "the unit sets $setting (applied here)" grep -qx "$setting" "$unit"
  done
  cat >"$work/mdwe.py" <<'EOT'
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN = 65, 1
if libc.prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0:
    sys.exit("prctl(PR_SET_MDWE): " + os.strerror(ctypes.get_errno()))
os.execv(sys.argv[1], sys.argv[1:])
EOT
  local mdwe=(python3 "$work/mdwe.py")
  if ! python3 "$work/mdwe.py" /bin/true 2>"$work/mdwe.err"; then
    skip_note "no writable and executable memory: this kernel has no PR_SET_MDWE ($(cat "$work/mdwe.err"))"
    mdwe=()
  fi

  # The service in a mount namespace of its own, / read-only there except this work folder.
  unshare -m --propagation private sh -c '
    mount --bind "$1" "$1" && mount -o remount,bind,ro / || exit 90
    shift
    umask 0027
    exec "$@"' sh "$work" \
    env ORVEL_DATA_DIR="$data" ORVEL_STANDIN_CONFIG_COPY="$work/engine-config.json" \
    setpriv --bounding-set="$bounding" --inh-caps=-all --no-new-privs --regid="$group" --clear-groups \
    "${mdwe[@]}" "$work/bin/orvel-service" run >"$work/service.out" 2>&1 &
  local service=$!
  local ctl=(env ORVEL_DATA_DIR="$data" timeout 60 "$work/bin/orvelctl")
  local deadline=$((SECONDS + 30))
  until [ -s "$data/service.json" ] || [ $SECONDS -ge $deadline ] || ! kill -0 "$service" 2>/dev/null; do
    sleep 0.2
  done
  check "the service starts and publishes service.json" test -s "$data/service.json"
  check "service.json is root:$group 0640" test "$(stat -c '%U:%G %a' "$data/service.json")" = "root:$group 640"
  check "the service made its private folder root:root 0700" \
    test "$(stat -c '%U:%G %a' "$data/private")" = "root:root 700"
  check "connect" "${ctl[@]}" connect
  check "status: running" bash -c "$(printf '%q ' "${ctl[@]}") status | grep -qE '^State: +running'"
  check "the engine got the user's DNS server (a file only the group may read)" \
    grep -q '9\.9\.9\.9' "$work/engine-config.json"
  check "disconnect" "${ctl[@]}" disconnect
  check "the service stops when asked" "${ctl[@]}" service stop
  local i
  for i in $(seq 50); do kill -0 "$service" 2>/dev/null || break; sleep 0.2; done
  check "the service ended" bash -c "! kill -0 $service 2>/dev/null"
  kill "$service" 2>/dev/null
  wait "$service" 2>/dev/null
  check "the service's logs are root:$group 0640" \
    test -z "$(find -P "$data/logs" -type f \( ! -user root -o ! -group "$group" -o ! -perm 0640 \) -print)"
  # (The proxy's end by the stop's SIGTERM is reported as an error; nothing else may be.)
  check "the service reported no error" bash -c \
    "! grep -E '	(ERROR|FATAL)	' '$work/service.out' | grep -v 'signal: terminated'"
  if [ "$failed" -ne 0 ]; then sed 's/^/  service: /' "$work/service.out"; fi
  finish
}

case "${1:-}" in
  build) shift; cmd_build "$@" ;;
  lintian) shift; cmd_lintian "$@" ;;
  contents) shift; cmd_contents "$@" ;;
  maintscripts) shift; cmd_maintscripts "$@" ;;
  maintscripts-inner) shift; cmd_maintscripts_inner "$@" ;;
  unit) shift; cmd_unit "$@" ;;
  layout) shift; cmd_layout "$@" ;;
  sandbox) shift; cmd_sandbox "$@" ;;
  *) sed -n '2,19p' "$0" >&2; exit 2 ;;
esac
