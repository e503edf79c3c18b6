#!/usr/bin/env bash
# Installs what is needed, builds the desktop program and runs it on the simulated runtime.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"

build="${VLM_RUN_BUILD_DIR:-$root/build/release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVLM_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

# The simulated runtime with every plug-in built; drive it with bin/trilloctl (see runtime/README.md).
mkdir -p "$build/bin/Plugins"
echo "Simulated runtime starting; stop it with Ctrl-C. Try: $build/bin/trilloctl attach usb; $build/bin/trilloctl devices" >&2
exec "$build/bin/trillohost" --plugins "$build/bin/Plugins" "$@"
