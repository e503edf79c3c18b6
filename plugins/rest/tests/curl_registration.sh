#!/usr/bin/env bash
# The registration resources and the reply envelope as a web client sees them: trillohost with
# libRestBridge.so, driven by curl, every reply body compared exactly.
# Usage: curl_registration.sh <trillohost> <trilloctl> <libRestBridge.so>
source "$(dirname "${BASH_SOURCE[0]}")/curl_common.sh"
start_host
secure="https://127.0.0.1:$https_port/Trillo/SessionManager"
base="$base/SessionManager"

check "empty list" '{"Description":"List of registered plugins","Result":"","Type":12,"Type_Name":"StringArray","isError":false}\n' \
  "$(body "$base/PluginList")"
check "register" "$(bool_reply true "Register Plugin")" "$(body "$base/Register?name=alpha")"
check "register again" "$(error_reply 5 "Plugin exists" 0)" "$(body "$base/Register?name=alpha")"
check "register without name" "$(error_reply 5 "Plugin name is empty" 0)" "$(body "$base/Register")"
check "register with empty name" "$(error_reply 5 "Plugin name is empty" 0)" "$(body "$base/Register?name=")"
check "list over https" '{"Description":"List of registered plugins","Result":["alpha"],"Type":12,"Type_Name":"StringArray","isError":false}\n' \
  "$(body --cacert "$VLM_REST_CERT" "$secure/PluginList")"
check "is active" "$(bool_reply true "Is Active")" "$(body "$base/IsActive?name=alpha&active=TRUE")"
check "is inactive" "$(bool_reply false "Is Active")" "$(body "$base/IsActive?name=alpha&active=yes")"
check "is active without value" "$(error_reply 5 "Name or active value is empty" 0)" "$(body "$base/IsActive?name=alpha")"
check "is active unknown" "$(error_reply 5 "Plugin is not registered" 0)" "$(body "$base/IsActive?name=beta&active=true")"
check "unregister" "$(bool_reply true "Unregister Plugin")" "$(body "$base/UnRegister?name=alpha")"
check "unregister again" "$(error_reply 5 "Invalid plugin name" 0)" "$(body "$base/UnRegister?name=alpha")"
check "unregister without name" "$(error_reply 5 "Plugin name is empty" 0)" "$(body "$base/UnRegister")"
check "form body" "$(bool_reply true "Register Plugin")" "$(body --data 'name=gamma' "$base/Register")"
check "first value wins" "$(error_reply 5 "Plugin exists" 0)" "$(body "$base/Register?name=gamma&name=delta")"

# JSONP: a plain function name wraps the reply, anything else is ignored.
check "jsonp" "cb.done($(bool_reply true "Unregister Plugin"))" "$(body "$base/UnRegister?name=gamma&callback=cb.done")"
check "jsonp decoded" "my_cb($(error_reply 5 "Invalid plugin name" 0))" "$(body "$base/UnRegister?name=gamma&callback=my%5Fcb")"
check "jsonp refused" "$(error_reply 5 "Invalid plugin name" 0)" \
  "$(body "$base/UnRegister?name=gamma&callback=alert(document.cookie)")"

# What is not a resource, or not for this machine, or not a request.
check "not found" "Not found." "$(body "http://127.0.0.1:$http_port/Trillo/NoSuchService")"
check "not found status" "404" "$(status "http://127.0.0.1:$http_port/Trillo/NoSuchService")"
check "forged host" "403" "$(status -H 'Host: rebound.example' "$base/PluginList")"
check "register with forged host" "403" "$(status -H 'Host: rebound.example' "$base/Register?name=evil")"
check "forged host changed nothing" "$(error_reply 5 "Invalid plugin name" 0)" "$(body "$base/UnRegister?name=evil")"
check "localhost host" "200" "$(status -H "Host: localhost:$http_port" "$base/PluginList")"
check "bad percent-encoding" "400" "$(status "$base/Register?name=%zz")"
check "oversized header" "431" "$(status -H "X-Padding: $(head -c 10000 /dev/zero | tr '\0' a)" "$base/PluginList")"
check "oversized body" "413" "$(status --data-binary "@-" "$base/Register" < <(head -c 100000 /dev/zero | tr '\0' a))"
check "still serving" "$(bool_reply true "Register Plugin")" "$(body "$base/Register?name=after")"

# An orderly stop.
stop_host
finish
