#!/usr/bin/env bash
# ComBridge in trillohost, reached over a private session bus by one client (ctest runs this
# inside dbus-run-session, one entry per client; the bus's environment names the registry and
# service folders): "classes" (python3: the classes and their registration), "sessions" (python3:
# the session objects, driving the runtime with trilloctl), "devices" (python3: the device
# objects, also walking every member of the host command from the C++ program's member table) or
# "proxies" (the C++ program, through the COM layer's local-server proxies). The host is started
# by the bus for the client and stopped by it, or as the bus ends.
# Usage: combridge-bus-test.sh <client> <combridge-register> <libComBridge.so> <trillohost> <combridge_client.py>
#        <trilloctl> <combridge_session_client.py> <combridge_device_client.py> <combridge-bus-client>
set -euo pipefail
client="$1"
register="$2"
library="$3"
host="$4"
script="$5"
trilloctl="$6"
sessions="$7"
devices="$8"
program="$9"
# The host loads ComBridge alone.
plugins="$VLM_COMBRIDGE_TEST_PLUGINS"
rm -rf "$plugins"
mkdir -p "$plugins"
ln -s "$library" "$plugins/"
"$register" "$library" "$host --plugins $plugins"
case "$client" in
  classes) /usr/bin/python3 "$script" ;;
  sessions) /usr/bin/python3 "$sessions" "$trilloctl" ;;
  devices) /usr/bin/python3 "$devices" "$trilloctl" "$program" ;;
  proxies) "$program" "$trilloctl" ;;
  *) echo "unknown client: $client" >&2; exit 2 ;;
esac
