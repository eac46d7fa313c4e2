#!/usr/bin/env bash
# Builds the libraries the Windows programs link against (gRPC, protobuf, Abseil, c-ares, RE2,
# OpenSSL, libzip) as static x86_64-w64-mingw32 libraries from Debian's own source packages, once,
# into a cache outside the checkout. Prints the prefix (include/, lib/, lib/cmake/) on its last line.
#
#   scripts/windows-deps.sh            build when the cache lacks this recipe, then print the prefix
#   scripts/windows-deps.sh --print    print the prefix if it is built, else exit 1
#
# Cache: ${ORVEL_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvel/windows-deps}/<key>,
# where <key> is a hash of this script (the upstream versions below and every build step). The
# first build takes about 40 minutes on two cores; later runs reuse it without touching the network.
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
  [openssl]=3.0.
  [protobuf]=3.21.12
  [libzip]=1.7.3
  [grpc]=1.51.1
)
ORDER=(abseil c-ares re2 openssl protobuf libzip grpc)
TRIPLET=x86_64-w64-mingw32

SCRIPT=$(readlink -f "$0")
CACHE_ROOT=${ORVEL_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvel/windows-deps}
KEY=$(sha256sum "$SCRIPT" | cut -c1-16)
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

# --- build -----------------------------------------------------------------------------------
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
EOF
ZLIB_A=/usr/$TRIPLET/lib/libz.a
CMAKE_COMMON=(
  -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_PREFIX_PATH="$PREFIX"
  -DCMAKE_CXX_STANDARD=17 -DCMAKE_CXX_STANDARD_REQUIRED=ON -DCMAKE_POSITION_INDEPENDENT_CODE=OFF
  -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF
  -DZLIB_LIBRARY="$ZLIB_A" -DZLIB_INCLUDE_DIR=/usr/$TRIPLET/include
)
cmake_build() { # <name> <source dir> [cmake args...]
  local name=$1 src=$2 t0=$SECONDS
  shift 2
  say "building $name"
  cmake -S "$src" -B "$WORK/build/$name" "${CMAKE_COMMON[@]}" "$@" >>"$LOG" 2>&1
  cmake --build "$WORK/build/$name" -j"$JOBS" >>"$LOG" 2>&1
  cmake --install "$WORK/build/$name" >>"$LOG" 2>&1
  echo "$name $((SECONDS - t0)) s" >>"$WORK/TIMES"
}
trap 'say "failed; the last lines of $LOG:"; tail -n 30 "$LOG" >&2' ERR

cmake_build abseil "$WORK/src/abseil" -DABSL_PROPAGATE_CXX_STD=ON -DABSL_ENABLE_INSTALL=ON \
  -DABSL_BUILD_TESTING=OFF -DABSL_USE_EXTERNAL_GOOGLETEST=ON

# Debian's security fixes use INADDRSZ, which only the Unix headers define.
cmake_build c-ares "$WORK/src/c-ares" -DCMAKE_C_FLAGS=-DINADDRSZ=4 -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF \
  -DCARES_BUILD_TESTS=OFF -DCARES_INSTALL=ON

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
cmake_build re2 "$WORK/src/re2" -DRE2_BUILD_TESTING=OFF

say "building openssl"
(
  t0=$SECONDS
  cd "$WORK/src/openssl"
  ./Configure mingw64 no-shared no-tests no-module --cross-compile-prefix=$TRIPLET- \
    --prefix="$PREFIX" --libdir=lib
  make -j"$JOBS" build_libs
  make install_dev
  echo "openssl $((SECONDS - t0)) s" >>"$WORK/TIMES"
) >>"$LOG" 2>&1

# libprotoc too: gRPC's build links its (unused) plugin support library against it.
cmake_build protobuf "$WORK/src/protobuf" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
  -Dprotobuf_BUILD_LIBPROTOC=ON -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF \
  -Dprotobuf_BUILD_EXAMPLES=OFF

# libzip with Windows CNG as its crypto backend (WinZip AES).
cmake_build libzip "$WORK/src/libzip" -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_OPENSSL=OFF \
  -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_BZIP2=OFF \
  -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
  -DBUILD_DOC=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Nettle=ON

# gRPC against the libraries above; no code generators (the host's are used) and no tests. Its
# configure step downloads the protos of optional plugins unless their folders exist.
for d in opencensus-proto/src envoy-api googleapis xds protoc-gen-validate; do
  mkdir -p "$WORK/src/grpc/third_party/$d"
done
cmake_build grpc "$WORK/src/grpc" -DgRPC_INSTALL=ON -DgRPC_BUILD_TESTS=OFF -DgRPC_BUILD_CODEGEN=OFF \
  -DgRPC_BUILD_CSHARP_EXT=OFF -DgRPC_ABSL_PROVIDER=package -DgRPC_CARES_PROVIDER=package \
  -DgRPC_PROTOBUF_PROVIDER=package -DgRPC_RE2_PROVIDER=package -DgRPC_SSL_PROVIDER=package \
  -DgRPC_ZLIB_PROVIDER=package -DgRPC_BENCHMARK_PROVIDER=none -DOPENSSL_USE_STATIC_LIBS=ON \
  -DOPENSSL_ROOT_DIR="$PREFIX" -D_gRPC_PROTOBUF_PROTOC_EXECUTABLE="$(command -v protoc)"

trap - ERR
echo "total $(($(date +%s) - START)) s" >>"$WORK/TIMES"
mv "$VERSIONS" "$WORK/TIMES" "$DEST/"
touch "$DEST/.complete"
rm -rf "$WORK"
say "done in $(($(date +%s) - START)) s: $(tr '\n' ' ' <"$DEST/VERSIONS")"
echo "$DEST/prefix"
