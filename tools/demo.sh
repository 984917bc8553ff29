#!/usr/bin/env bash
# The pager program doing its job on one machine, in under a minute:
#   - builds what it needs, incrementally, every time (build/, or $QVN_DEMO_BUILD);
#   - stops at once when a UDP port it needs is taken (an installed system);
#   - a demonstration folder of its own (QVN_ROOT, HOME, XDG_* in a temporary
#     folder) with the sample parameter definitions for "57x" and "R410K";
#   - the simulated central unit on a pseudo-terminal as COM1: one R410K module,
#     and a pager placed in the charging rack a few seconds later;
#   - the simulated management service on its port, recording what it receives;
#   - TRVSerialGtw; then the management service reads the module's parameters
#     ("read all") and writes one of them;
#   - the recorded traffic (logins, status, the read and its values, the write),
#     then everything is stopped.
# Usage: tools/demo.sh [--keep]   (--keep leaves the demonstration folder)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${QVN_DEMO_BUILD:-$repo/build}
keep=0
[ "${1:-}" = "--keep" ] && keep=1

# shellcheck source=tools/demo-lib.sh
source "$repo/tools/demo-lib.sh"

demo_build TRVSerialGtw trv-cu-sim qvs-sim qvn-reg qvn-event
# Management service and pager program.
require_free_udp_ports 10138 10178

pids=()
demo_folder qvn-demo
cp "$build/pager_handler/TRVSerialGtw" "$demo/bin/"
cp "$repo/tests/data/pager_57x.def" "$repo/tests/data/module_r410k.def" "$data/def/"

trap cleanup EXIT
trap 'exit 130' INT TERM

say "Demonstration folder $demo"
key='SOFTWARE\KORL\Quorvane\TRVSerial'
reg() { "$build/tools/qvn-reg" set "$key" "$@"; }
reg ComPort dword 1
reg BaudRate dword 19200
reg Parity dword 0
reg RackPos dword 0
reg PagerNumber sz 12345678

say "Central unit on a pseudo-terminal as COM1: module 12345 (key number ABCD1234); pager 12345678 into rack 555 position 3 in 5 s"
"$build/tools/trv-cu-sim" --com 1 --module 12345:ABCD1234 --pager 555:3:12345678 \
    --pager-after 5 --quiet >"$demo/cu.out" 2>&1 &
pids+=($!)
wait_for "$demo/cu.out" 10 '^ready'

start_management_service
start_program TRVSerialGtw

module=C12-ABCD1234
wait_for "$traffic" 30 "\"userId\":\"$module\""
echo "module $module logged in"
wait_for "$traffic" 30 '"userId":"12345678"'
echo "pager 12345678 found in the rack, read and logged in"

ask_to="$module@127.0.0.1/:10178"
say "Management service: read all on $module"
ask --read-all
wait_for "$traffic" 30 '"key":"UserID"'
say "Management service: write Channel=9 on $module"
ask --set Channel=9
# The write's outcome: a keyValueResponse 200 after the values of the read.
wait_for "$traffic" 30 '"key":"UserID".*$' >/dev/null
wait_count "$traffic" 30 2 '"class":"keyValueResponse".*"overallStatus":200' ||
  { echo "demo: the write was not confirmed" >&2; exit 1; }

stop_program

say "Traffic the management service received"
# One line a payload: milliseconds since the simulator started, the device
# (origin user; "-" for none), the class and what it carries. A run of
# progress lines of one status is shortened to its first and last.
grep '"kind":"request"' "$traffic" | sed -E \
  -e 's/^\{"seq":[0-9]+,"ms":([0-9]+),.*"orig":"([^"]*)",.*"class":"([^"]*)"(.*)$/\1|\2|\3|\4/' \
  -e 's/^([0-9]+)\|@?127\.0\.0\.1[^|]*\|/\1|-|/' \
  -e 's/^([0-9]+)\|([^@|]*)@[^|]*\|/\1|\2|/' \
  -e 's/\|appSpec\+Generic_StatusInfo\|.*<infoType>([01])<\/infoType>.*<infoText>([^<]*)<\/infoText>(.*<infoData>([^<]*)<\/infoData>)?.*$/|status|\1 \2\4/' \
  -e 's/\|status\|0 /|status|/' -e 's/\|status\|1 /|progress|/' \
  -e 's/\|Login\|,"action":"([^"]*)".*<AppName brandId=\\"([^\\]*)\\">([^<]*)<\/AppName>.*$/|\1|AppName \3, brandId \2/' |
  tidy_payload |
  awk -F'|' '
    function show(r) { split(r, f, "|"); printf "   %6sms  %-13s %-17s %s\n", f[1], f[2], f[3], f[4] }
    {
      key = $2 "|" $3 "|" $4; sub(/ \(.*$/, "", key)
      if ($3 == "progress" && key == runKey) { last = $0; n++; next }
      if (n > 1) printf "   %8s  %-13s %-17s ... %d more\n", "", "", "", n - 1
      if (n > 0) show(last)
      show($0); runKey = ($3 == "progress") ? key : ""; n = 0
    }
    END { if (n > 1) printf "   %8s  %-13s %-17s ... %d more\n", "", "", "", n - 1; if (n > 0) show(last) }'

echo
echo "Done: the module and the pager were found and logged in, the module's"
echo "parameters were read and Channel=9 was written to its memory."
