#!/usr/bin/env bash
# Soak of the local REST service for minutes (not part of ctest, which runs it for 10 seconds):
# web softphones polling trillohost while headsets come and go and calls begin and end. Fails on
# an unexpected reply, an error line in the runtime's log, a queue past its bound, the host's
# resident memory past its cap or growing after the warm-up, or an unclean end.
# Usage: scripts/soak-rest.sh [seconds, default 600] [clients, default 6]
# Builds with the sanitizers in VLM_SOAK_BUILD_DIR (default build/soak).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-600}"
clients="${2:-6}"
build="${VLM_SOAK_BUILD_DIR:-$root/build/soak}"

cmake -S "$root" -B "$build" -G Ninja -DVLM_SANITIZE=ON -DVLM_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target rest_soak trillohost RestBridge -j "${VLM_SOAK_JOBS:-3}" >/dev/null

exec "$build/tests/rest_soak" --seconds "$seconds" --clients "$clients" \
  --trillohost "$build/bin/trillohost" --library "$build/bin/Plugins/libRestBridge.so"
