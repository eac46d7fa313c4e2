#!/usr/bin/env bash
# Fuzzes one parser of outside input with AFL++ for a number of minutes.
#   ./scripts/fuzz.sh TARGET MINUTES   e.g. ./scripts/fuzz.sh template 10
#   ./scripts/fuzz.sh --list           the targets (tests/fuzz/fuzz_<name>.cpp)
# The targets are built with GCC (the code needs GCC 12) and AddressSanitizer +
# UndefinedBehaviorSanitizer into build-fuzz/, every object with GCC's trace-pc coverage, which
# tests/fuzz/afl_coverage.cpp feeds to AFL++'s runtime (ORVEL_FUZZ=AFL; Debian's afl-g++-fast
# cannot be used: its GCC plugin refuses to load into Debian's GCC 12 over a version check). The run starts from the seed
# corpus tests/fuzz/corpus/TARGET and keeps its findings in build-fuzz/findings/TARGET (crashes in
# its default/crashes/). A second run of the same target resumes from them. At the end it prints
# what the run did: execs, execs per second, crashes and hangs.
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_OUT (findings folder), FUZZ_NICE (nice
# level of afl-fuzz, default 10), BUILD_LOCK (lock file the build waits on, default
# /tmp/orvel-build.lock; the fuzzing itself runs outside the lock), FUZZ_NO_BUILD=1 (use the
# targets already built in FUZZ_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."

list_targets() {
  for f in tests/fuzz/fuzz_*.cpp; do
    f=${f##*/fuzz_}
    echo "${f%.cpp}"
  done
}

if [ "${1:-}" = "--list" ]; then
  list_targets
  exit 0
fi
if [ $# -ne 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]] || [ "$2" -lt 1 ]; then
  echo "usage: $0 TARGET MINUTES | $0 --list" >&2
  exit 2
fi
TARGET=$1
MINUTES=$2
if ! list_targets | grep -qx "$TARGET"; then
  echo "fuzz: unknown target \"$TARGET\"; the targets are:" >&2
  list_targets | sed 's/^/  /' >&2
  exit 2
fi

# AFL++ from Debian, installed the way scripts/setup.sh installs packages.
if ! command -v afl-fuzz >/dev/null || [ ! -f /usr/lib/afl/afl-compiler-rt.o ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "fuzz: installing afl++"
  export DEBIAN_FRONTEND=noninteractive
  if ! $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=600 afl++ >/dev/null; then
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=600 afl++ >/dev/null
  fi
fi

BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
OUT=${FUZZ_OUT:-$BUILD_DIR/findings/$TARGET}
LOCK=${BUILD_LOCK:-/tmp/orvel-build.lock}
BINARY=$BUILD_DIR/fuzz/fuzz_$TARGET
CORPUS=tests/fuzz/corpus/$TARGET

# Only the target and what it links are built; the sanitizers come from ORVEL_SANITIZE.
build() {
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_SANITIZE=ON -DORVEL_FUZZ=AFL \
      -DORVEL_BUILD_BENCHMARKS=OFF >/dev/null
  fi
  ninja -C "$BUILD_DIR" -j"${JOBS:-$(nproc)}" "fuzz_$TARGET" >/dev/null
}
if [ "${FUZZ_NO_BUILD:-}" = 1 ]; then
  [ -x "$BINARY" ] || { echo "fuzz: $BINARY is not built" >&2; exit 1; }
elif command -v flock >/dev/null && [ -n "$LOCK" ]; then
  touch "$LOCK" 2>/dev/null || true
  exec 9>>"$LOCK"
  flock 9
  build
  flock -u 9
  exec 9>&-
else
  build
fi

mkdir -p "$OUT"
INPUT=$CORPUS
# A folder that afl-fuzz already used is resumed ("-i -").
if [ -f "$OUT/default/fuzzer_stats" ]; then INPUT=-; fi

# A container has no CPU frequency governor to check and may send core dumps to a handler.
export AFL_SKIP_CPUFREQ=1
export AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_NO_UI=1
export AFL_NO_AFFINITY=${AFL_NO_AFFINITY:-1}
export AFL_SKIP_CRASHES=1
# Failures of the sanitizers end the run as a crash that afl-fuzz sees.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1:malloc_context_size=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1:symbolize=0}

# Dictionaries: JSON pieces for the targets that read JSON, and the target's own when it has one.
DICTS=()
case $TARGET in
  ruleset_zip | log_encoding) ;;
  *) DICTS+=(-x tests/fuzz/dict/json.dict) ;;
esac
if [ -f "tests/fuzz/dict/$TARGET.dict" ]; then DICTS+=(-x "tests/fuzz/dict/$TARGET.dict"); fi

echo "fuzz: $TARGET for $MINUTES min (findings in $OUT)"
set +e
nice -n "${FUZZ_NICE:-10}" afl-fuzz -i "$INPUT" -o "$OUT" "${DICTS[@]}" -V $((MINUTES * 60)) -t 2000+ -m none \
  -- "$BINARY" >"$OUT/afl-fuzz.log" 2>&1
status=$?
set -e

STATS=$OUT/default/fuzzer_stats
if [ ! -f "$STATS" ]; then
  echo "fuzz: afl-fuzz did not start (exit $status); its output:" >&2
  tail -n 30 "$OUT/afl-fuzz.log" >&2
  exit 1
fi
stat() { sed -n "s/^$1 *: *//p" "$STATS"; }
crashes=$(find "$OUT/default/crashes" -type f -name 'id:*' 2>/dev/null | wc -l)
hangs=$(find "$OUT/default/hangs" -type f -name 'id:*' 2>/dev/null | wc -l)
echo "fuzz: $TARGET: $(stat run_time) s, execs_done $(stat execs_done), execs_per_sec $(stat execs_per_sec), corpus $(stat corpus_count), crashes $crashes, hangs $hangs (afl-fuzz exit $status)"
if [ "$crashes" -gt 0 ]; then
  echo "fuzz: crash inputs in $OUT/default/crashes/ (replay one: $BINARY FILE)"
fi
if [ "$hangs" -gt 0 ]; then
  echo "fuzz: hang inputs in $OUT/default/hangs/"
fi
