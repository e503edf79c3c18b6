#!/usr/bin/env bash
# The preference services as a web client uses them: trillohost with libRestBridge.so, driven by
# curl. Preferences written through the service are read back, are the runtime's own (trilloctl
# prefs), and survive a restart of trillohost; bad requests get their error forms.
# Usage: curl_preferences.sh <trillohost> <trilloctl> <libRestBridge.so>
source "$(dirname "$0")/curl_common.sh"

start_host
prefs="$base/UserPreference"

check "default don action" "$(text_reply available getDonAction)" "$(body "$prefs/GetDonAction")"
check "default keep link up" "$(bool_reply false getKeepLinkUp)" "$(body "$prefs/GetKeepLinkUp")"
check "no default softphone yet" "$(error_reply 5 "Plugin doesn't exsist any more" 0)" "$(body "$prefs/GetDefaultSoftPhone")"

writes=(
  "SetKeepLinkUp?keepLinkUp=TRUE|setKeepLinkUp"
  "SetRingPCAndHS?ringPcAndHS=true|setRingPCAndHS"
  "SetAutoPresence?autoPresence=tRUE|setAutoPresence"
  "SetDonAction?donAction=busy|setDonAction"
  "SetDoffAction?doffAction=offline|setDoffAction"
  "SetMediaPlayerActionIncomingCall?actionIncoming=Mute|setMediaPlayerActionIncomingCall"
  "SetMediaPlayerActionEndedCall?actionEnded=UnMute|setMediaPlayerActionEndedCall"
  "SetDefaultSoftPhone?name=Rest|setDefaultSoftphone"
  "SetEscalateToVoiceSoftPhone?name=Rest|setEscalateToVoiceSoftPhone"
)
for entry in "${writes[@]}"; do
  check "write ${entry%%|*}" "$(bool_reply true "${entry#*|}")" "$(body "$prefs/${entry%%|*}")"
done

read_back() {  # <when>
  check "$1: keep link up" "$(bool_reply true getKeepLinkUp)" "$(body "$prefs/GetKeepLinkUp")"
  check "$1: ring PC and headset" "$(bool_reply true getRingPCAndHS)" "$(body "$prefs/GetRingPCAndHS")"
  check "$1: auto presence" "$(bool_reply true getAutoPresence)" "$(body "$prefs/GetAutoPresence")"
  check "$1: don action" "$(text_reply busy getDonAction)" "$(body "$prefs/GetDonAction")"
  check "$1: doff action" "$(text_reply offline getDoffAction)" "$(body "$prefs/GetDoffAction")"
  check "$1: call incoming" "$(text_reply Mute getMediaPlayerActionIncomingCall)" \
    "$(body "$prefs/GetMediaPlayerActionIncomingCall")"
  check "$1: call ended" "$(text_reply UnMute getMediaPlayerActionEndedCall)" "$(body "$prefs/GetMediaPlayerActionEndedCall")"
  check "$1: default softphone" "$(text_reply Rest "Default Softphone")" "$(body "$prefs/GetDefaultSoftPhone")"
  check "$1: escalate to" "$(text_reply Rest EscalateToVoiceSoftPhone)" "$(body "$prefs/GetEscalateToVoiceSoftPhone")"
}
read_back "written"
check_contains "the runtime's own value" '"value":"true"' "$(ctl prefs keepLinkUp)"
check_contains "stored as the plug-in's id" '"value":"2700"' "$(ctl prefs defaultSoftphone)"

# Refusals change nothing.
check "a value the runtime does not take" "$(error_reply 2 "Executing setDonAction command returned error code: 3" 3)" \
  "$(body "$prefs/SetDonAction?donAction=dancing")"
check "unknown plug-in" "$(error_reply 5 "Error setting DeafultSoftPhone" 0)" "$(body "$prefs/SetDefaultSoftPhone?name=Nobody")"
check "unknown plug-in to escalate to" "$(error_reply 5 "Error setting EscalateToVoiceSoftPhone" 0)" \
  "$(body "$prefs/SetEscalateToVoiceSoftPhone?name=rest")"
invalid="$(error_reply 5 "Invalid Parameters" 0)"
for request in "SetKeepLinkUp" "SetKeepLinkUp?keeplinkup=false" "SetRingPCAndHS?ringPCAndHS=false" \
  "SetAutoPresence?name=false" "SetDonAction" "SetDoffAction?donAction=available" \
  "SetMediaPlayerActionIncomingCall?actionEnded=Pause" "SetMediaPlayerActionEndedCall" \
  "SetDefaultSoftPhone?Name=Rest" "SetEscalateToVoiceSoftPhone?escalate=Rest"; do
  check "absent key: $request" "$invalid" "$(body "$prefs/$request")"
done
read_back "after the refusals"

# The runtime keeps them in its configuration file: a new trillohost reads them back.
stop_host
start_host
prefs="$base/UserPreference"
read_back "after a restart"
stop_host
finish
