#!/usr/bin/env bash
# A python3 script reaching a COM local server over the bus (run inside the test's private bus).
# Usage: calc-script-test.sh <com_test_peer> <calc_client.py>
set -euo pipefail
peer="$1"
script="$2"
work="$(mktemp -d "${VLM_TEST_SCRATCH:-${TMPDIR:-/tmp}}/vlm-com-script.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$peer" register "$work/registry" "$peer serve $work/registry"
/usr/bin/python3 "$script" Velmora.TestCalc com.velmora.Com.Clsid.C5B0D7C1E3A524F0B9D1C6E2A4B7F8A01 \
  "{5B0D7C1E-3A52-4F0B-9D1C-6E2A4B7F8A01}" "{5B0D7C1E-3A52-4F0B-9D1C-6E2A4B7F8A10}" \
  "{5B0D7C1E-3A52-4F0B-9D1C-6E2A4B7F8A11}" Velmora
