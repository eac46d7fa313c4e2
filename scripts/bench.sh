#!/usr/bin/env bash
# Builds the benchmarks and prints every figure, each beside its reference, in one run:
#   - the bench_* programs in <build>/bench/ (Google Benchmark; standard output to /dev/null, since
#     loggers write there): logger, log export beside 7z, configuration processing;
#   - <build>/bench/service_figures: the real service program with the stand-in engine and proxy
#     over its control channel: connect latency, idle wake-ups per thread, idle memory;
#   - <build>/bench/desktop_figures: the real desktop program under Xvfb with the real service:
#     time to the first paint of the running state, from the tray's Show to that paint, and memory
#     of the program with every process below it, window shown and hidden.
#   ./scripts/bench.sh                              everything
#   ./scripts/bench.sh --benchmark_filter=Logger    arguments go to every bench_* program
# BUILD_DIR (default build) and BUILD_TYPE (default RelWithDebInfo) as for scripts/build.sh;
# CONNECT_CYCLES (default 30), IDLE_SECONDS (default 30) and SOAK_CYCLES (default 1000) for the
# service figures (the network change needs root: it runs in a namespace of its own), SHOW_CYCLES
# (default 5) for the desktop's. A part that fails is reported and the others still run; the exit
# status is then 1.
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh || exit 1
BUILD_DIR=${BUILD_DIR:-build}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
if awk -v n="$(nproc)" '{ exit !($1 > n / 2) }' /proc/loadavg; then
  echo "bench: warning: the machine is busy; figures will be low and spread" >&2
fi

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null ||
    exit 1
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
if [ "$build_type" = "Debug" ] || [ -z "$build_type" ]; then
  echo "bench: warning: $BUILD_DIR is a '${build_type:-unset}' build; figures will be low" >&2
fi
ninja -C "$BUILD_DIR" -j"${JOBS:-$(nproc)}" benchmarks orvel-vpn orvel-vpn-window >/dev/null || exit 1

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
failed=0

# --- Google Benchmark programs
shopt -s nullglob
for bin in "$BUILD_DIR"/bench/bench_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  echo "== $name" >&2
  if ! "$bin" --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" >/dev/null; then
    echo "bench: $name failed" >&2
    failed=1
    rm -f "$results/$name.json"
  fi
done
all="$results/all.json"
files=("$results"/bench_*.json)
if [ ${#files[@]} -gt 0 ]; then
  jq -s '[.[].benchmarks[]]' "${files[@]}" >"$all"
else
  echo '[]' >"$all"
fi

# --- The service program
figures="$results/figures.txt"
: >"$figures"
echo "== service_figures" >&2
if ! "$BUILD_DIR/bench/service_figures" "$BUILD_DIR/bin/orvel-service" "$BUILD_DIR/standins" \
  "${CONNECT_CYCLES:-30}" "${IDLE_SECONDS:-30}" "${SOAK_CYCLES:-1000}" >>"$figures"; then
  echo "bench: service_figures failed" >&2
  failed=1
fi

# --- The desktop program
echo "== desktop_figures" >&2
if ! "$BUILD_DIR/bench/desktop_figures" "$BUILD_DIR/bin/orvel-vpn" "$BUILD_DIR/bin/orvel-service" \
  "$BUILD_DIR/standins" "${SHOW_CYCLES:-5}" >>"$figures"; then
  echo "bench: desktop_figures failed" >&2
  failed=1
fi

# --- The desktop program on Windows, under wine (when the cross build has its tests): the hidden
# program's processes and private bytes, from the test that hides and shows the window.
if [ -f build/windows/CTestTestfile.cmake ] && command -v wine >/dev/null; then
  echo "== windows hidden desktop (wine)" >&2
  ctest --test-dir build/windows -V -R 'DesktopWindowsTest.HiddenWindowEndsItsWebView' 2>/dev/null |
    sed -n 's/^[0-9]*: \(figure windows_[a-z_]* [0-9.]*\)\r\{0,1\}$/\1/p' >>"$figures"
fi

echo
printf '%-58s %14s %16s  %s\n' benchmark items/s "time/op" notes
jq -r '.[] | [.name, ((.items_per_second // 0) | floor | tostring),
               ((.real_time * 10 | round / 10 | tostring) + " " + .time_unit),
               ((if .archive_MiB then "archive \(.archive_MiB * 100 | round / 100) MiB " else "" end) +
                (if .delivered then "delivered to subscriber: \(.delivered * 100 | round)%" else "" end))]
             | @tsv' "$all" |
  while IFS=$'\t' read -r n ips t note; do printf '%-58s %14s %16s  %s\n' "$n" "$ips" "$t" "$note"; done

# A benchmark's field: pick NAME FIELD (first run whose name is NAME or starts with NAME/).
pick() {
  jq -r --arg n "$1" --arg f "$2" '
    map(select(.name == $n or (.name | startswith($n + "/")))) | first | .[$f] // empty' "$all"
}
# A figure of the service or desktop program.
figure() { awk -v k="$1" '$1 == "figure" && $2 == k { print $3; exit }' "$figures"; }
# ratio A B: A / B to three places, or n/a.
ratio() {
  if [ -z "$1" ] || [ -z "$2" ]; then echo "n/a"; return; fi
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.3f\n", a / b }'
}
# time of a benchmark in ms
time_ms() {
  jq -r --arg n "$1" '
    map(select(.name == $n or (.name | startswith($n + "/")))) | first |
    if . == null then empty else
      .real_time * ({"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1000}[.time_unit]) end' "$all"
}

echo
echo "figures as ratios to their references (below 1 is better for times and sizes, above 1 for rates):"
line() { printf '  %-86s %s\n' "$1" "$2"; }
line "logger entries/s: orvel (file+console+subscriber) / spdlog basic file sink" \
  "$(ratio "$(pick BM_OrvelLogger items_per_second)" "$(pick BM_SpdlogBasicFile items_per_second)")"
line "logger entries/s: orvel / spdlog file+console flushed per line (same durability)" \
  "$(ratio "$(pick BM_OrvelLogger items_per_second)" "$(pick BM_SpdlogFileAndConsoleFlushed items_per_second)")"
line "log export bytes/s (200 MiB): orvel (Deflate + AES-256) / 7z a -tzip -mem=AES256" \
  "$(ratio "$(pick BM_LogExport items_per_second)" "$(pick BM_7zZipAes256 items_per_second)")"
# 7z at the -mx level whose archive comes closest in size to ours (the default level is 5).
ours_mib=$(pick BM_LogExport archive_MiB)
if [ -n "$ours_mib" ]; then
  closest=$(jq -r --argjson ours "$ours_mib" '
    [ .[] | select(.name | startswith("BM_7zZipAes256")) | select(.archive_MiB != null)
      | {level: (if (.name | startswith("BM_7zZipAes256Level/")) then (.name | split("/")[1])
                 else "5" end),
         mib: .archive_MiB, ips: .items_per_second} ]
    | sort_by((.mib - $ours) | fabs) | first
    | if . == null then empty else "\(.level) \(.mib) \(.ips)" end' "$all")
  if [ -n "$closest" ]; then
    read -r level mib ips <<<"$closest"
    line "log export bytes/s at equal archive size: orvel ($(printf %.2f "$ours_mib") MiB) / 7z -mx=$level ($(printf %.2f "$mib") MiB)" \
      "$(ratio "$(pick BM_LogExport items_per_second)" "$ips")"
  fi
fi
line "processConfig of the embedded template: time / 0.5 ms goal ($(printf %.3f "$(time_ms BM_ProcessEmbeddedTemplate || echo 0)") ms)" \
  "$(ratio "$(time_ms BM_ProcessEmbeddedTemplate)" 0.5)"
median=$(figure connect_median_ms)
line "connect -> running, median of ${CONNECT_CYCLES:-30} (p10 $(figure connect_p10_ms), p90 $(figure connect_p90_ms) ms) / 200 ms probe floor" \
  "$(ratio "$median" 200)"
line "idle service wake-ups/s of our own threads, no client (goal 0; gRPC's own: $(figure service_idle_grpc_wakeups_per_s))" \
  "$(figure service_idle_own_wakeups_per_s)"
line "idle service wake-ups/s of our own threads, a status stream open (gRPC's own: $(figure service_watched_grpc_wakeups_per_s))" \
  "$(figure service_watched_own_wakeups_per_s)"
line "idle service memory: private kB (proportional $(figure service_idle_pss_kb) kB)" \
  "$(figure service_idle_private_kb)"
# The network change's floor: the watcher's quiet period (2 s) and a connect of the stand-in
# engine (its start and readiness check).
refresh=$(figure network_refresh_median_ms)
refresh_floor=$(awk -v c="$median" 'BEGIN { if (c != "") printf "%.1f", 2000 + c }')
line "network change -> engine running again, median of 5 ($(printf %.0f "${refresh:-0}") ms) / quiet period 2000 ms + stand-in connect (${refresh_floor:-n/a} ms)" \
  "$(ratio "$refresh" "$refresh_floor")"
line "service CPU per connect+disconnect over a soak of $(figure soak_cycles | cut -d. -f1) cycles: ms (private memory after it $(figure soak_service_private_kb | cut -d. -f1) kB)" \
  "$(figure soak_service_cpu_ms_per_cycle)"
line "service anonymous memory over the soak: growth from its first tenth to its end, kB (a leak grows; at the end $(figure soak_service_anon_kb | cut -d. -f1) kB)" \
  "$(figure soak_service_anon_growth_kb | cut -d. -f1)"
hidden=$(figure desktop_hidden_pss_mb)
line "desktop program, window hidden, all its processes ($(figure desktop_hidden_processes)): PSS / 50 MB goal ($(printf %.1f "${hidden:-0}") MB)" \
  "$(ratio "$hidden" 50)"
show=$(figure desktop_show_paint_ms)
first=$(figure desktop_first_paint_ms)
line "desktop tray Show -> page painted with the current state, median of ${SHOW_CYCLES:-5}: time / 300 ms goal ($(printf %.0f "${show:-0}") ms)" \
  "$(ratio "$show" 300)"
line "desktop tray Show -> painted / first start -> painted ($(printf %.0f "${first:-0}") ms)" \
  "$(ratio "$show" "$first")"
line "desktop window closed -> its processes gone, median (grace period 5000 ms included): ms" \
  "$(printf %.0f "$(figure desktop_hidden_gone_ms || echo 0)")"
line "Windows (wine, stand-in runtime), window hidden: processes / private kB (working set $(figure windows_hidden_working_set_kb) kB)" \
  "$(figure windows_hidden_processes) / $(figure windows_hidden_private_kb)"
shown=$(figure desktop_shown_pss_mb)
line "desktop program and its processes, window shown (reported; was 214 MB before the window process): PSS MB" \
  "$(printf %.1f "${shown:-0}")"
exit "$failed"
