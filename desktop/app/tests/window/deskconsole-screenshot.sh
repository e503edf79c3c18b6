#!/usr/bin/env bash
# DeskConsole's window with its start page on a display: starts the program on the simulated
# runtime, waits for its window and for the page to have loaded, takes a screenshot of the screen
# and checks that it is not blank. The picture is kept as <folder>/deskconsole-start.png.
#
# Usage: deskconsole-screenshot.sh <DeskConsole> <folder for the screenshot>
# Run it on a display (ctest runs it through on-display.sh).
set -euo pipefail

program="$1"
shots="$2"
mkdir -p "$shots"
work="$(mktemp -d "${TMPDIR:-/tmp}/vlm-screenshot.XXXXXX")"
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Folders of its own, the program's files beside it, every log level; GTK and WebKit keep their
# caches to the end, so no leak report for them.
export XDG_DATA_HOME="$work/local" VLM_COMMON_APPDATA="$work/common" VLM_RUN_DIR="$work/run"
export VLM_REGISTRY_ROOT="$work/registry" VLM_GLOBAL_DIR="$work/global" VLM_EXECUTABLE_DIR="$work/bin"
export XDG_SESSION_ID=screenshot VLM_DESKCONSOLE_PROCESS_NAME=DeskConsoleShot VLM_TEST_PAGE_CONTROL=1
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
unset VLM_DESKCONSOLE_HEADLESS
mkdir -p "$work/bin" "$work/local/Velmora"
bin="$(dirname "$program")"
ln -s "$program" "$work/bin/DeskConsoleShot"
for name in libUiResources.so webkit-extension tray-icons; do ln -s "$bin/$name" "$work/bin/$name"; done
echo '{ "version": 1, "preferences": { "logLevel": "verbose" }, "configuration": {} }' >"$work/local/Velmora/TrilloUser.config"

"$work/bin/DeskConsoleShot" >"$work/out.txt" 2>"$work/err.txt" &
pid=$!

fail() {
  echo "FAILED: $1" >&2
  echo "--- program's error output:" >&2
  tail -n 30 "$work/err.txt" >&2 || true
  echo "--- log:" >&2
  tail -n 30 "$work/local/Velmora/logs/Trillo.log" >&2 || true
  exit 1
}

# The window on the screen.
window=""
for _ in $(seq 300); do
  window="$(xdotool search --onlyvisible --name '^Velmora Pivra$' 2>/dev/null | head -n 1 || true)"
  [[ -n "$window" ]] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended early"
  sleep 0.1
done
[[ -n "$window" ]] || fail "no window"

# The start page loaded and drawn: asked through the page control pipe, once two frames have
# been painted after the load.
pipe="$work/run/page-control-$pid"
for _ in $(seq 300); do [[ -p "$pipe" ]] && break; sleep 0.1; done
[[ -p "$pipe" ]] || fail "no page control pipe"
loaded=""
for attempt in $(seq 100); do
  echo "p$attempt if (document.readyState !== 'complete') return 'loading'; await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return document.title;" >"$pipe"
  for _ in $(seq 50); do
    line="$(grep "^p$attempt " "$pipe.out" 2>/dev/null || true)"
    [[ -n "$line" ]] && break
    sleep 0.1
  done
  if [[ "$line" == "p$attempt ok \"Velmora Pivra\"" ]]; then loaded=yes; break; fi
  sleep 0.1
done
[[ -n "$loaded" ]] || fail "the start page did not load (last answer: ${line:-none})"

shot="$shots/deskconsole-start.png"
import -window root "$shot"
# A blank screen has one colour: the start page shows many, and its picture differs from flat.
colours="$(convert "$shot" -format '%k' info:)"
deviation="$(convert "$shot" -colorspace Gray -format '%[fx:standard_deviation]' info:)"
echo "screenshot $shot: $colours colours, grey deviation $deviation"
[[ "$colours" -gt 16 ]] || fail "the screenshot is blank ($colours colours)"
awk -v d="$deviation" 'BEGIN { exit !(d > 0.02) }' || fail "the screenshot is nearly flat (deviation $deviation)"
# The window's own area is no flat colour either (a window without its page would be).
window_colours="$(import -window "$window" png:- | convert png:- -format '%k' info:)"
[[ "$window_colours" -gt 16 ]] || fail "the window shows no page ($window_colours colours)"
echo "1 passed, 0 failed"
