#!/usr/bin/env bash
# The over-the-air handlers' transfer rate over a simulated headset's paced full-speed HID link
# (one 64-byte report a millisecond), beside the link's limit and the rate the handlers' packet
# sequence allows on it (not part of ctest).
# Usage: scripts/bench-ota.sh [ota_transfer_bench arguments, e.g. --size 524288 --handler ota]
# Builds the benchmark in Release (VLM_BENCH_BUILD_DIR, default build/bench) and runs it; it fails
# when a handler reaches less than 90 % of the rate its sequence allows.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VLM_BENCH_BUILD_DIR:-$root/build/bench}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_BUILD_BENCHMARKS=ON \
  -DVLM_BUILD_TESTS=OFF -DVLM_SANITIZE=OFF >/dev/null
cmake --build "$build" --target ota_transfer_bench -j "${VLM_BENCH_JOBS:-3}" >/dev/null

"$build/bin/ota_transfer_bench" "$@"
