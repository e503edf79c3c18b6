#!/usr/bin/env bash
# The device-services and event-manager resources as a web client sees them: trillohost with
# libRestBridge.so and a simulated headset driven by trilloctl, curl as the client. A client
# attaches, reads the device description, rings the headset and sets its audio state; the
# headset's events reach the right queues with their ages and order, expire, respect the
# maximum counts, the hard bound and the registry mask; every resource's error forms; the
# dead-session timer with its shipped tick and idle limit. The host's clock is held from the
# start and moved by hand, so event ages, time-to-live and idle limits are exact and no step
# waits for real time, however loaded the machine.
# Usage: curl_devices.sh <trillohost> <trilloctl> <libRestBridge.so>
set -euo pipefail
host_program="$(realpath "$1")"
ctl_program="$(realpath "$2")"
library="$(realpath "$3")"

# A session (and a registered client) idle for a minute dies, looked for every 2 s.
idle_ms=60000 tick_ms=2000
unset VLM_REST_SESSION_TICK_MS VLM_REST_SESSION_IDLE_MS
source "$(dirname "${BASH_SOURCE[0]}")/curl_common.sh"
start_host
devices="$base/DeviceServices"
events="$base/EventManager"

# trilloctl commands that must succeed.
sim() { "$ctl_program" "$@" >/dev/null || { echo "trilloctl $* failed" >&2; exit 1; }; }
# Waits (generously: the machine may be loaded) until the events raised so far have been
# delivered; the service queues each event as it is delivered.
delivered() { sim wait 60000; }
# Runs trilloctl commands and waits until the headset's events have been delivered, all through
# one trilloctl (a program start costs more than its commands on a loaded machine).
headset() {
  printf '%s\n' "$@" "wait 60000" | "$ctl_program" - >/dev/null || { echo "trilloctl $* failed" >&2; exit 1; }
}

int_reply() { printf '{"Description":"%s","Result":%s,"Type":3,"Type_Name":"Integer","isError":false}\\n' "$2" "$1"; }
hash_reply() { printf '{"Description":"Session ID","Result":"%s","Type":7,"Type_Name":"SessionHash","isError":false}\\n' "$1"; }
# One event as the service writes it.
event() {  # <type name> <type id> <name> <id> <age> <order>
  printf '{"Age":%s,"Event_Id":%s,"Event_Log_Type_Id":%s,"Event_Log_Type_Name":"%s","Event_Name":"%s","Order":%s}' \
    "$5" "$4" "$2" "$1" "$3" "$6"
}
# An event array reply with its ages written as A: ages are checked on their own.
events_reply() {
  local IFS=,
  printf '{"Description":"Device Events","Result":[%s],"Type":6,"Type_Name":"DeviceEventArray","isError":false}\\n' "$*"
}
no_events='{"Description":"Device Events","Result":"","Type":6,"Type_Name":"DeviceEventArray","isError":false}\n'
without_ages() { sed -E 's/"Age":-?[0-9]+/"Age":A/g' <<<"$1"; }
ages() { grep -oE '"Age":-?[0-9]+' <<<"$1" | cut -d: -f2 | tr '\n' ' '; }
orders() { grep -oE '"Order":-?[0-9]+' <<<"$1" | cut -d: -f2 | tr '\n' ' '; }
first_order() { [[ "$1" =~ \"Order\":(-?[0-9]+) ]] && printf '%s' "${BASH_REMATCH[1]}"; }
names() { grep -oE '"Event_Name":"[^"]*"' <<<"$1" | cut -d'"' -f4 | xargs; }
type_names() { grep -oE '"Event_Log_Type_Name":"[^"]*"' <<<"$1" | cut -d'"' -f4 | xargs; }
count_events() { grep -oE '"Event_Log_Type_Id"' <<<"$1" | wc -l | tr -d ' '; }
journal() { "$ctl_program" journal; }

# ---- no headset yet ----
none="$(error_reply 5 "There are no supported devices" 0)"
check "info without a headset" "$none" "$(body "$devices/Info")"
check "attach without a headset" "$(error_reply 5 "Session is not created" 0)" "$(body "$devices/Attach?uid=x")"
check "ring without a headset" "$none" "$(body "$devices/Ring?enabled=true")"

# ---- a client attaches and reads the device description ----
path="$("$ctl_program" attach base name="Test Base" serial=SB-42)"
path="${path#OK }"
headset
check "register a client" "$(bool_reply true "Register Plugin")" \
  "$(body "$base/SessionManager/Register?name=web")"
info="$(body "$devices/Info")"
uid="$(printf '%s' "$path" | md5sum | cut -d' ' -f1)"
check "info type" 1 "$(grep -c '"Description":"Active Device Info",' <<<"$info")"
check "info uid" 1 "$(grep -c "\"Uid\":\"$uid\"" <<<"$info")"
check "info path" 1 "$(grep -cF "\"DevicePath\":\"$path\"" <<<"$info")"
for field in '"IsAttached":true' '"ProductName":"Test Base"' '"SerialNumber":"SB-42"' '"HeadsetSerialNumber":""'; do
  check "info $field" 1 "$(grep -cF "$field" <<<"$info")"
done
check "info base serial" 1 "$(grep -cE '"BaseSerialNumber":"[0-9a-f]{32}"' <<<"$info")"
# The headset answered its serial numbers on the running clock; from here on it stands still.
sim clock hold
attached="$(body "$devices/Attach?uid=$uid")"
sess="$(sed -nE 's/.*"Result":"([0-9a-f]{32})".*/\1/p' <<<"$attached")"
check "attach" "$(hash_reply "$sess")" "$attached"
other="$(sed -nE 's/.*"Result":"([0-9a-f]{32})".*/\1/p' <<<"$(body "$devices/Attach?uid=anything")")"
[[ -n "$other" && "$other" != "$sess" ]] && check "a second attach, another id" ok ok || check "a second attach, another id" "new id" "$other"
check "release" "$(bool_reply true "Session is released successfully")" "$(body "$devices/Release?sess=$other")"
check "release again" "$(error_reply 5 "Session is not released" 0)" "$(body "$devices/Release?sess=$other")"
check "released session" "$(error_reply 1 "Invalid session id" 0)" "$(body "$devices/Events?sess=$other")"

# ---- the client rings the headset and sets its audio state ----
check "ring" "$(bool_reply true "Ring")" "$(body "$devices/Ring?enabled=TRUE")"
check_contains "the headset rings" "ring $path on" "$(journal)"
check "ring off" "$(bool_reply true "Ring")" "$(body "$devices/Ring?enabled=no")"
check_contains "the headset stops" "ring $path off" "$(journal)"
check "audio state" "$(bool_reply true "Audio State")" "$(body "$devices/AudioState?state=StereoOnWait")"
check_contains "audio state 6" "audio-state $path 6" "$(journal)"
check "proximity off" "$(text_reply "Supported: Proximity Disabled" "Proximity Configuration")" \
  "$(body "$devices/Proximity?sess=$sess&enabled=FALSE")"
check_contains "proximity reporting off" "proximity $path off" "$(journal)"
check "acoustic reports off" "$(text_reply "Supported: audioIntelligence Disabled" "Proximity Configuration")" \
  "$(body "$devices/AudioIntelligence?sess=$sess&enabled=false")"
check_contains "the reports are switched off" "acoustics-reporting $path 3 off" "$(journal)"

# ---- the headset's events reach the right queues, with ages and order ----
# What attaching caused (proximity reports) goes first.
headset
body "$devices/Events?sess=$sess" >/dev/null
body "$devices/Events?sess=web" >/dev/null
headset "don -" "doff -" "mute - on" "press - volumeup" "base - 1" "callerid - +4179" "atd - 1" "press - mute"
# The events were queued at one instant of the held clock; their ages are the clock time since.
sim clock advance 1250
headset_events="$(body "$devices/HeadsetEvents?sess=$sess")"
o="$(first_order "$headset_events")"
check "headset queues" "$(events_reply \
  "$(event HeadsetStateChange 2 MuteOff 6 A "$o")" "$(event HeadsetButtonPressed 4 Mute 5 A $((o - 1)))" \
  "$(event HeadsetButtonPressed 4 VolumeUp 1 A $((o - 4)))" "$(event HeadsetStateChange 2 MuteOn 5 A $((o - 5)))" \
  "$(event HeadsetStateChange 2 Doff 14 A $((o - 6)))" "$(event HeadsetStateChange 2 Don 13 A $((o - 7)))")" \
  "$(without_ages "$headset_events")"
check "event ages" "1250 1250 1250 1250 1250 1250 " "$(ages "$headset_events")"
check "base queues" "$(events_reply "$(event BaseStateChange 8 PSTNLinkEstablished 1 A $((o - 3)))")" \
  "$(without_ages "$(body "$devices/BaseEvents?sess=$sess")")"
check "ATD queue" "$(events_reply "$(event ATDStateChange 64 "MobileIncoming, CallerId = +4179" 1 A $((o - 2)))")" \
  "$(without_ages "$(body "$devices/ATDEvents?sess=$sess")")"
check "taken once" "$no_events" "$(body "$devices/Events?sess=$sess&queue=0")"
check "ATD caller id" "$(text_reply "+4179" "ATD Mobile Caller ID")" "$(body "$devices/ATDMobileCallerId?sess=$sess")"
# The registered client polls under its name, without attaching, every kind in one list.
web_events="$(body "$devices/Events?sess=web&queue=abc")"
check "a client's session, all kinds" 8 "$(count_events "$web_events")"
w="$(first_order "$web_events")"
check "newest first" "$w $((w - 1)) $((w - 2)) $((w - 3)) $((w - 4)) $((w - 5)) $((w - 6)) $((w - 7)) " "$(orders "$web_events")"

# ---- maximum counts, the hard bound, time-to-live and the registry mask ----
check "max count per queue" "$(int_reply 2 "Max Events Per Queue")" "$(body "$events/MaxCount?sess=$sess&queue=4&max=2")"
headset "press - volumeup" "press - volumedown" "press - smart" "don -"
check "two newest buttons" "Don Smart VolumeDown" "$(names "$(body "$devices/Events?sess=$sess&queue=6")")"
check "per-queue time-to-live" "$(int_reply 200 "Current TTL Per Queue")" "$(body "$events/TTL?sess=$sess&queue=2&ttl=200")"
headset "doff -" "press - volumeup"
# Both are queued now; the state event's time-to-live runs out (the button queue has none).
sim clock advance 400
check "expired by its time-to-live" "VolumeUp" "$(names "$(body "$devices/HeadsetEvents?sess=$sess")")"
check "global time-to-live" "$(int_reply 30000 "Current TTL")" "$(body "$events/GlobalTTL?sess=$sess&ttl=30000")"
check "get registry" "$(int_reply 65535 "Queue's Currently Registered")" "$(body "$events/GetRegistry?sess=$sess")"
check "remove registry" "$(int_reply 65531 "Queue's Currently Registered")" "$(body "$events/RemoveRegistry?sess=$sess&queue=4")"
check "add registry" "$(int_reply 65535 "Queue's Currently Registered")" "$(body "$events/AddRegistry?sess=$sess&queue=4")"
check "set registry" "$(int_reply 8 "Queue's Currently Registered")" "$(body "$events/SetRegistry?sess=$sess&queue=%2B8")"
headset "don -" "base - 2"
check "a plain poll takes the registry" BaseStateChange "$(type_names "$(body "$devices/Events?sess=$sess")")"
check "the rest waits for its poll" HeadsetStateChange "$(type_names "$(body "$devices/Events?sess=$sess&queue=2")")"
check "jsonp" "cb($no_events)" "$(body "$devices/Events?sess=$sess&callback=cb")"

# ---- error forms: a table of bad parameters per resource ----
empty_sess="$(error_reply 1 "Empty session id" 0)"
bad_sess="$(error_reply 1 "Invalid session id" 0)"
invalid="$(error_reply 2 "Invalid parameters" 0)"
while IFS='|' read -r resource query expected; do
  [[ -z "$resource" ]] && continue
  check "$resource?$query" "$expected" "$(body "$base/$resource?$query")"
done <<EOF
DeviceServices/Attach||$(error_reply 1 "Empty device uid" 0)
DeviceServices/Attach|uid=|$(error_reply 1 "Empty device uid" 0)
DeviceServices/Release||$empty_sess
DeviceServices/Release|sess=nosuchsession|$(error_reply 5 "Session is not released" 0)
DeviceServices/Events|queue=6|$empty_sess
DeviceServices/Events|sess=nosuchsession&queue=6|$bad_sess
DeviceServices/HeadsetEvents|sess=|$empty_sess
DeviceServices/BaseEvents|sess=nosuchsession|$bad_sess
DeviceServices/ATDEvents|sess=nosuchsession|$bad_sess
DeviceServices/ATDMobileCallerId||$empty_sess
DeviceServices/ATDMobileCallerId|sess=nosuchsession|$bad_sess
DeviceServices/Proximity|enabled=true|$empty_sess
DeviceServices/Proximity|sess=nosuchsession&enabled=yes|$bad_sess
DeviceServices/Proximity|sess=$sess&enabled=yes|$(error_reply 2 "Proximity enabled/disabled: Invalid parameter" -1)
DeviceServices/Proximity|sess=$sess|$(error_reply 2 "Proximity enabled/disabled: Invalid parameter" -1)
DeviceServices/AudioIntelligence|enabled=true|$empty_sess
DeviceServices/AudioIntelligence|sess=$sess&enabled=1|$(error_reply 2 "audioIntelligence enabled/disabled: Invalid parameter" -1)
EventManager/GetRegistry||$empty_sess
EventManager/GetRegistry|sess=nosuchsession|$bad_sess
EventManager/SetRegistry|queue=abc|$empty_sess
EventManager/SetRegistry|sess=nosuchsession&queue=abc|$bad_sess
EventManager/SetRegistry|sess=$sess&queue=abc|$invalid
EventManager/SetRegistry|sess=$sess|$invalid
EventManager/SetRegistry|sess=$sess&queue=%207|$invalid
EventManager/SetRegistry|sess=$sess&queue=0x7|$invalid
EventManager/SetRegistry|sess=$sess&queue=2147483648|$invalid
EventManager/AddRegistry|sess=$sess&queue=4x|$invalid
EventManager/RemoveRegistry|sess=$sess&queue=|$invalid
EventManager/GlobalTTL|ttl=0|$empty_sess
EventManager/GlobalTTL|sess=$sess&ttl=0|$invalid
EventManager/GlobalTTL|sess=$sess&ttl=-5|$invalid
EventManager/GlobalTTL|sess=$sess&ttl=30s|$invalid
EventManager/GlobalTTL|sess=$sess|$invalid
EventManager/GlobalMaxCount|sess=$sess&max=-1|$invalid
EventManager/GlobalMaxCount|sess=nosuchsession&max=-1|$bad_sess
EventManager/TTL|sess=$sess&queue=2&ttl=0|$invalid
EventManager/TTL|sess=$sess&queue=x&ttl=5|$invalid
EventManager/MaxCount|sess=$sess&queue=4|$invalid
EventManager/MaxCount|sess=$sess&queue=0&max=5|$(int_reply 5 "Max Events Per Queue")
EventManager/SetRegistry|sess=$sess&queue=-1|$(int_reply -1 "Queue's Currently Registered")
EOF

# ---- the hard bound, whatever maximum count a client sets ----
# On the registered client's session, which no expiry ends while the events are raised (the
# clock stands still). A client counts as alive when it registers or uses the call services under
# its name, not when it polls the device's events (nor when it asks to register a taken name): it
# reads its call events, so that its idle time starts here.
check "the client reads its call events" 1 "$(grep -c '"isError":false' <<<"$(body "$base/CallServices/SessionManagerCallEvents?name=web")")"
check "global max count" "$(int_reply 5000 "Current Max Events")" "$(body "$events/GlobalMaxCount?sess=web&max=5000")"
body "$devices/Events?sess=web" >/dev/null
for _ in $(seq 1005); do echo "press - volumeup"; done | "$ctl_program" - >/dev/null
delivered
bounded="$(body "$devices/HeadsetEvents?sess=web")"
check "the hard bound" 1000 "$(count_events "$bounded")"
o="$(first_order "$bounded")"
check "the oldest went" "$((o - 999))" "$(orders "$bounded" | awk '{ print $NF }')"

# ---- the dead-session timer ----
# Neither the attached session nor the registered client's is used from here on (the probe reads
# without counting as activity). Just short of the idle limit both live; once a tick has seen
# them idle for the limit, the session is ended and the client dropped, so no name is held for
# ever.
body "$devices/Events?sess=web&queue=-1" >/dev/null
probe() { body "$devices/ATDMobileCallerId?sess=$1"; }
state() { [[ "$(probe "$1")" == "$bad_sess" ]] && echo ended || echo lives; }
sim clock advance $((idle_ms - 1))
check "a session just short of the idle limit" lives "$(state "$sess")"
check "a client just short of the idle limit" lives "$(state web)"
sim clock advance $((tick_ms + 1))
# The tick runs on the timer's thread once the clock has moved: wait for its outcome.
deadline=$((SECONDS + 30))
while [[ "$(probe "$sess")$(probe web)" != "$bad_sess$bad_sess" ]] && ((SECONDS < deadline)); do sleep 0.1; done
check "an idle session is ended" "$bad_sess" "$(probe "$sess")"
check "an idle registered client is dropped too" "$bad_sess" "$(probe web)"

# ---- the headset goes ----
sim detach "$path"
delivered
check "info after the headset went" "$none" "$(body "$devices/Info")"
check "its sessions are gone" "$bad_sess" "$(body "$devices/Events?sess=web")"
check "audio state without a headset" "$none" "$(body "$devices/AudioState?state=MonoOn")"

stop_host
finish
