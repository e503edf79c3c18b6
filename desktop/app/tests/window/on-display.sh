#!/usr/bin/env bash
# Runs a command on a virtual X display of its own (1280x1024, 24 bits). Xvfb picks a free display
# number itself (-displayfd), so runs side by side never meet on one display, and never resets
# (-noreset): a server that resets when its last client leaves refuses the next program that
# connects during the reset.
#
# Usage: on-display.sh <command> [arguments...]
set -uo pipefail

work="$(mktemp -d "${TMPDIR:-/tmp}/vlm-display.XXXXXX")"
server=""
cleanup() {
  if [[ -n "$server" ]]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset -auth "$work/auth" 3>"$work/display" 2>"$work/server.log" &
server=$!
for _ in $(seq 300); do
  [[ -s "$work/display" ]] && break
  if ! kill -0 "$server" 2>/dev/null; then
    echo "Xvfb did not start:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  sleep 0.05
done
if [[ ! -s "$work/display" ]]; then
  echo "Xvfb named no display" >&2
  exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
"$@"
