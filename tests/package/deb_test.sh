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
  local dir
  for dir in "" /config /logs /assets; do
    check "data directory /var/lib/OrvelVPN$dir has mode 2775" \
      test "$(mode_of "$scratch/var/lib/OrvelVPN$dir")" = 2775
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
  for dir in "" /config /logs /assets; do
    check "/var/lib/OrvelVPN$dir made with mode 2775" test "$(mode_of "/var/lib/OrvelVPN$dir")" = 2775
  done
  echo "user setting" >/var/lib/OrvelVPN/config/mode.txt
  chmod 00700 /var/lib/OrvelVPN/logs  # 00: without the setgid bit

  echo no >"$calls.was-enabled"
  check "postinst configure (upgrade of a disabled service)" "$ctl/postinst" configure 0.2.1
  recorded=$(took)
  echo "$recorded" | sed 's/^/  called: /'
  check "upgrade keeps the administrator's disabling" \
    bash -c "! grep -q '^deb-systemd-helper enable' <<<\"\$1\"" _ "$recorded"
  check "upgrade restarts the service" grep -qx "deb-systemd-invoke restart $unit" <<<"$recorded"
  check "upgrade leaves the existing data directory as it is" \
    test "$(mode_of /var/lib/OrvelVPN/logs)" = 700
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

case "${1:-}" in
  build) shift; cmd_build "$@" ;;
  lintian) shift; cmd_lintian "$@" ;;
  contents) shift; cmd_contents "$@" ;;
  maintscripts) shift; cmd_maintscripts "$@" ;;
  maintscripts-inner) shift; cmd_maintscripts_inner "$@" ;;
  *) sed -n '2,11p' "$0" >&2; exit 2 ;;
esac
