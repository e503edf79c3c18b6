#!/usr/bin/env bash
# The REST service under hostile load (not part of ctest, which runs a short smoke of it): a flood
# of connections held open without a word while a legitimate client asks every 20 ms and must be
# answered, then web clients registered past the limit and abandoned until their names come free
# again. Prints the probes' times and the host's resident memory before, during and after, beside
# the goals: no legitimate request during the flood over 1 s, the memory back within 8 MB of its
# start; it exits non-zero when one is missed. Then the soak (as scripts/soak-rest.sh runs it) for
# the given seconds, on the same host.
# Usage: scripts/bench-rest-hostile.sh [held connections, default 3000] [registrations, default 1000]
#                                      [soak seconds, default 60]
# Measures the Release host: builds it without sanitizers in VLM_BENCH_BUILD_DIR (default build/bench).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
connections="${1:-3000}"
registrations="${2:-1000}"
seconds="${3:-60}"
build="${VLM_BENCH_BUILD_DIR:-$root/build/bench}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_BUILD_TESTS=ON -DVLM_SANITIZE=OFF >/dev/null
cmake --build "$build" --target rest_soak trillohost RestBridge -j "${VLM_BENCH_JOBS:-3}" >/dev/null

"$build/tests/rest_soak" --hostile "$connections" --registrations "$registrations" --probe-limit-ms 1000 --rss-back-mb 8 \
  --trillohost "$build/bin/trillohost" --library "$build/bin/Plugins/libRestBridge.so"
exec "$build/tests/rest_soak" --seconds "$seconds" --clients 6 \
  --trillohost "$build/bin/trillohost" --library "$build/bin/Plugins/libRestBridge.so"
