#!/usr/bin/env bash
# Installs what is needed, builds the desktop program and runs it on the simulated runtime.
# Usage: scripts/run.sh [--load <library>]... [DeskConsole switches, e.g. --language=de-DE or --min]
#   --load <library>  loads a double into DeskConsole's runtime before the plug-ins, as
#                     `trillohost --load` does (e.g. build/release/bin/libNecSp350.so); repeatable
# VLM_RUN_BUILD_DIR moves the build folder; with VLM_RUN_PREBUILT=1 the programs already built there
# are run as they are (no install, no build: the main job tour test runs the test build this way).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

args=()
doubles="${VLM_DESKCONSOLE_LOAD:-}"
while (($#)); do
  if [[ "$1" == "--load" ]]; then
    [[ $# -ge 2 && -n "$2" ]] || { echo "usage: $0 [--load <library>]... [DeskConsole switches]" >&2; exit 2; }
    library="$(realpath -m -- "$2")"
    doubles="${doubles:+$doubles:}$library"
    shift 2
  else
    args+=("$1")
    shift
  fi
done

build="${VLM_RUN_BUILD_DIR:-$root/build/release}"
if [[ "${VLM_RUN_PREBUILT:-0}" != 1 ]]; then
  bash "$root/scripts/setup.sh"
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  # Optimised, with line tables (-g1): stacks in a debugger or a core dump show files and lines,
  # and the build takes about a quarter less CPU than with full debug information.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVLM_BUILD_TESTS=OFF \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    "${launcher[@]}"
  cmake --build "$build" -j "$(nproc)"
fi

# DeskConsole on the simulated runtime (loaded into it, with every plug-in built in bin/Plugins):
# its window on the display (DISPLAY; under Xvfb: xvfb-run -a scripts/run.sh), or headless without
# one. Drive the runtime with bin/trilloctl (see runtime/README.md), which reaches the runtime
# inside DeskConsole. Its log: ~/.local/share/Velmora/logs/Trillo.log (XDG_DATA_HOME).
mkdir -p "$build/bin/Plugins"
# ComBridge (loaded from bin/Plugins with the other plug-ins) serves COM clients of other processes
# over the session bus: its classes' registry entries, and the service file that starts the
# runtime's host for a client when nothing serves COMSessionManager yet.
"$build/bin/combridge-register" "$build/bin/Plugins/libComBridge.so" "$build/bin/trillohost --plugins $build/bin/Plugins" ||
  echo "ComBridge's classes could not be registered; COM clients in other processes will not find them" >&2
# ChipDfuServer carries out USB DFU updates for an outside client: registered for this user, the
# session bus starts it on a client's first call to ChipDfuServer.Dfu.
"$build/bin/ChipDfuServer" /RegServerPerUser ||
  echo "ChipDfuServer could not be registered; USB DFU clients will not find it" >&2
# CipcBridge (in bin/Plugins) follows the Cisco IP Communicator softphone through the handset object
# of CiscoHandsetServer, which the surrogate host serves to every process once registered; a
# stand-in for the softphone is bin/cipc-double (commands on its standard input).
"$build/bin/vlm-regsvr" "$build/bin/libCiscoHandsetServer.so" ||
  echo "CiscoHandsetServer could not be registered; the Cisco IP Communicator plug-in will not find its handset" >&2
# LyncBridge (in bin/Plugins too) follows Lync, Skype for Business and Teams; bin/messenger-double
# stands in for the communicator's automation server on the session bus (commands on its standard
# input), found once `trilloctl process start communicator` reports the communicator running.
# AvayaOneXBridge and NecBridge (in bin/Plugins too) bind the one-X clients' and the SP350
# softphone's automation objects in process; their doubles, bin/libOneXClient.so and bin/libNecSp350.so,
# are loaded into DeskConsole with `scripts/run.sh --load <double>` and driven with trilloctl's
# onex and nec commands.
# TapiBridge (in bin/Plugins) follows the ShoreTel softphone's TAPI lines: DeskConsole always loads the
# simulated telephony provider bin/libTapiProvider.so (the machine's telephony service), driven with
# trilloctl's tapi command.
# ITunesBridge (in bin/Plugins) keeps the media player quiet during calls; bin/itunes-double stands
# in for the player's automation server, found once `trilloctl process start iTunes` reports it.
# CitrixBridge (in bin/Plugins) tells the runtime the user's virtual-desktop session; bin/ica-double
# stands in for the receiver's ICA client object, found once `trilloctl process start Receiver` reports it.
# The update service beside it, in the foreground of this session (not installed: as root,
# bin/UpdateWarden -install makes it a systemd service); it stops when DeskConsole ends.
"$build/bin/UpdateWarden" &
warden=$!
trap 'kill -TERM "$warden" 2>/dev/null || true; wait "$warden" 2>/dev/null || true' EXIT
echo "DeskConsole starting; quit it from its tray menu or with Ctrl-C. Try: $build/bin/trilloctl attach usb; $build/bin/trilloctl devices" >&2
# SIGTERM or SIGINT to this script stops DeskConsole in order; the script ends with its exit code.
VLM_DESKCONSOLE_LOAD="$doubles" "$build/bin/DeskConsole" "${args[@]}" &
desk=$!
trap 'kill -TERM "$desk" 2>/dev/null || true' TERM INT
status=0
while :; do
  wait "$desk" && status=0 || status=$?
  kill -0 "$desk" 2>/dev/null || break
done
exit "$status"
