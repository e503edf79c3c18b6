#!/usr/bin/env bash
# Checks the README's run command as a user would see it work: scripts/run.sh builds the main job
# (its build type, its folder) and starts it headless, in a world of its own (a private session bus
# and private folders, so nothing of the user's is touched); the runtime inside DeskConsole answers
# trilloctl (a headset is attached and listed, the plug-ins are loaded, the telephony provider and a
# double loaded with --load answer their commands), and a SIGTERM stops it all cleanly (exit code 0).
# scripts/test.sh runs it. Usage: scripts/check-run.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VLM_RUN_BUILD_DIR:-$root/build/release}"
# The build is part of the run command: on a small machine it takes long.
guard_s="${VLM_CHECK_RUN_GUARD_S:-5400}"

work="$(mktemp -d "${TMPDIR:-/tmp}/vlm-check-run.XXXXXX")"
chmod 0755 "$work"
run_pid=""
bus_pid=""
cleanup() {
  [[ -n "$run_pid" ]] && kill -KILL "$run_pid" 2>/dev/null || true
  [[ -n "$bus_pid" ]] && kill -TERM "$bus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "check-run: $*" >&2
  echo "---- scripts/run.sh said:" >&2
  tail -n 40 "$work/run.txt" >&2 || true
  echo "---- the runtime's log:" >&2
  tail -n 40 "$work/local/Velmora/logs/Trillo.log" >&2 || true
  exit 1
}

export XDG_DATA_HOME="$work/local" XDG_CONFIG_HOME="$work/config" VLM_COMMON_APPDATA="$work/common" \
  VLM_RUN_DIR="$work/run" VLM_REGISTRY_ROOT="$work/registry" VLM_GLOBAL_DIR="$work/global" \
  XDG_SESSION_ID="check-run" VLM_DESKCONSOLE_HEADLESS=1
unset DISPLAY WAYLAND_DISPLAY
unset VLM_DBUS_SERVICE_DIR
mkdir -p "$XDG_DATA_HOME/dbus-1/services" "$XDG_CONFIG_HOME"

# A session bus of its own; it finds the services registered into the private data folder.
read -r DBUS_SESSION_BUS_ADDRESS bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -s -d ' ')
export DBUS_SESSION_BUS_ADDRESS

ctl() { "$build/bin/trilloctl" "$@"; }

bash "$root/scripts/run.sh" --load "$build/bin/libNecSp350.so" >"$work/run.txt" 2>&1 &
run_pid=$!
deadline=$((SECONDS + guard_s))
until [[ -x "$build/bin/trilloctl" ]] && ctl running >/dev/null 2>&1; do
  kill -0 "$run_pid" 2>/dev/null || fail "scripts/run.sh ended before its runtime answered"
  ((SECONDS < deadline)) || fail "the runtime did not answer within ${guard_s} s"
  sleep 1
done

device="$(ctl attach usb)" || fail "attach usb: $device"
device="${device#OK }"
listed="$(ctl devices)" || fail "devices: $listed"
[[ "$listed" == *"\"$device\""* ]] || fail "the attached headset $device is not listed: $listed"
plugins="$(ctl plugins)" || fail "plugins: $plugins"
[[ "$plugins" == *ShoreTel* ]] || fail "the plug-ins of bin/Plugins are not loaded: $plugins"
ctl tapi calls >/dev/null || fail "the telephony provider does not answer"
ctl nec state >/dev/null || fail "the double loaded with --load does not answer"

kill -TERM "$run_pid"
status=0
wait "$run_pid" || status=$?
run_pid=""
((status == 0)) || fail "the main job ended with $status after SIGTERM"
if ctl running >/dev/null 2>&1; then fail "the runtime still answers after the stop"; fi
echo "check-run: scripts/run.sh built and started the main job; trilloctl attached and listed $device; it stopped cleanly"
