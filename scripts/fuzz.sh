#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a fixed time.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target names (without fuzz_), default all]
# The targets run side by side, one per core.
# CI runs every target for a few seconds; a longer run of a few targets, e.g.
#   scripts/fuzz.sh 1800 swyx_pipe registry_store
# Only the fuzz targets (fuzz_*) and what they link are built; the folder is build/fuzz unless
# VLM_FUZZ_BUILD_DIR says otherwise. A crash leaves its input in <folder>/findings and fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
shift || true
only=("$@")
build="${VLM_FUZZ_BUILD_DIR:-$root/build/fuzz}"
jobs="$(nproc)"

# Line tables are all a finding's stack needs.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
  -DVLM_BUILD_FUZZERS=ON -DVLM_BUILD_TESTS=OFF -DVLM_SANITIZE=ON >/dev/null
mapfile -t targets < <(cmake --build "$build" --target help | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\):.*/\1/p' | sort -u)
if ((${#only[@]} > 0)); then
  targets=("${only[@]/#/fuzz_}")
fi
if ((${#targets[@]} == 0)); then
  echo "fuzz.sh: no fuzz targets" >&2
  exit 1
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
findings="$build/findings"
logs="$build/logs"
mkdir -p "$findings" "$logs"
# One target per core at a time; each run is a single process, so the time box is the same
# whatever the machine, and a small machine does not wait for them one by one.
run_one() {
  local target="$1" name="${1#fuzz_}"
  # Seeds live beside the target's source in fuzz/corpus/<name>; what the run learns stays in
  # the build folder.
  local corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  local seeds=()
  while IFS= read -r dir; do seeds+=("$dir"); done < <(find "$root" \( -path "$root/build" -o -name .git -o -name node_modules \) -prune -o \
    -type d -path "*/fuzz/corpus/$name" -print)
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$findings/$name-" -print_final_stats=1 "$corpus" "${seeds[@]}" >"$logs/$name.log" 2>&1
}
declare -A pids=()
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  echo "== $target: ${seconds}s (log: $logs/${target#fuzz_}.log)"
  run_one "$target" &
  pids[$target]=$!
done
status=0
for target in "${targets[@]}"; do
  name="${target#fuzz_}"
  if wait "${pids[$target]}"; then
    grep -E '^(Done|stat::new_units_added)' "$logs/$name.log" | sed "s/^/$name: /" || true
  else
    tail -n 80 "$logs/$name.log" >&2
    echo "fuzz.sh: $target failed; inputs in $findings" >&2
    status=1
  fi
done
exit "$status"
