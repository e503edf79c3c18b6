#!/usr/bin/env bash
# The in-process COM layer and ComBridge tests under ThreadSanitizer, in a small build of their
# own (build/tsan). Tests that use the session bus are left out: GLib's locks are invisible to
# ThreadSanitizer. Usage: scripts/tsan-com.sh [extra ctest arguments]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VLM_TSAN_BUILD_DIR:-$root/build/tsan}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVLM_SANITIZE_THREAD=ON -DVLM_BUILD_TESTS=ON
cmake --build "$build" -j "${VLM_JOBS:-$(nproc)}" --target com_tests combridge_tests combridge_session_tests ComBridge
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/vlm-tsan.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
export VLM_TEST_SCRATCH="$scratch"
# No session bus for these processes: the layer serves the process itself.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus"
cd "$build"
ctest --output-on-failure -j "${VLM_JOBS:-$(nproc)}" -R '^(ComTypesTest|ComApartmentTest|ComTest|ComBridgeTest|TypeLibraryTest|ConvertersTest|SessionObjectsTest)([.:]|$)' "$@"
