#!/usr/bin/env bash
# Builds the release packages into dist/:
#   ./scripts/package.sh [--engines DIR]
#   dist/orvel-vpn_<version>_amd64.deb      Debian package (packaging/linux/build-deb.sh)
#   dist/OrvelVPN-<version>-setup.exe       Windows installer (packaging/windows/build-installer.sh)
#   dist/SHA256SUMS
# DIR holds the outside programs: OrvelRouting and OrvelBypass for Linux, OrvelRouting.exe and
# OrvelBypass.exe for Windows (the sing-box routing engine and the ByeDPI bypass proxy). Without
# --engines the packages are built without them, and the installed product cannot connect until
# they are put next to the service. The test stand-ins are refused.
# Builds first: the page (scripts/setup.sh), a release build of the Linux programs with Debian's
# hardening flags in build/release, and the Windows programs (scripts/build-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

engines=""
while [ $# -gt 0 ]; do
  case "$1" in
    --engines)
      [ $# -ge 2 ] || { echo "package: --engines needs a folder" >&2; exit 2; }
      engines=$2
      shift 2
      ;;
    --engines=*) engines=${1#--engines=}; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "package: unknown argument $1" >&2; exit 2 ;;
  esac
done

version=$(sed -n 's/^set(ORVEL_VERSION "\([^"]*\)")$/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package: no ORVEL_VERSION in CMakeLists.txt" >&2; exit 1; }
dist=$root/dist

# Which outside programs DIR holds, per platform: both of a platform's pair, or none of it.
linux_engines=""
windows_engines=""
missing_notes=()
if [ -n "$engines" ]; then
  [ -d "$engines" ] || { echo "package: $engines is not a folder" >&2; exit 2; }
  engines=$(cd "$engines" && pwd)
  for platform in linux windows; do
    suffix=""
    [ "$platform" = windows ] && suffix=.exe
    have=0
    for name in OrvelRouting OrvelBypass; do
      if [ -f "$engines/$name$suffix" ]; then
        have=$((have + 1))
        if grep -q -a -E 'ORVEL_(BYPASS_)?STANDIN_' "$engines/$name$suffix"; then
          echo "package: $engines/$name$suffix is a test stand-in, not the real program" >&2
          exit 1
        fi
      fi
    done
    case "$have" in
      2) if [ "$platform" = linux ]; then linux_engines=$engines; else windows_engines=$engines; fi ;;
      0) missing_notes+=("$platform: $engines holds neither OrvelRouting$suffix nor OrvelBypass$suffix") ;;
      *) echo "package: $engines holds only one of OrvelRouting$suffix and OrvelBypass$suffix" >&2
         exit 1 ;;
    esac
  done
else
  missing_notes+=("no --engines folder given")
fi

warn_missing() {
  ((${#missing_notes[@]})) || return 0
  cat >&2 <<EOT
################################################################################
#  WARNING: PACKAGES WITHOUT THE ROUTING ENGINE AND THE BYPASS PROXY
EOT
  for note in "${missing_notes[@]}"; do echo "#    $note" >&2; done
  cat >&2 <<EOT
#  The affected packages install Orvel VPN WITHOUT OrvelRouting (sing-box) and
#  OrvelBypass (ByeDPI): connecting fails, naming the missing program, until
#  they are put next to the service:
#    Linux:   /usr/lib/orvel-vpn/OrvelRouting, /usr/lib/orvel-vpn/OrvelBypass
#    Windows: OrvelRouting.exe, OrvelBypass.exe in the installation folder
#  Build release packages with: ./scripts/package.sh --engines DIR
################################################################################
EOT
}
warn_missing

./scripts/setup.sh

# Linux: a release build with Debian's compiler and linker flags (-O2, hardening included),
# without tests, benchmarks or stand-ins. (GCC 12 at -O3 reports a false free-nonheap-object
# warning in the standard library's futures, so the optimisation level is Debian's.)
release=build/release
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVEL_BUILD_TESTS=OFF -DORVEL_BUILD_BENCHMARKS=OFF \
  -DCMAKE_C_FLAGS="$cppflags $(dpkg-buildflags --get CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
ninja -C "$release" -j"${JOBS:-$(nproc)}" orvel-service orvel-vpn orvelctl

# Windows: the cross build (it builds the cached dependency stack first when it is missing).
./scripts/build-windows.sh >/dev/null

rm -rf "$dist"
mkdir -p "$dist"
packaging/linux/build-deb.sh "$release" "$dist" $linux_engines >/dev/null
packaging/windows/build-installer.sh "$dist" $windows_engines >/dev/null

(cd "$dist" && sha256sum "orvel-vpn_${version}_amd64.deb" "OrvelVPN-${version}-setup.exe" >SHA256SUMS)
echo "package: written to $dist:"
(cd "$dist" && ls -l && cat SHA256SUMS)
# Lintian's verdict on the package as built (the package tests hold it to no errors or warnings;
# outside programs given with --engines may add tags of their own).
if lintian --fail-on error,warning "$dist/orvel-vpn_${version}_amd64.deb"; then
  echo "package: lintian reports no errors or warnings"
else
  echo "package: LINTIAN REPORTS THE ERRORS OR WARNINGS ABOVE" >&2
fi
warn_missing
