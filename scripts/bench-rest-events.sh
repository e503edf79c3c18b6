#!/usr/bin/env bash
# The REST service's Events poll: requests per second and the median and 99th-percentile latency
# with one client alone and with concurrent clients on new connections, beside the best plain Beast
# server of the service's thread count (an io_context, thread and acceptor per thread) answering a
# fixed JSON text, interleaved in the same run (not part of ctest).
# Usage: scripts/bench-rest-events.sh [rest_events_bench arguments, e.g. --clients 8 --seconds 3 --rounds 3]
# Builds the benchmark in Release (VLM_BENCH_BUILD_DIR, default build/bench) and runs it; it prints
# the median and range over the rounds (at least three) beside the goals: one client's p50 within
# 1.5 times the bare server's, and with the concurrent clients at least the bare server's rate and
# a p99 under 5 ms. It exits non-zero when a goal is missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VLM_BENCH_BUILD_DIR:-$root/build/bench}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_BUILD_BENCHMARKS=ON \
  -DVLM_BUILD_TESTS=OFF -DVLM_SANITIZE=OFF >/dev/null
cmake --build "$build" --target rest_events_bench -j "${VLM_BENCH_JOBS:-3}" >/dev/null

"$build/bin/rest_events_bench" "$@"
