#!/usr/bin/env bash
# DeskConsole's start beside a bare WebKitGTK window's (not part of ctest): the time from starting
# the program to its first page shown, and the proportional memory once the page has settled.
#
# Usage: scripts/bench-deskconsole.sh [rounds, default 5, at least 3]
# Builds the suite in Release as scripts/run.sh does (DeskConsole with every plug-in it loads) and
# the bare window (desktop/bench: a GTK window of DeskConsole's size holding one WebKit view with
# WebKit's own settings, loading DeskConsole's start page from the sources' content folder), in
# VLM_BENCH_BUILD_DIR (default build/bench). Each round starts both,
# one after the other (which one first alternates), each time with empty folders of its own, on a
# virtual display and session bus of the run's own (as the window tests have them), and prints:
#   first page  start of the program to the page's first contentful paint (the page's load end
#               where the engine reports no paint), both on the wall clock
#   PSS         the proportional share of memory (shared pages split between the processes mapping
#               them, from /proc/<pid>/smaps_rollup) of the program together with every process it
#               started (WebKit's web and network processes), once the page has shown and the sum
#               has settled; beside it the program's own process and its private memory
# Then the median and range of each, and the goals: DeskConsole's PSS at most 0.8 times the bare
# window's, its first page at most 1.5 times the bare window's (medians). It exits non-zero when a
# goal is missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds="${1:-5}"
[[ "$rounds" =~ ^[0-9]+$ ]] && ((rounds >= 3)) || { echo "usage: $0 [rounds, at least 3]" >&2; exit 2; }

build="${VLM_BENCH_BUILD_DIR:-$root/build/bench}"
if [[ -z "${VLM_BENCH_ON_DISPLAY:-}" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_BUILD_TESTS=OFF -DVLM_SANITIZE=OFF >/dev/null
  cmake --build "$build" -j "${VLM_BENCH_JOBS:-3}" >/dev/null
  # A display and a session bus of the run's own: the same for both programs, nobody else's.
  session=()
  command -v dbus-run-session >/dev/null && session=(dbus-run-session --)
  exec env VLM_BENCH_ON_DISPLAY=1 "${session[@]}" bash "$root/desktop/app/tests/window/on-display.sh" \
    bash "$0" "$@"
fi

page="file://$root/uiresources/content/html/index.html"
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

# A process and every process below it (WebKit may start its helpers through a sandbox).
family() {
  local each
  echo "$1"
  for each in $(pgrep -P "$1" || true); do family "$each"; done
}
pss_kib() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
private_kib() { awk '/^Private_(Clean|Dirty):/ { sum += $2 } END { print sum + 0 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
family_pss_kib() {
  local sum=0 each
  for each in $(family "$1"); do sum=$((sum + $(pss_kib "$each"))); done
  echo "$sum"
}

# Once the page has shown: the family's PSS, sampled every half second until two samples lie within
# 1 MiB of each other (at most 10 s). Sets pss, own_pss and own_private (KiB).
measure_settled() {
  local previous=-1 current
  sleep 1
  for _ in $(seq 20); do
    current="$(family_pss_kib "$pid")"
    ((current - previous < 1024 && previous - current < 1024)) && break
    previous="$current"
    sleep 0.5
  done
  pss="$current"
  own_pss="$(pss_kib "$pid")"
  own_private="$(private_kib "$pid")"
}

# DeskConsole on the simulated runtime; its page control test hook says when the page has shown (it
# costs nothing until asked). Sets first (ms).
run_deskconsole() {
  local folder="$1" start_ms attempt line shown="" pipe
  mkdir -p "$folder/local/Velmora"
  echo '{ "version": 1, "preferences": {}, "configuration": {} }' >"$folder/local/Velmora/TrilloUser.config"
  start_ms="$(date +%s%3N)"
  env XDG_DATA_HOME="$folder/local" XDG_CACHE_HOME="$folder/cache" VLM_COMMON_APPDATA="$folder/common" \
    VLM_RUN_DIR="$folder/run" VLM_REGISTRY_ROOT="$folder/registry" VLM_GLOBAL_DIR="$folder/global" \
    XDG_SESSION_ID="bench-$(basename "$folder")" VLM_TEST_PAGE_CONTROL=1 \
    "$build/bin/DeskConsole" >"$folder/out.txt" 2>"$folder/err.txt" &
  pid=$!
  pipe="$folder/run/page-control-$pid"
  for attempt in $(seq 1000); do
    kill -0 "$pid" 2>/dev/null || { echo "DeskConsole ended early" >&2; tail "$folder/err.txt" >&2; exit 1; }
    if [[ -p "$pipe" ]]; then
      echo "b$attempt if (location.pathname !== '/html/index.html' || document.readyState !== 'complete') return 0;" \
        "const paint = performance.getEntriesByName('first-contentful-paint')[0];" \
        "const at = paint ? paint.startTime : performance.timing.loadEventEnd - performance.timeOrigin;" \
        "return Math.round(performance.timeOrigin + at);" >"$pipe"
      line=""
      for _ in $(seq 100); do
        line="$(grep "^b$attempt " "$pipe.out" 2>/dev/null || true)"
        [[ -n "$line" ]] && break
        sleep 0.01
      done
      if [[ "$line" =~ ^b$attempt\ ok\ ([1-9][0-9]*)$ ]]; then shown="${BASH_REMATCH[1]}"; break; fi
    fi
    sleep 0.02
  done
  [[ -n "$shown" ]] || { echo "DeskConsole's start page did not show" >&2; exit 1; }
  first=$((shown - start_ms))
}

# The bare window says itself when its page has shown ("shown <ms>" on stdout). Sets first (ms).
run_bare() {
  local folder="$1" start_ms shown=""
  mkdir -p "$folder"
  start_ms="$(date +%s%3N)"
  env XDG_DATA_HOME="$folder/local" XDG_CACHE_HOME="$folder/cache" \
    "$build/bench/bare-webkit-window" "$page" >"$folder/out.txt" 2>"$folder/err.txt" &
  pid=$!
  for _ in $(seq 1000); do
    kill -0 "$pid" 2>/dev/null || { echo "the bare window ended early" >&2; tail "$folder/err.txt" >&2; exit 1; }
    shown="$(sed -n 's/^shown \([1-9][0-9]*\)$/\1/p' "$folder/out.txt")"
    [[ -n "$shown" ]] && break
    sleep 0.02
  done
  [[ -n "$shown" ]] || { echo "the bare window's page did not show" >&2; exit 1; }
  first=$((shown - start_ms))
}

declare -A firsts pss_all own_all private_all
measure() {
  local name="$1" round="$2"
  "run_$name" "$work/$name$round"
  measure_settled
  stop
  printf '  %-11s first page %5d ms, PSS %4d MiB (own process %4d MiB, its private memory %4d MiB)\n' \
    "$name" "$first" $((pss / 1024)) $((own_pss / 1024)) $((own_private / 1024))
  firsts[$name]+="$first "
  pss_all[$name]+="$pss "
  own_all[$name]+="$own_pss "
  private_all[$name]+="$own_private "
}
for round in $(seq "$rounds"); do
  echo "round $round:"
  if ((round % 2)); then
    measure deskconsole "$round"
    measure bare "$round"
  else
    measure bare "$round"
    measure deskconsole "$round"
  fi
done

# "median [min..max]" of the values, divided by the divisor.
spread() { printf '%s\n' $2 | sort -g | awk -v d="$1" '{ v[NR] = $1 / d } END {
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.0f [%.0f..%.0f]", m, v[1], v[NR] }'; }
median() { local text; text="$(spread 1 "$1")"; echo "${text%% *}"; }
for name in deskconsole bare; do
  printf '%-11s first page %s ms, PSS %s MiB (own process %s MiB, its private memory %s MiB)\n' "$name" \
    "$(spread 1 "${firsts[$name]}")" "$(spread 1024 "${pss_all[$name]}")" "$(spread 1024 "${own_all[$name]}")" \
    "$(spread 1024 "${private_all[$name]}")"
done
echo "(median [min..max] over $rounds rounds)"
awk -v dp="$(median "${pss_all[deskconsole]}")" -v bp="$(median "${pss_all[bare]}")" \
  -v df="$(median "${firsts[deskconsole]}")" -v bf="$(median "${firsts[bare]}")" 'BEGIN {
  pss = dp / bp; first = df / bf
  pss_met = (pss <= 0.8); first_met = (first <= 1.5)
  printf "PSS: DeskConsole %.2f times the bare window'"'"'s (goal: at most 0.80): %s\n", pss, (pss_met ? "GOAL MET" : "GOAL MISSED")
  printf "first page: DeskConsole %.2f times the bare window'"'"'s (goal: at most 1.50): %s\n", first, (first_met ? "GOAL MET" : "GOAL MISSED")
  exit (pss_met && first_met ? 0 : 1)
}'
