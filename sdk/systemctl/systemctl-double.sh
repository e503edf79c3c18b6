#!/usr/bin/env bash
# A systemctl for tests: appends its arguments as one line to $VLM_SYSTEMCTL_LOG and answers from
# files in $VLM_SYSTEMCTL_STATE (a folder):
#   active-<unit>      present: "is-active" answers 0 (the unit runs); "stop" removes it unless
#                      stop-fails-<unit> is present; "start" creates it
#   fail-<command>     present: that command (enable, start, stop, ...) exits 1
set -u
log="${VLM_SYSTEMCTL_LOG:?}"
state="${VLM_SYSTEMCTL_STATE:?}"
printf '%s\n' "$*" >> "$log"
command="${1:-}"
unit="${*: -1}"
[[ -e "$state/fail-$command" ]] && exit 1
case "$command" in
  is-active) [[ -e "$state/active-$unit" ]] && exit 0 || exit 3 ;;
  start) touch "$state/active-$unit" ;;
  stop) [[ -e "$state/stop-fails-$unit" ]] || rm -f "$state/active-$unit" ;;
esac
exit 0
