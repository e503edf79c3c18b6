#!/usr/bin/env bash
# ComBridge in trillohost, reached by python3 scripts and a C++ program over a private session bus (ctest runs this
# inside dbus-run-session; the bus's environment names the registry and service folders).
# Usage: combridge-bus-test.sh <combridge-register> <libComBridge.so> <trillohost> <combridge_client.py>
#        <trilloctl> <combridge_session_client.py> <combridge_device_client.py> <combridge-bus-client>
set -euo pipefail
register="$1"
library="$2"
host="$3"
script="$4"
trilloctl="$5"
sessions="$6"
devices="$7"
client="$8"
# The host loads ComBridge alone.
plugins="$VLM_COMBRIDGE_TEST_PLUGINS"
rm -rf "$plugins"
mkdir -p "$plugins"
ln -s "$library" "$plugins/"
"$register" "$library" "$host --plugins $plugins"
/usr/bin/python3 "$script"
# The host is started again for the sessions' client, which drives the runtime with trilloctl;
# the host is stopped at the end, as the bus ends.
/usr/bin/python3 "$sessions" "$trilloctl"
# Once more for the device objects' client, which also walks every member of the host command
# (the member table from the C++ client).
/usr/bin/python3 "$devices" "$trilloctl" "$client"
# Once more for the C++ program, through the COM layer's local-server proxies.
"$client" "$trilloctl"
