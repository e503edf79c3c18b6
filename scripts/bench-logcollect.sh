#!/usr/bin/env bash
# Log collection speed beside `zip -r` on the same folder of log-like files (not part of ctest).
# Usage: scripts/bench-logcollect.sh [megabytes, default 300] [rounds, default 3 (at least 3)]
# Builds the benchmark in Release (VLM_BENCH_BUILD_DIR, default build/bench), writes the files in a
# temporary folder, runs both in interleaved rounds and prints each round, the median and range of
# both rates and the ratio of the medians beside its goal (at least 0.8); it exits non-zero when
# the ratio misses the goal.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
megabytes="${1:-300}"
rounds="${2:-3}"
[[ "$megabytes" =~ ^[1-9][0-9]*$ && "$rounds" =~ ^[0-9]+$ ]] && ((rounds >= 3)) ||
  { echo "usage: $0 [megabytes] [rounds, at least 3]" >&2; exit 2; }
build="${VLM_BENCH_BUILD_DIR:-$root/build/bench}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_BUILD_BENCHMARKS=ON \
  -DVLM_BUILD_TESTS=OFF -DVLM_SANITIZE=OFF >/dev/null
cmake --build "$build" --target bench_logcollect -j "${VLM_BENCH_JOBS:-3}" >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/vlm-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/logs"

# Runtime-style lines: time stamp, thread, level, function and a varying message, 10 MB a file.
files=$(( (megabytes + 9) / 10 ))
for ((i = 0; i < files; i++)); do
  name="Trillo.log"; ((i > 0)) && name="Trillo.log.$i"
  awk -v seed="$i" -v limit=$((10 * 1000 * 1000)) 'BEGIN {
    srand(seed + 1)
    split("INFO  DEBUG TRACE WARN  ERROR", levels, " ")
    split("Velmora::Timer::Stop SysTrayMenu::DoUpdateSysTray DeviceManager::onDeviceAdded CEngineHandler::ProcessRequest SessionManager::OnCallStateChanged", functions, " ")
    split("device attached|battery level changed|request answered|call state changed to|settings written for|poll result", messages, "|")
    size = 0
    while (size < limit) {
      line = sprintf("2025-01-%02d %02d:%02d:%02d.%03d [%5d] %s %s <> %s %d path=/dev/hidraw%d id=0x%04x",
        1 + int(rand() * 28), int(rand() * 24), int(rand() * 60), int(rand() * 60), int(rand() * 1000),
        1000 + int(rand() * 9000), levels[1 + int(rand() * 5)], functions[1 + int(rand() * 5)],
        messages[1 + int(rand() * 6)], int(rand() * 100000), int(rand() * 8), int(rand() * 65536))
      print line
      size += length(line) + 1
    }
  }' > "$work/logs/$name"
done
bytes=$(du -sb "$work/logs" | cut -f1)
echo "data: $files files, $bytes bytes of log-like text"

ours_rates=()
zip_rates=()
for round in $(seq "$rounds"); do
  rm -f "$work/ours.zip" "$work/zip.zip"
  ours=$("$build/bin/bench_logcollect" "$work/logs" "$work/ours.zip")
  ours_seconds=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$ours")
  start=$(date +%s.%N)
  (cd "$work" && zip -r -q zip.zip logs)
  end=$(date +%s.%N)
  zip_seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  ours_rate=$(awk -v bytes="$bytes" -v s="$ours_seconds" 'BEGIN { printf "%.1f", bytes / 1e6 / s }')
  zip_rate=$(awk -v bytes="$bytes" -v s="$zip_seconds" 'BEGIN { printf "%.1f", bytes / 1e6 / s }')
  echo "round $round: log collection $ours_seconds s ($ours_rate MB/s, archive $(stat -c %s "$work/ours.zip") bytes)," \
    "zip -r -q $zip_seconds s ($zip_rate MB/s, archive $(stat -c %s "$work/zip.zip") bytes)"
  ours_rates+=("$ours_rate")
  zip_rates+=("$zip_rate")
done

# median [min..max]
spread() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f [%.1f..%.1f]", m, v[1], v[NR] }'; }
ours_spread="$(spread "${ours_rates[@]}")"
zip_spread="$(spread "${zip_rates[@]}")"
echo "log collection: $ours_spread MB/s (median [min..max] over $rounds rounds)"
echo "zip -r -q:      $zip_spread MB/s"
awk -v ours="${ours_spread%% *}" -v zip="${zip_spread%% *}" 'BEGIN {
  ratio = ours / zip
  met = (ratio >= 0.8)
  printf "ratio of the medians (log collection / zip): %.2f (goal: at least 0.80): %s\n", ratio, (met ? "GOAL MET" : "GOAL MISSED")
  exit (met ? 0 : 1)
}'
