#!/usr/bin/env bash
# Installs what is needed, builds the desktop program and runs it on the simulated runtime.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"

build="${VLM_RUN_BUILD_DIR:-$root/build/release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVLM_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

# Until the desktop program lands, the main job is the foundation's self-check.
exec "$build/bin/vlm_selfcheck" "$@"
