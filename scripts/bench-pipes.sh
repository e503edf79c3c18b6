#!/usr/bin/env bash
# The pipe plug-ins' latency from a headset event in the simulated runtime to the record's arrival
# at the add-in double (not part of ctest).
# Usage: scripts/bench-pipes.sh [pipe_latency_bench arguments, e.g. --events 1000 --rounds 3 --plugin swyx]
# Builds the benchmark in Release (VLM_BENCH_BUILD_DIR, default build/bench) and runs it: rounds (at
# least three) of a bare one-way hand-over of a record of the plug-in's size over a seqpacket
# socket, then the plug-in's presses, interleaved. It prints the median and the 99th percentile per
# plug-in and baseline (median and range over the rounds) beside the goals (p99 under 1 ms, median
# under twice the bare hand-over's) and exits non-zero when a plug-in misses one. Under each plug-in's
# total it shows each hop of a press (press to the runtime's event thread, the plug-in's sink, its
# worker, the pipe's write call, the add-in's read), timed from marks the runtime and the plug-ins
# make only in a program that asks for them, as this benchmark does.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VLM_BENCH_BUILD_DIR:-$root/build/bench}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_BUILD_BENCHMARKS=ON \
  -DVLM_BUILD_TESTS=OFF -DVLM_SANITIZE=OFF >/dev/null
cmake --build "$build" --target pipe_latency_bench -j "${VLM_BENCH_JOBS:-3}" >/dev/null

"$build/bin/pipe_latency_bench" "$@"
