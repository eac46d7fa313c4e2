#!/usr/bin/env bash
# Builds the Windows installer with Debian's makensis:
#   packaging/windows/build-installer.sh OUT_DIR [ENGINES_DIR]
# writes OUT_DIR/OrvelVPN-<version>-setup.exe from the cross-built programs in build/windows/bin
# (built first with scripts/build-windows.sh when they are missing; ORVEL_WINDOWS_BIN names
# another folder). ENGINES_DIR holds the outside programs OrvelRouting.exe (sing-box) and
# OrvelBypass.exe (ByeDPI); without it the installer is built without them. The version is
# CMakeLists.txt's ORVEL_VERSION. The programs are stripped of their symbols and debug information
# on the way (the release build keeps them; the installed programs do not need them).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 OUT_DIR [ENGINES_DIR]" >&2
  exit 2
fi
mkdir -p "$1"
out_dir=$(cd "$1" && pwd)
engines_dir=${2:-}

version=$(sed -n 's/^set(ORVEL_VERSION "\([0-9.]*\)")$/\1/p' "$root/CMakeLists.txt")
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "build-installer: no ORVEL_VERSION x.y.z in CMakeLists.txt" >&2
  exit 1
fi

for tool in makensis x86_64-w64-mingw32-strip python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "build-installer: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done

bin_dir=${ORVEL_WINDOWS_BIN:-$root/build/windows/bin}
programs=(orvel-service.exe orvel-vpn.exe orvelctl.exe)
for exe in "${programs[@]}"; do
  if [ ! -f "$bin_dir/$exe" ]; then
    if [ -n "${ORVEL_WINDOWS_BIN:-}" ]; then
      echo "build-installer: $bin_dir/$exe is missing" >&2
      exit 1
    fi
    echo "build-installer: $exe is not built yet: running scripts/build-windows.sh" >&2
    "$root/scripts/build-windows.sh" >&2
    break
  fi
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/bin"
for exe in "${programs[@]}"; do
  x86_64-w64-mingw32-strip --strip-all -o "$stage/bin/$exe" "$bin_dir/$exe"
done

# The product's icon for the installer's and uninstaller's windows, from our PNGs (as the programs
# get theirs in the cross build).
icons=$root/resources/icons
python3 "$root/src/shell/make_ico.py" "$stage/orvel.ico" \
  "$icons/orvel-16.png" "$icons/orvel-24.png" "$icons/orvel-32.png" "$icons/orvel-48.png" \
  "$icons/orvel-64.png" "$icons/orvel-256.png"

defines=(-DVERSION="$version" -DBIN_DIR="$stage/bin" -DICON="$stage/orvel.ico")
if [ -n "$engines_dir" ]; then
  engines_dir=$(cd "$engines_dir" && pwd)
  for exe in OrvelRouting.exe OrvelBypass.exe; do
    if [ ! -f "$engines_dir/$exe" ]; then
      echo "build-installer: $engines_dir/$exe is missing" >&2
      exit 1
    fi
    # The test stand-ins only pretend to be the engines; they are never shipped.
    standin=$root/build/windows/standins/$exe
    if [ -f "$standin" ] && cmp -s "$standin" "$engines_dir/$exe"; then
      echo "build-installer: $engines_dir/$exe is the test stand-in, not the real program" >&2
      exit 1
    fi
  done
  defines+=(-DENGINES_DIR="$engines_dir")
else
  cat >&2 <<'EOF'
************************************************************************************************
* build-installer: NO ENGINES DIRECTORY GIVEN.                                                 *
* The installer is built WITHOUT OrvelRouting.exe (sing-box) and OrvelBypass.exe (ByeDPI).     *
* Connecting fails until both are placed next to orvel-service.exe in the install folder.      *
* Pass the folder that holds them: build-installer.sh OUT_DIR ENGINES_DIR                      *
************************************************************************************************
EOF
fi

out_file=$out_dir/OrvelVPN-$version-setup.exe
rm -f "$out_file"
makensis -V2 -WX -INPUTCHARSET UTF8 "${defines[@]}" -DOUT_FILE="$out_file" \
  "$root/packaging/windows/orvel-vpn.nsi" >&2
echo "$out_file"
