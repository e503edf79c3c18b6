# Sourced by the curl tests of the REST service, whose arguments are
# <trillohost> <trilloctl> <libRestBridge.so>: trillohost with the library, every folder of the
# system, the certificate and the ports in one scratch folder; the reply texts and checks.
set -euo pipefail
host_program="$(realpath "$1")"
ctl_program="$(realpath "$2")"
library="$(realpath "$3")"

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

export XDG_DATA_HOME="$scratch/local" VLM_COMMON_APPDATA="$scratch/common" VLM_RUN_DIR="$scratch/run"
export VLM_REGISTRY_ROOT="$scratch/registry" VLM_REST_CERT="$scratch/keys/vlmlocalcert.pem"
export VLM_REST_HTTP_PORT=0 VLM_REST_HTTPS_PORT=0
mkdir -p "$scratch/plugins"
ln -s "$library" "$scratch/plugins/libRestBridge.so"
log_file="$scratch/local/Velmora/logs/Trillo.log"

# Starts trillohost, waits for its "ready" line and reads the listeners' ports into http_port,
# https_port and base (the plain listener's resource path).
start_host() {
  rm -f "$scratch/host.out"
  mkfifo "$scratch/host.out"
  "$host_program" --plugins "$scratch/plugins" >"$scratch/host.out" 2>>"$scratch/host.err" &
  host_pid=$!
  exec 3<"$scratch/host.out"
  local line ready=""
  while IFS= read -r -t 60 line <&3; do
    if [[ "$line" == ready ]]; then ready=1; break; fi
  done
  if [[ -z "$ready" || ! -f "$scratch/run/RestBridge.ports" ]]; then
    echo "trillohost with the service did not start" >&2
    cat "$scratch/host.err" "$log_file" >&2 2>/dev/null || true
    exit 1
  fi
  http_port="$(sed -n 's/^http=//p' "$scratch/run/RestBridge.ports")"
  https_port="$(sed -n 's/^https=//p' "$scratch/run/RestBridge.ports")"
  base="http://127.0.0.1:$http_port/Trillo"
}

# SIGTERM; checks the orderly exit.
stop_host() {
  kill -TERM "$host_pid"
  local code=0
  wait "$host_pid" || code=$?
  exec 3<&-
  host_pid=""
  check "host exit code" "0" "$code"
}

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
# Like check, for a text the actual one must contain.
check_contains() {  # <what> <part> <actual>
  if [[ "$3" == *"$2"* ]]; then
    echo "ok   $1"
  else
    echo "FAIL $1"
    echo "  expected to contain: $2"
    echo "  actual:              $3"
    failures=$((failures + 1))
  fi
}
finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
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
# trilloctl with one command; its reply line.
ctl() { "$ctl_program" "$@" || true; }

bool_reply() { printf '{"Description":"%s","Result":%s,"Type":2,"Type_Name":"Bool","isError":false}\\n' "$2" "$1"; }
text_reply() { printf '{"Description":"%s","Result":"%s","Type":8,"Type_Name":"String","isError":false}\\n' "$2" "$1"; }
error_reply() {
  printf '{"Description":"","Err":{"Description":"%s","Error_Code":%s,"Type":%s},"Type":1,"Type_Name":"Error","isError":true}\\n' "$2" "$3" "$1"
}
# Percent-encodes a query value (without a process per character).
encode() {
  local text="$1" out="" c i hex
  local LC_ALL=C
  for ((i = 0; i < ${#text}; i++)); do
    c="${text:i:1}"
    case "$c" in
      [a-zA-Z0-9.~_-]) out+="$c" ;;
      *) printf -v hex '%%%02X' "'$c"; out+="$hex" ;;
    esac
  done
  printf '%s' "$out"
}
