#!/usr/bin/env bash
# Builds the two installers that windows_installer_test.sh installs, into OUT_DIR:
#   OUT_DIR/plain/OrvelVPN-<version>-setup.exe     without the outside programs
#   OUT_DIR/engines/OrvelRouting.exe, OrvelBypass.exe   small placeholder files (never run)
#   OUT_DIR/with-engines/OrvelVPN-<version>-setup.exe   with those files
# and checks what packaging/windows/build-installer.sh promises on the way: the loud warning
# without engines, the refusal of the test stand-ins, and the archive's contents (7z reads NSIS).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$1
version=$(sed -n 's/^set(ORVEL_VERSION "\([0-9.]*\)")$/\1/p' "$root/CMakeLists.txt")
setup_name=OrvelVPN-$version-setup.exe
rm -rf "$out/plain" "$out/with-engines" "$out/engines" "$out/refused"
mkdir -p "$out/engines"
printf 'placeholder for the routing engine, never run\n' >"$out/engines/OrvelRouting.exe"
printf 'placeholder for the bypass proxy, never run\n' >"$out/engines/OrvelBypass.exe"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Without an engines folder: built, and said loudly.
"$root/packaging/windows/build-installer.sh" "$out/plain" >"$out/plain.out" 2>"$out/plain.err" ||
  { cat "$out/plain.err" >&2; fail "build without engines"; }
[ "$(cat "$out/plain.out")" = "$out/plain/$setup_name" ] || fail "printed path: $(cat "$out/plain.out")"
grep -q 'NO ENGINES DIRECTORY GIVEN' "$out/plain.err" || fail "no warning about the missing engines"
echo "PASS: built $setup_name without engines, with the warning"

# The test stand-ins are refused as engines.
if [ -d "$root/build/windows/standins" ] || [ -n "${ORVEL_WINDOWS_BIN:-}" ]; then
  standins=$(dirname "${ORVEL_WINDOWS_BIN:-$root/build/windows/bin}")/standins
  if [ -f "$standins/OrvelRouting.exe" ]; then
    if "$root/packaging/windows/build-installer.sh" "$out/refused" "$standins" >/dev/null 2>"$out/refused.err"; then
      fail "the test stand-ins were accepted as engines"
    fi
    grep -q 'test stand-in' "$out/refused.err" || fail "refusal without reason: $(cat "$out/refused.err")"
    [ ! -e "$out/refused/$setup_name" ] || fail "an installer was written with the stand-ins"
    echo "PASS: the test stand-ins are refused as engines"
  fi
fi

"$root/packaging/windows/build-installer.sh" "$out/with-engines" "$out/engines" >/dev/null 2>"$out/with-engines.err" ||
  { cat "$out/with-engines.err" >&2; fail "build with engines"; }
if grep -q 'NO ENGINES' "$out/with-engines.err"; then fail "warning although engines were given"; fi
echo "PASS: built $setup_name with engines"

# What each archive holds (7z lists NSIS installers).
list() { 7z l -ba "$1" | awk '{ print $NF }' | sort; }
plain=$(list "$out/plain/$setup_name")
engines=$(list "$out/with-engines/$setup_name")
for f in orvel-service.exe orvel-vpn.exe orvelctl.exe uninstall.exe; do
  grep -qx "$f" <<<"$plain" || fail "$f missing from the installer: $plain"
  grep -qx "$f" <<<"$engines" || fail "$f missing from the installer with engines: $engines"
done
if grep -qi 'Orvel\(Routing\|Bypass\)' <<<"$plain"; then fail "engines in the plain installer"; fi
grep -qx OrvelRouting.exe <<<"$engines" || fail "OrvelRouting.exe missing: $engines"
grep -qx OrvelBypass.exe <<<"$engines" || fail "OrvelBypass.exe missing: $engines"
echo "PASS: installer contents"
# A 64-bit installer (so that $PROGRAMFILES64 and the 64-bit registry are its own).
7z l "$out/plain/$setup_name" | grep -q 'NSIS-3 Unicode 64-bit' || fail "not a 64-bit NSIS 3 installer"
echo "PASS: 64-bit NSIS 3 installer"
