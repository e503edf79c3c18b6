#!/usr/bin/env bash
# The registration resources and the reply envelope as a web client sees them: trillohost with
# libRestBridge.so, driven by curl, every reply body compared exactly.
# Usage: curl_registration.sh <trillohost> <libRestBridge.so>
set -euo pipefail
host_program="$(realpath "$1")"
library="$(realpath "$2")"

parent="${VLM_TEST_SCRATCH:-/tmp}"
[[ "$parent" == /* ]] || parent=/tmp
scratch="$(mktemp -d "$parent/rest-curl.XXXXXX")"
host_pid=""
cleanup() {
  if [[ -n "$host_pid" ]] && kill -0 "$host_pid" 2>/dev/null; then
    kill -KILL "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Every folder of the system, the certificate and the ports live in the scratch folder.
export XDG_DATA_HOME="$scratch/local" VLM_COMMON_APPDATA="$scratch/common" VLM_RUN_DIR="$scratch/run"
export VLM_REGISTRY_ROOT="$scratch/registry" VLM_REST_CERT="$scratch/keys/vlmlocalcert.pem"
export VLM_REST_HTTP_PORT=0 VLM_REST_HTTPS_PORT=0
mkdir -p "$scratch/plugins"
ln -s "$library" "$scratch/plugins/libRestBridge.so"

mkfifo "$scratch/host.out"
"$host_program" --plugins "$scratch/plugins" >"$scratch/host.out" 2>"$scratch/host.err" &
host_pid=$!
exec 3<"$scratch/host.out"
ready=""
while IFS= read -r -t 60 line <&3; do
  if [[ "$line" == ready ]]; then ready=1; break; fi
done
if [[ -z "$ready" ]]; then
  echo "trillohost did not get ready" >&2
  cat "$scratch/host.err" >&2 || true
  exit 1
fi

if [[ ! -f "$scratch/run/RestBridge.ports" ]]; then
  echo "the service wrote no ports file: it did not start" >&2
  cat "$scratch/host.err" "$scratch/local/Velmora/logs/Trillo.log" >&2 2>/dev/null || true
  exit 1
fi
http_port="$(sed -n 's/^http=//p' "$scratch/run/RestBridge.ports")"
https_port="$(sed -n 's/^https=//p' "$scratch/run/RestBridge.ports")"
base="http://127.0.0.1:$http_port/Trillo/SessionManager"
secure="https://127.0.0.1:$https_port/Trillo/SessionManager"

failures=0
check() {  # <what> <expected> <actual>
  if [[ "$2" == "$3" ]]; then
    echo "ok   $1"
  else
    echo "FAIL $1"
    echo "  expected: $2"
    echo "  actual:   $3"
    failures=$((failures + 1))
  fi
}
# The body of a request, line feeds written as "\n" so that the final one counts too.
body() {
  local out
  out="$(curl -s --noproxy '*' --max-time 20 "$@"; printf x)"
  out="${out%x}"
  printf '%s' "${out//$'\n'/\\n}"
}
# The status line's code of a request.
status() { curl -s --noproxy '*' --max-time 20 -o /dev/null -w '%{http_code}' "$@"; }

bool_reply() { printf '{"Description":"%s","Result":%s,"Type":2,"Type_Name":"Bool","isError":false}\\n' "$2" "$1"; }
error_reply() {
  printf '{"Description":"","Err":{"Description":"%s","Error_Code":%s,"Type":%s},"Type":1,"Type_Name":"Error","isError":true}\\n' "$2" "$3" "$1"
}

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
kill -TERM "$host_pid"
exit_code=0
wait "$host_pid" || exit_code=$?
host_pid=""
check "host exit code" "0" "$exit_code"

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
