#!/usr/bin/env bash
# DeskConsole's start: the time from starting the program to its first page shown, and the
# resident memory once it shows (not part of ctest). Goal: first page within 1.5 s, under 150 MB;
# it exits non-zero when a median misses one.
#
# Usage: scripts/bench-deskconsole.sh [runs, default 5]
# Builds DeskConsole in Release (VLM_BENCH_BUILD_DIR, default build/bench) and starts it `runs`
# times on the simulated runtime, each time with empty folders of its own, on the display in
# DISPLAY or, without one, under xvfb-run. It prints each run and the medians:
#   first page  start of the program to the page's first contentful paint (the page's load end
#               where the engine reports no paint), both on the wall clock
#   memory      resident memory (RSS) of DeskConsole itself, and the proportional share (PSS: shared
#               libraries split between the processes mapping them) of DeskConsole together with
#               the engine's helper processes it started (web and network process)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-5}"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [runs]" >&2; exit 2; }

build="${VLM_BENCH_BUILD_DIR:-$root/build/bench}"
if [[ -z "${VLM_BENCH_IN_XVFB:-}" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_BUILD_TESTS=OFF -DVLM_SANITIZE=OFF >/dev/null
  cmake --build "$build" --target DeskConsole -j "${VLM_BENCH_JOBS:-3}" >/dev/null
fi
if [[ -z "${DISPLAY:-}" && -z "${VLM_BENCH_IN_XVFB:-}" ]]; then
  exec env VLM_BENCH_IN_XVFB=1 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$0" "$@"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/vlm-bench-deskconsole.XXXXXX")"
pid=""
stop() {
  if [[ -n "$pid" ]]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
}
trap 'stop; rm -rf "$work"' EXIT

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
pss_kib() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

firsts=()
owns=()
totals=()
for run in $(seq "$runs"); do
  folder="$work/run$run"
  mkdir -p "$folder/local/Velmora"
  echo '{ "version": 1, "preferences": {}, "configuration": {} }' >"$folder/local/Velmora/TrilloUser.config"
  # The page control test hook reads when the page has shown; it costs nothing until asked.
  start_ms="$(date +%s%3N)"
  env XDG_DATA_HOME="$folder/local" VLM_COMMON_APPDATA="$folder/common" VLM_RUN_DIR="$folder/run" \
    VLM_REGISTRY_ROOT="$folder/registry" VLM_GLOBAL_DIR="$folder/global" XDG_SESSION_ID="bench$run" \
    VLM_TEST_PAGE_CONTROL=1 "$build/bin/DeskConsole" >"$folder/out.txt" 2>"$folder/err.txt" &
  pid=$!
  pipe="$folder/run/page-control-$pid"
  shown=""
  for attempt in $(seq 600); do
    kill -0 "$pid" 2>/dev/null || { echo "run $run: DeskConsole ended early" >&2; tail "$folder/err.txt" >&2; exit 1; }
    if [[ -p "$pipe" ]]; then
      echo "b$attempt if (location.pathname !== '/html/index.html' || document.readyState !== 'complete') return 0;" \
        "const paint = performance.getEntriesByName('first-contentful-paint')[0];" \
        "const at = paint ? paint.startTime : performance.timing.loadEventEnd - performance.timeOrigin;" \
        "return Math.round(performance.timeOrigin + at);" >"$pipe"
      for _ in $(seq 100); do
        line="$(grep "^b$attempt " "$pipe.out" 2>/dev/null || true)"
        [[ -n "$line" ]] && break
        sleep 0.01
      done
      if [[ "$line" =~ ^b$attempt\ ok\ ([1-9][0-9]*)$ ]]; then shown="${BASH_REMATCH[1]}"; break; fi
    fi
    sleep 0.02
  done
  [[ -n "$shown" ]] || { echo "run $run: the start page did not show" >&2; exit 1; }
  # Memory once the page has settled.
  sleep 1
  own="$(rss_kib "$pid")"
  total="$(pss_kib "$pid")"
  for child in $(pgrep -P "$pid" || true); do total=$((total + $(pss_kib "$child"))); done
  first=$((shown - start_ms))
  printf 'run %d: first page %d ms, DeskConsole RSS %d MiB, with the engine'"'"'s processes PSS %d MiB\n' \
    "$run" "$first" $((own / 1024)) $((total / 1024))
  firsts+=("$first")
  owns+=("$own")
  totals+=("$total")
  stop
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
first="$(median "${firsts[@]}")"
own="$(median "${owns[@]}")"
total="$(median "${totals[@]}")"
missed=0
verdict() { if [[ "$1" -le "$2" ]]; then echo "GOAL MET"; else echo "GOAL MISSED"; fi; }
first_verdict="$(verdict "$first" 1500)"; [[ "$first_verdict" == "GOAL MET" ]] || missed=1
own_verdict="$(verdict $((own / 1024)) 150)"; [[ "$own_verdict" == "GOAL MET" ]] || missed=1
total_verdict="$(verdict $((total / 1024)) 150)"; [[ "$total_verdict" == "GOAL MET" ]] || missed=1
echo "median of $runs: first page $first ms (goal 1500 ms: $first_verdict);" \
  "DeskConsole RSS $((own / 1024)) MiB (goal 150 MiB: $own_verdict);" \
  "with the engine's processes PSS $((total / 1024)) MiB (goal 150 MiB: $total_verdict)"
exit "$missed"
