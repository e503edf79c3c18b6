#!/usr/bin/env bash
# Log collection speed beside `zip -r` on the same folder of log-like files (not part of ctest).
# Usage: scripts/bench-logcollect.sh [megabytes, default 300]
# Builds the benchmark in Release (VLM_BENCH_BUILD_DIR, default build/bench), writes the files in a
# temporary folder, and prints both rates and their ratio (goal: at least 0.8).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
megabytes="${1:-300}"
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

ours=$("$build/bin/bench_logcollect" "$work/logs" "$work/ours.zip")
ours_seconds=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$ours")

start=$(date +%s.%N)
(cd "$work" && zip -r -q zip.zip logs)
end=$(date +%s.%N)
zip_seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')

awk -v bytes="$bytes" -v ours="$ours_seconds" -v zip="$zip_seconds" \
  -v oursize="$(stat -c %s "$work/ours.zip")" -v zipsize="$(stat -c %s "$work/zip.zip")" 'BEGIN {
  ourRate = bytes / 1e6 / ours; zipRate = bytes / 1e6 / zip
  printf "log collection: %.3f s, %.1f MB/s, archive %d bytes\n", ours, ourRate, oursize
  printf "zip -r -q:      %.3f s, %.1f MB/s, archive %d bytes\n", zip, zipRate, zipsize
  printf "ratio (log collection / zip): %.2f (goal: at least 0.80)\n", ourRate / zipRate
}'
