#!/usr/bin/env bash
# The REST service under hostile load (not part of ctest, which runs a short smoke of it): a flood
# of connections held open without a word while a legitimate client must be answered, then web
# clients registered past the limit and abandoned until their names come free again. Prints the
# host's resident memory before, during and after; goal: back within a few MB of its start. Then
# the soak (scripts/soak-rest.sh) for the given seconds.
# Usage: scripts/bench-rest-hostile.sh [held connections, default 3000] [registrations, default 1000]
#                                      [soak seconds, default 60]
# Builds with the sanitizers in VLM_SOAK_BUILD_DIR (default build/soak), as the soak does.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
connections="${1:-3000}"
registrations="${2:-1000}"
seconds="${3:-60}"
build="${VLM_SOAK_BUILD_DIR:-$root/build/soak}"

cmake -S "$root" -B "$build" -G Ninja -DVLM_SANITIZE=ON -DVLM_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target rest_soak trillohost RestBridge -j "${VLM_SOAK_JOBS:-3}" >/dev/null

"$build/tests/rest_soak" --hostile "$connections" --registrations "$registrations" \
  --trillohost "$build/bin/trillohost" --library "$build/bin/Plugins/libRestBridge.so"
exec "$build/tests/rest_soak" --seconds "$seconds" --clients 6 \
  --trillohost "$build/bin/trillohost" --library "$build/bin/Plugins/libRestBridge.so"
