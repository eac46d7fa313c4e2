#!/usr/bin/env bash
# Builds the libraries the Windows programs link against (gRPC, protobuf, Abseil, c-ares, RE2,
# libzip) as static x86_64-w64-mingw32 libraries from Debian's own source packages, once,
# into a cache outside the checkout. Prints the prefix (include/, lib/, lib/cmake/) on its last line.
# Every library is compiled for Windows 7 (_WIN32_WINNT 0x0601), the oldest system the programs
# load on, so that none of them takes a newer Windows function as a static import. Only what the
# programs link is built: the control channel is clear-text gRPC on the loopback address, so gRPC's
# grpc++_unsecure and the libraries under it (no TLS, hence no OpenSSL; not the secure grpc/grpc++
# pair, nor the ALTS, error-details, reflection or channelz extras, nor the code generators'
# support library), protobuf's runtime libraries (not libprotoc); no tests or tools. Each step's
# time is kept in <cache>/<key>/TIMES.
#
#   scripts/windows-deps.sh            build when the cache lacks this recipe, then print the prefix
#   scripts/windows-deps.sh --print    print the prefix if it is built, else exit 1
#
# Cache: ${ORVEL_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvel/windows-deps}/<key>,
# where <key> is a hash of this script's lines other than comments (the upstream versions below and
# every build step), so that a change of a comment keeps the cache. The first build takes a good
# part of a cold test run (README.md gives the measured times); later runs reuse it without
# touching the network.
#
# apt is given a private configuration (its own source list and package lists under the work
# folder) whose deb-src entries are derived from the machine's own sources; the machine's apt
# configuration is never changed.
set -euo pipefail

# Upstream versions, as Debian 12 packages them. protoc and grpc_cpp_plugin come from the build
# machine's Debian packages (protobuf-compiler, protobuf-compiler-grpc) and must match.
declare -A UPSTREAM=(
  [abseil]=20220623.1
  [c-ares]=1.18.1
  [re2]=20220601
  [protobuf]=3.21.12
  [libzip]=1.7.3
  [grpc]=1.51.1
)
ORDER=(abseil c-ares re2 protobuf libzip grpc)
TRIPLET=x86_64-w64-mingw32

SCRIPT=$(readlink -f "$0")
CACHE_ROOT=${ORVEL_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvel/windows-deps}
KEY=$(grep -Ev '^[[:space:]]*#' "$SCRIPT" | sha256sum | cut -c1-16)
DEST=$CACHE_ROOT/$KEY

if [ -f "$DEST/.complete" ]; then
  echo "$DEST/prefix"
  exit 0
fi
if [ "${1:-}" = "--print" ]; then
  echo "windows-deps: the dependency stack is not built yet (run scripts/windows-deps.sh)" >&2
  exit 1
fi

mkdir -p "$CACHE_ROOT"
exec 9>"$CACHE_ROOT/.lock"
if ! flock -n 9; then
  echo "windows-deps: another build of the stack is running; waiting for it" >&2
  flock 9
fi
if [ -f "$DEST/.complete" ]; then
  echo "$DEST/prefix"
  exit 0
fi

JOBS=${JOBS:-$(nproc)}
WORK=$CACHE_ROOT/$KEY.work
rm -rf "$WORK" "$DEST"
mkdir -p "$WORK"/{src,build,apt/lists/partial,apt/sources.list.d,apt/archives/partial} "$DEST"
PREFIX=$DEST/prefix
LOG=$WORK/build.log
START=$(date +%s)
say() { echo "windows-deps: $*" >&2; }
# Each step's wall time and the processor time of its processes (user and system, every child
# waited for), for the cache's TIMES file: on a busy machine the wall time grows, the processor
# time hardly does.
TICKS=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $16 + $17 }' "/proc/$$/stat"; }
step_start() {
  STEP_WALL=$(date +%s)
  STEP_CPU=$(cpu_ticks)
}
step_done() {
  echo "$1 $(($(date +%s) - STEP_WALL)) s, processor $((($(cpu_ticks) - STEP_CPU) / TICKS)) s" \
    >>"$WORK/TIMES"
}
say "building the Windows dependency stack into $DEST (log: $LOG)"

# --- sources ---------------------------------------------------------------------------------
# deb-src entries from the machine's own deb entries, one-line and deb822 formats alike.
APT=$WORK/apt
: >"$APT/sources.list"
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >>"$APT/sources.list"
fi
for f in /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$APT/sources.list"
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  # Every stanza whose Types include deb gets Types: deb-src.
  awk 'BEGIN{RS=""; ORS="\n\n"} /(^|\n)Types:[^\n]*[[:space:]]deb([[:space:]]|$)/ {
         sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >"$APT/sources.list.d/$(basename "$f")"
done
APT_OPTS=(
  -o Dir::Etc::SourceList="$APT/sources.list"
  -o Dir::Etc::SourceParts="$APT/sources.list.d"
  -o Dir::State::Lists="$APT/lists"
  -o Dir::Cache::Archives="$APT/archives"
  -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache=""
  -o Debug::NoLocking=1
)
say "reading the source package lists"
step_start
apt-get "${APT_OPTS[@]}" -qq update >>"$LOG" 2>&1

# Downloads and unpacks one source package: the newest version of the wanted upstream release
# whose files can still be fetched (a security update's files may have left the mirror).
VERSIONS=$WORK/VERSIONS
: >"$VERSIONS"
fetch_source() {
  local pkg=$1 want=$2 dir=$WORK/src/$1
  local versions
  versions=$(apt-cache "${APT_OPTS[@]}" showsrc "$pkg" 2>/dev/null |
    sed -n "s/^Version: //p" | grep -E "^([0-9]+:)?${want//./\\.}" | sort -rV | uniq)
  if [ -z "$versions" ]; then
    say "no source of $pkg $want in the package lists"
    return 1
  fi
  local v
  for v in $versions; do
    rm -rf "$dir.dl" && mkdir -p "$dir.dl"
    if (cd "$dir.dl" && apt-get "${APT_OPTS[@]}" -qq --download-only source "$pkg=$v") >>"$LOG" 2>&1; then
      (cd "$dir.dl" && dpkg-source --no-check -x ./*.dsc "$dir") >>"$LOG" 2>&1
      rm -rf "$dir.dl"
      echo "$pkg $v" >>"$VERSIONS"
      say "source $pkg $v"
      return 0
    fi
    say "source $pkg $v could not be fetched; trying an older one"
  done
  return 1
}
for p in "${ORDER[@]}"; do fetch_source "$p" "${UPSTREAM[$p]}"; done
step_done sources

# --- build -----------------------------------------------------------------------------------
# Windows 7 as the API level of every library: the headers then hide what newer systems added
# (e.g. GetSystemTimePreciseAsFileTime), so that nothing links it as a static import.
WIN7_DEFS="-D_WIN32_WINNT=0x0601 -DWINVER=0x0601"
TOOLCHAIN=$WORK/toolchain.cmake
cat >"$TOOLCHAIN" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $TRIPLET-gcc-posix)
set(CMAKE_CXX_COMPILER $TRIPLET-g++-posix)
set(CMAKE_RC_COMPILER $TRIPLET-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$TRIPLET $PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_C_FLAGS_INIT "$WIN7_DEFS")
set(CMAKE_CXX_FLAGS_INIT "$WIN7_DEFS")
EOF
ZLIB_A=/usr/$TRIPLET/lib/libz.a
CMAKE_COMMON=(
  -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_PREFIX_PATH="$PREFIX"
  -DCMAKE_CXX_STANDARD=17 -DCMAKE_CXX_STANDARD_REQUIRED=ON -DCMAKE_POSITION_INDEPENDENT_CODE=OFF
  -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF
  -DZLIB_LIBRARY="$ZLIB_A" -DZLIB_INCLUDE_DIR=/usr/$TRIPLET/include
)
# Configures, builds and installs one CMake project. <targets>: the targets to build, separated by
# spaces, or "all"; the install step then must not name anything left unbuilt.
cmake_configure() { # <name> <source dir> [cmake args...]
  local name=$1 src=$2
  shift 2
  cmake -S "$src" -B "$WORK/build/$name" "${CMAKE_COMMON[@]}" "$@" >>"$LOG" 2>&1
}
cmake_build() { # <name> <source dir> <targets> [cmake args...]
  local name=$1 src=$2 targets=$3
  step_start
  shift 3
  say "building $name"
  cmake_configure "$name" "$src" "$@"
  if [ "$targets" = all ]; then
    cmake --build "$WORK/build/$name" -j"$JOBS" >>"$LOG" 2>&1
  else
    # shellcheck disable=SC2086 # a list of target names
    cmake --build "$WORK/build/$name" -j"$JOBS" --target $targets >>"$LOG" 2>&1
  fi
  cmake --install "$WORK/build/$name" >>"$LOG" 2>&1
  step_done "$name"
}
trap 'say "failed; the last lines of $LOG:"; tail -n 30 "$LOG" >&2' ERR

cmake_build abseil "$WORK/src/abseil" all -DABSL_PROPAGATE_CXX_STD=ON -DABSL_ENABLE_INSTALL=ON \
  -DABSL_BUILD_TESTING=OFF -DABSL_USE_EXTERNAL_GOOGLETEST=ON

# Debian's security fixes use INADDRSZ, which only the Unix headers define.
cmake_build c-ares "$WORK/src/c-ares" all -DCMAKE_C_FLAGS="$WIN7_DEFS -DINADDRSZ=4" \
  -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF \
  -DCARES_INSTALL=ON

# Debian's RE2 tarball leaves out the generated Unicode tables; make them with RE2's own scripts
# from the Unicode data files of Debian's unicode-data package.
(
  cd "$WORK/src/re2/re2"
  UCD=/usr/share/unicode
  [ -f "$UCD/UnicodeData.txt" ] || UCD=/usr/share/unicode-data
  sed -i "s|^_UNICODE_DIR = .*|_UNICODE_DIR = \"$UCD\"|" unicode.py
  [ -f unicode_casefold.cc ] || python3 make_unicode_casefold.py >unicode_casefold.cc
  [ -f unicode_groups.cc ] || python3 make_unicode_groups.py >unicode_groups.cc
  [ -f perl_groups.cc ] || perl make_perl_groups.pl >perl_groups.cc
) >>"$LOG" 2>&1
cmake_build re2 "$WORK/src/re2" all -DRE2_BUILD_TESTING=OFF

# protobuf's runtime (libprotobuf, and libprotobuf-lite, which its CMake package always names); no
# libprotoc: the code generators run on the build machine.
cmake_build protobuf "$WORK/src/protobuf" "libprotobuf libprotobuf-lite" \
  -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF \
  -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_BUILD_EXAMPLES=OFF

# libzip with Windows CNG as its crypto backend (WinZip AES).
cmake_build libzip "$WORK/src/libzip" all -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_OPENSSL=OFF \
  -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_BZIP2=OFF \
  -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
  -DBUILD_DOC=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Nettle=ON

# gRPC against the libraries above: grpc++_unsecure and what it links (grpc_unsecure, gpr, upb,
# address_sorting); no code generators (the host's are used) and no tests. Its configure step
# downloads the protos of optional plugins unless their folders exist. The libraries left unbuilt
# are taken out of gRPC's install rules, so that the installed CMake package names only files that
# exist. No TLS library: an SSL provider other than "module" or "package" makes gRPC look for none
# (only the secure libraries, not built here, would need one). Its protobuf is looked up as a CMake
# package, which (without libprotoc) gives the generators' support library nothing to link.
for d in opencensus-proto/src envoy-api googleapis xds protoc-gen-validate; do
  mkdir -p "$WORK/src/grpc/third_party/$d"
done
GRPC_UNBUILT='grpc|grpc\+\+|grpc\+\+_alts|grpc\+\+_error_details|grpc\+\+_reflection'
GRPC_UNBUILT+='|grpcpp_channelz|grpc_plugin_support'
perl -0pi -e "s/^  install\(TARGETS (?:$GRPC_UNBUILT) EXPORT gRPCTargets\n.*?^  \)\n//smg" \
  "$WORK/src/grpc/CMakeLists.txt"
if grep -En "install\(TARGETS ($GRPC_UNBUILT) " "$WORK/src/grpc/CMakeLists.txt" >>"$LOG"; then
  say "gRPC's install rules still name a library that is not built"
  false
fi
cmake_build grpc "$WORK/src/grpc" "grpc++_unsecure" -DgRPC_INSTALL=ON -DgRPC_BUILD_TESTS=OFF \
  -DgRPC_BUILD_CODEGEN=OFF -DgRPC_BUILD_CSHARP_EXT=OFF -DgRPC_ABSL_PROVIDER=package \
  -DgRPC_CARES_PROVIDER=package -DgRPC_PROTOBUF_PROVIDER=package \
  -DgRPC_PROTOBUF_PACKAGE_TYPE=CONFIG -DgRPC_RE2_PROVIDER=package -DgRPC_SSL_PROVIDER=none \
  -DgRPC_ZLIB_PROVIDER=package -DgRPC_BENCHMARK_PROVIDER=none \
  -D_gRPC_PROTOBUF_PROTOC_EXECUTABLE="$(command -v protoc)"
# pkg-config files of the libraries not built.
rm -f "$PREFIX"/lib/pkgconfig/grpc.pc "$PREFIX"/lib/pkgconfig/grpc++.pc

# The stack as the programs use it: the CMake packages found (each names only files that exist)
# and a program linked against grpc++_unsecure, protobuf and libzip.
say "checking the stack"
step_start
mkdir -p "$WORK/check"
cat >"$WORK/check/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(orvel_deps_check CXX)
find_package(protobuf CONFIG REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(libzip CONFIG REQUIRED)
add_executable(check check.cpp)
target_link_libraries(check PRIVATE gRPC::grpc++_unsecure protobuf::libprotobuf libzip::zip)
EOF
cat >"$WORK/check/check.cpp" <<'EOF'
#include <google/protobuf/stubs/common.h>
#include <grpcpp/grpcpp.h>
#include <zip.h>
#include <cstdio>
int main() {
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  std::printf("%s %d %s %d\n", grpc::Version().c_str(), GOOGLE_PROTOBUF_VERSION,
              zip_libzip_version(), channel != nullptr);
  return 0;
}
EOF
cmake_configure check "$WORK/check"
cmake --build "$WORK/build/check" -j"$JOBS" >>"$LOG" 2>&1
step_done check

trap - ERR
echo "total $(($(date +%s) - START)) s, processor $(($(cpu_ticks) / TICKS)) s" >>"$WORK/TIMES"
mv "$VERSIONS" "$WORK/TIMES" "$DEST/"
touch "$DEST/.complete"
rm -rf "$WORK"
say "done in $(($(date +%s) - START)) s: $(tr '\n' ' ' <"$DEST/VERSIONS")"
echo "$DEST/prefix"
