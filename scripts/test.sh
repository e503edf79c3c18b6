#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test through ctest. Before the tests it checks the run command too
# (scripts/check-run.sh: scripts/run.sh builds its own configuration, RelWithDebInfo in
# build/release, and the main job it starts headless answers trilloctl and stops cleanly).
# Usage: scripts/test.sh [extra ctest arguments]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"

build="${VLM_TEST_BUILD_DIR:-$root/build/test}"
jobs="$(nproc)"
# Line tables only (-g1): the sanitizers' reports keep their functions, files and lines,
# and the build takes about a seventh less CPU than with full debug information (a
# developer who debugs in gdb configures a folder of their own with -g).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVLM_SANITIZE=ON -DVLM_BUILD_TESTS=ON \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
cmake --build "$build" -j "$jobs"

bash "$root/scripts/check-run.sh"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Tests never touch the user's real folders: every data, run and registry folder lives here.
scratch="$(mktemp -d "${TMPDIR:-/tmp}/vlm-test.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
# Tests that run as root start some programs as a second user, who must reach their folders.
chmod 0755 "$scratch"
export VLM_TEST_SCRATCH="$scratch"

cd "$build"
ctest --output-on-failure -j "$jobs" "$@"

# In CI (or when asked) the fuzz targets run too, a few seconds each (scripts/fuzz.sh runs them
# longer).
if [[ -n "${CI:-}" || "${VLM_FUZZ:-0}" == 1 ]]; then
  bash "$root/scripts/fuzz.sh" "${VLM_FUZZ_SECONDS:-5}"
fi
