#!/usr/bin/env bash
# A cross-process COM call over the session bus beside a bare GDBus server of the COM layer's own
# message shape (Invoke(i, q, av, au) -> (v, av)) and thread structure (a filter on the connection's
# thread hands the calls to a pool of 32 threads), interleaved over three rounds in the same run
# (median and range): one client's round trip (median, p99) and the throughput of 8 concurrent
# clients; then the server's resident memory across many calls of each kind (GetIDsOfNames,
# Invoke, property Get and Set, QueryInterface) and 100 calls with 10 MB arguments (not part of
# ctest). Runs on a private session bus.
# Usage: scripts/bench-com-bus.sh [calls by one client, default 5000] [calls of each kind for memory,
#        default 100000] [calls of 10 MB, default 100]
# Builds the benchmark in Release (VLM_BENCH_BUILD_DIR, default build/bench). Goals, printed beside
# the results: one client's median at most 1.5 times the bare server's, 8 clients' throughput at
# least 0.9 times its; the server's memory grows at most 8 MB over the small calls and over the
# large ones after the first ten (whose buffer the connection keeps once). It exits non-zero when a
# goal is missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VLM_BENCH_BUILD_DIR:-$root/build/bench}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_BUILD_BENCHMARKS=ON \
  -DVLM_BUILD_TESTS=OFF -DVLM_SANITIZE=OFF >/dev/null
cmake --build "$build" --target com_bus_bench -j "${VLM_BENCH_JOBS:-3}" >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/vlm-com-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
VLM_REGISTRY_ROOT="$work" dbus-run-session -- "$build/bin/com_bus_bench" "$@"
