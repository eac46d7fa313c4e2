#!/usr/bin/env bash
# Builds the benchmarks, runs every bench_* program in <build>/bench/ (standard output to
# /dev/null, since loggers write there), prints each result and then the ratios listed below.
#   ./scripts/bench.sh                              all benchmarks
#   ./scripts/bench.sh --benchmark_filter=Logger    arguments go to every benchmark program
# BUILD_DIR (default build) and BUILD_TYPE (default RelWithDebInfo) as for scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}

# Ratios to print: "<label>|<numerator benchmark>|<denominator benchmark>", each compared by
# items per second. Add a line here for a new pair.
RATIOS=(
  "logger entries/s: orvel logger (file+console+subscriber) / spdlog basic file sink|BM_OrvelLogger|BM_SpdlogBasicFile"
  "logger entries/s: orvel logger (file+console+subscriber) / spdlog file+console flushed|BM_OrvelLogger|BM_SpdlogFileAndConsoleFlushed"
  "log export bytes/s (200 MiB of logs): orvel export (libzip Deflate + AES-256) / 7z a -tzip -mem=AES256|BM_LogExport|BM_7zZipAes256"
)

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
if [ "$build_type" = "Debug" ] || [ -z "$build_type" ]; then
  echo "bench: warning: $BUILD_DIR is a '${build_type:-unset}' build; figures will be low" >&2
fi
ninja -C "$BUILD_DIR" -j"${JOBS:-$(nproc)}" benchmarks >/dev/null

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
shopt -s nullglob
ran=0
for bin in "$BUILD_DIR"/bench/bench_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  echo "== $name" >&2
  "$bin" --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" >/dev/null
  ran=$((ran + 1))
done
if [ "$ran" -eq 0 ]; then
  echo "bench: no benchmark programs in $BUILD_DIR/bench" >&2
  exit 1
fi

all="$results/all.json"
jq -s '[.[].benchmarks[]]' "$results"/bench_*.json >"$all"

echo
printf '%-50s %14s %16s  %s\n' benchmark items/s "time/op" notes
jq -r '.[] | [.name, ((.items_per_second // 0) | floor | tostring),
               ((.real_time * 10 | round / 10 | tostring) + " " + .time_unit),
               (if .delivered then "delivered to subscriber: \(.delivered * 100 | round)%" else "" end)]
             | @tsv' "$all" |
  while IFS=$'\t' read -r n ips t note; do printf '%-50s %14s %16s  %s\n' "$n" "$ips" "$t" "$note"; done

echo
for line in "${RATIOS[@]}"; do
  IFS='|' read -r label num den <<<"$line"
  ratio=$(jq -r --arg a "$num" --arg b "$den" '
    def pick($n): map(select(.name == $n or (.name | startswith($n + "/")))) | first | .items_per_second;
    pick($a) as $x | pick($b) as $y |
    if $x == null or $y == null or $y == 0 then "n/a" else ($x / $y * 1000 | round / 1000 | tostring) end' "$all")
  echo "ratio  $label: $ratio"
done
