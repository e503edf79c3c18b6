#!/usr/bin/env bash
# The call services as a web softphone uses them: trillohost with libRestBridge.so and a
# simulated headset, driven by curl and trilloctl. A registered client reports an incoming call,
# the headset's talk button answers it and the client sees that in its polls; every call command
# reaches the runtime; the call manager lists the calls; bad parameters get their error forms.
# Usage: curl_calls.sh <trillohost> <trilloctl> <libRestBridge.so>
source "$(dirname "$0")/curl_common.sh"

start_host
calls="$base/CallServices"
call_id() { encode "{\"Id\":\"$1\",\"ConferenceId\":\"0\",\"InConference\":\"false\"}"; }
# Runs a command resource and checks its reply and the runtime's journal line.
run_command() {  # <resource?query> <description> <journal line>
  ctl clearjournal >/dev/null
  check "$1" "$(bool_reply true "$2")" "$(body "$calls/$1")"
  check_contains "$1 reached the runtime" "\"$3\"" "$(ctl journal)"
}

check "register" "$(bool_reply true "Register Plugin")" "$(body "$base/SessionManager/Register?name=web")"
check_contains "headset attached" "OK " "$(ctl attach usb)"
ctl wait >/dev/null
body "$calls/Events" >/dev/null  # the device change is not part of the calls below
body "$calls/SessionManagerCallEvents?name=web" >/dev/null

# An incoming call that the wearer answers with the talk button.
run_command "IncomingCall?name=web&callID=$(call_id 5)&contact=$(encode '{"Name":"Zoë","Phone":"0123"}')&route=ToHeadset&tones=Unknown" \
  "Incoming Call" "call-command web IncomingCall call=5 tone=0 result=0"
check_contains "the headset rings" '"ringing":true' "$(ctl devices)"
check "talk" "OK" "$(ctl press - talk)"
ctl wait >/dev/null
check "the client sees the answer" \
  '{"Description":"Call Events","Result":[{"Action":1,"CallId":{"ConferenceId":0,"Id":5,"InConference":false},"CallSource":"web","DeviceEvent":0,"DialedKey":0}],"Type":10,"Type_Name":"CallStateArray","isError":false}\n' \
  "$(body "$calls/CallEvents?name=web")"
check "polled once" '{"Description":"Call Events","Result":"","Type":10,"Type_Name":"CallStateArray","isError":false}\n' \
  "$(body "$calls/CallEvents?name=web")"
run_command "AnswerCall?name=web&callID=$(call_id 5)" "Answered Call" "call-command web AnsweredCall call=5 result=0"
ctl wait >/dev/null
check "ringing and in progress" \
  '{"Description":"Session Call Events","Result":[7,6],"Type":12,"Type_Name":"StringArray","isError":false}\n' \
  "$(body "$calls/SessionManagerCallEvents?name=web")"
check "the plug-in's own queue" \
  '{"Description":"Session Events","Result":[7,6],"Type":12,"Type_Name":"StringArray","isError":false}\n' \
  "$(body "$calls/Events")"
check_contains "the call is active" '"callId":5,"contactName":"Zoë","contactNumber":"0123","route":0,"session":"web","state":"active"' \
  "$(ctl calls)"

# Every other command.
run_command "HoldCall?name=web&callID=$(call_id 5)" "Hold Call" "call-command web HoldCall call=5 result=0"
run_command "ResumeCall?name=web&callID=$(call_id 5)" "Resume Call" "call-command web ResumeCall call=5 result=0"
run_command "MuteCall?name=web&muted=True" "Mute Call" "call-command web MuteCall mute=on result=0"
run_command "MuteCall?name=web&muted=false" "Mute Call" "call-command web MuteCall mute=off result=0"
run_command "SetAudioRoute?name=web&callID=$(call_id 5)&route=ToSpeaker" "Set Audio Route" \
  "call-command web SetAudioRoute call=5 route=1 result=0"
run_command "SetConferenceId?name=web&callID=$(encode '{"Id":5,"ConferenceId":77,"InConference":"true"}')" \
  "Set Conference Id" "call-command web SetConferenceId call=5 conference=77 result=0"
run_command "InsertCall?name=web&callID=$(call_id 6)&contact=$(encode '{"Name":"Bea"}')" "Insert Call" \
  "call-command web InsertCall call=6 result=0"
run_command "OutgoingCall?name=web&callID=$(call_id 7)&route=ToHeadset" "Outgoing Call" \
  "call-command web OutgoingCall call=7 result=0"
run_command "MakeCall?name=web&contact=$(encode '{"Phone":"555"}')" "Make Call" "call-command web MakeCall number=555 result=0"
run_command "HoldCall?name=web&callID=$(call_id 6)" "Hold Call" "call-command web HoldCall call=6 result=0"

state="$(body "$calls/CallManagerState")"
check_contains "call manager state" '"Description":"Call Manager State","Result":{"CallOnHold":1,"Calls":[{"CallId":5,' "$state"
check_contains "call manager: call 5" '"CallId":5,"IsActive":true,' "$state"
check_contains "call manager: held call 6" '"CallId":6,"IsActive":false,' "$state"
check_contains "call manager: dialing call 7" '"CallId":7,"IsActive":false,' "$state"
check_contains "call manager: the tail" '"HasActiveCall":true},"Type":9,"Type_Name":"CallManagerState","isError":false}' "$state"

for id in 5 6 7; do
  run_command "TerminateCall?name=web&callID=$(call_id "$id")" "Terminate Call" "call-command web TerminateCall call=$id result=0"
done
check "no calls left" \
  '{"Description":"Call Manager State","Result":{"CallOnHold":0,"Calls":"","HasActiveCall":false},"Type":9,"Type_Name":"CallManagerState","isError":false}\n' \
  "$(body "$calls/CallManagerState")"

# A dial request for the client.
check "dial" "OK" "$(ctl dial web 0456 Ada)"
ctl wait >/dev/null
check "call requests" \
  '{"Description":"Call Requests","Result":[{"Email":"","FriendlyName":"Ada","HomePhone":"","Id":0,"MobilePhone":"","Name":"Ada","Phone":"0456","SipUri":"","WorkPhone":""}],"Type":11,"Type_Name":"ContactArray","isError":false}\n' \
  "$(body "$calls/CallRequests?name=web")"

# Bad parameters: each request with its reply; none reaches the runtime.
ctl clearjournal >/dev/null
no_client="Couldn't find plugin with the given name of: "
invalid="$(error_reply 2 "Invalid parameters" 0)"
good="callID=$(call_id 5)"
cases=(
  "HoldCall?$good|$(error_reply 5 "$no_client" 0)"
  "HoldCall?name=nobody&$good|$(error_reply 5 "${no_client}nobody" 0)"
  "AnswerCall?name=Web&$good|$(error_reply 5 "${no_client}Web" 0)"
  "MakeCall|$(error_reply 5 "$no_client" 0)"
  "HoldCall?name=web|$invalid"
  "ResumeCall?name=web&callID=5|$invalid"
  "TerminateCall?name=web&callID=$(encode '{"Id":"five"}')|$invalid"
  "AnswerCall?name=web&callID=$(encode '{"Id":2.5}')|$invalid"
  "SetConferenceId?name=web&callID=$(encode '{"Id":"5","ConferenceId":"x"}')|$invalid"
  "InsertCall?name=web&$good&contact=$(encode '["Ada"]')|$invalid"
  "MakeCall?name=web&contact=$(encode '{"Name":')|$invalid"
  "IncomingCall?name=web&$good&route=ToHeadset|$invalid"
  "IncomingCall?name=web&$good&route=ToHeadset&tones=Ring|$invalid"
  "IncomingCall?name=web&$good&tones=Unknown|$invalid"
  "OutgoingCall?name=web&$good&route=TOSPEAKER|$invalid"
  "SetAudioRoute?name=web&$good&route=ToHeadset%20|$invalid"
  "SessionManagerCallEvents?name=nobody|$(error_reply 5 "${no_client}nobody" 0)"
  "CallEvents?name=nobody|$(error_reply 5 "Couldn't find plugin with the given name of:nobody" 0)"
  "CallRequests|$(error_reply 5 "Couldn't find plugin with the given name of:" 0)"
)
for entry in "${cases[@]}"; do
  check "bad: ${entry%%|*}" "${entry#*|}" "$(body "$calls/${entry%%|*}")"
done
check "nothing reached the runtime" "OK []" "$(ctl journal)"
check "unknown call" "$(error_reply 2 "Executing Hold Call command returned error code: 3" 3)" \
  "$(body "$calls/HoldCall?name=web&callID=$(call_id 99)")"
check "jsonp" "cb($(bool_reply true "Mute Call"))" "$(body "$calls/MuteCall?name=web&callback=cb")"

stop_host
finish
