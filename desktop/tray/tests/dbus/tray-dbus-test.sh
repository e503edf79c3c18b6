#!/usr/bin/env bash
# The tray's desktop back end on a real session bus and X display: with a StatusNotifierWatcher the
# tray registers a StatusNotifierItem whose title, icon and menu are read back over D-Bus; without
# one it falls back to a status icon.
#
# Usage: tray-dbus-test.sh <tray_showcase> <status_notifier_watcher> <picture folder>
# Run it inside `dbus-run-session` on a display (ctest does, with on-display.sh).
set -euo pipefail

showcase="$1"
watcher="$2"
pictures="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/vlm-tray-dbus.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The simulated runtime's folders, and no leak report from GTK's own caches at exit.
export XDG_DATA_HOME="$work/local" VLM_COMMON_APPDATA="$work/common" VLM_RUN_DIR="$work/run"
export VLM_REGISTRY_ROOT="$work/registry"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
# No accessibility bus: nothing here reads it.
export NO_AT_BRIDGE=1

passed=0
failed=0
check() {  # check <description> <command...>
  local what="$1"
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what" >&2
  fi
}

# wait_for <file> <text>: until the file holds a line with the text (at most 60 s, for a busy
# machine); on failure the file and the standard error beside it are shown.
wait_for() {
  for _ in $(seq 600); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1:" >&2
  cat "$1" "${1%.out}.err" >&2 || true
  return 1
}

# ---- no watcher: the status icon ----
"$showcase" "$pictures" >"$work/fallback.out" 2>"$work/fallback.err" &
pids+=($!)
check "the tray starts without a watcher" wait_for "$work/fallback.out" "^ready"
check "without a watcher the tray is a status icon" grep -q "^kind statusicon" "$work/fallback.out"
kill "${pids[-1]}"
wait "${pids[-1]}" || true
unset 'pids[-1]'

# ---- with a watcher: the StatusNotifierItem ----
"$watcher" >"$work/watcher.out" 2>"$work/watcher.err" &
pids+=($!)
check "the watcher owns its name" wait_for "$work/watcher.out" "^watching org.kde.StatusNotifierWatcher"

"$showcase" "$pictures" >"$work/item.out" 2>"$work/item.err" &
pids+=($!)
check "the tray starts" wait_for "$work/item.out" "^ready"
check "with a watcher the tray is a StatusNotifierItem" grep -q "^kind statusnotifieritem" "$work/item.out"
check "the item registers with the watcher" wait_for "$work/watcher.out" "^registered "
read -r _ service path < <(grep "^registered " "$work/watcher.out" | tail -n 1)

# The item's properties, once its title shows the headset (the last change the tray makes).
properties=""
for _ in $(seq 100); do
  properties="$(gdbus call --session --dest "$service" --object-path "$path" \
    --method org.freedesktop.DBus.Properties.GetAll org.kde.StatusNotifierItem 2>&1 || true)"
  [[ "$properties" == *"'Title': <'Desk Headset"* ]] && break
  sleep 0.1
done
echo "$properties" >"$work/properties.txt"
check "the title is the tooltip" grep -q "'Title': <'Desk Headset" "$work/properties.txt"
check "the icon is the muted headset" grep -q "'IconName': <'tray-muted'>" "$work/properties.txt"
check "the pictures come from the tray's folder" grep -q "'IconThemePath': <'$pictures'>" "$work/properties.txt"
check "the item is active" grep -q "'Status': <'Active'>" "$work/properties.txt"
menu="$(grep -o "'Menu': <objectpath '[^']*'>" "$work/properties.txt" | sed "s/.*objectpath '\([^']*\)'.*/\1/")"
check "the item names its menu" test -n "$menu"

layout="$(gdbus call --session --dest "$service" --object-path "${menu:-/}" \
  --method com.canonical.dbusmenu.GetLayout 0 -- -1 '[]' 2>&1 || true)"
echo "$layout" >"$work/layout.txt"
for label in "Desk Headset" "menuUnMute" "menuQuitApp"; do
  check "the menu holds '$label'" grep -q "'label': <'$label'>" "$work/layout.txt"
done
check "the menu holds a separator" grep -q "'type': <'separator'>" "$work/layout.txt"

if ((failed > 0)); then
  echo "--- properties" >&2; cat "$work/properties.txt" >&2
  echo "--- layout" >&2; cat "$work/layout.txt" >&2
  echo "--- tray log" >&2; tail -n 20 "$work/item.err" >&2
fi
echo "$passed passed, $failed failed"
((failed == 0))
