#!/usr/bin/env bash
# The handset program doing its job on one machine, in well under a minute:
#   - a demonstration folder of its own (QVN_ROOT, HOME, XDG_* in a temporary
#     folder) with the sample handset definition and a small firmware image in
#     the "sw" folder;
#   - the simulated handset on a pseudo-terminal as COM5;
#   - the simulated management service on its port, recording what it receives;
#   - MXKSerialGtw; then the management service reads the handset's
#     parameters ("read all"), writes Volume=9 and loads the firmware image
#     ("local://fw.hex");
#   - the recorded traffic, then everything is stopped.
# Usage: tools/demo-handset.sh [--keep]   (--keep leaves the demonstration folder)
# It builds what it needs, incrementally, every time, in build/ or
# $QVN_DEMO_BUILD, and stops at once when a UDP port it needs is taken.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${QVN_DEMO_BUILD:-$repo/build}
keep=0
[ "${1:-}" = "--keep" ] && keep=1

# shellcheck source=tools/demo-lib.sh
source "$repo/tools/demo-lib.sh"

demo_build MXKSerialGtw mxk-handset-sim qvs-sim qvn-reg
# Management service and handset program.
require_free_udp_ports 10138 10173

pids=()
demo_folder qvn-demo-handset
mkdir -p "$data/sw"
cp "$build/handset_handler/MXKSerialGtw" "$demo/bin/"
cp "$repo/tests/data/handset_1_4.def" "$data/def/"
printf ':0400000001020304F2\r\n:00000001FF\r\n' >"$data/sw/fw.hex"

trap cleanup EXIT
trap 'exit 130' INT TERM

say "Demonstration folder $demo"
"$build/tools/qvn-reg" set 'SOFTWARE\KORL\Quorvane\MXKSerial' ComPort dword 5

say "Handset 123 (software 1.4, boot 2.1) on a pseudo-terminal as COM5"
"$build/tools/mxk-handset-sim" --com 5 --id 123 --version 1.4 --boot 2.1 >"$demo/handset.out" 2>&1 &
pids+=($!)
for ((i = 0; i < 100; i++)); do [ -e "$QVN_ROOT/dev/COM5" ] && break; sleep 0.1; done

start_management_service
start_program MXKSerialGtw
wait_for "$traffic" 30 'KWEL-123'
echo "handset KWEL-123 logged in"

ask_to='KWEL-123@127.0.0.1/:10173'
say "Management service: read all"
ask --read-all
wait_for "$traffic" 30 '"key":"UserID"'
say "Management service: write Volume=9"
ask --set Volume=9
wait_count "$traffic" 30 2 '"class":"keyValueResponse".*"overallStatus":200' ||
  { echo "demo: the write was not confirmed" >&2; exit 1; }
say "Management service: firmware download from local://fw.hex"
ask --download Firmware,local://fw.hex
wait_for "$traffic" 30 'Action type=\\"success\\"'

stop_program

say "Traffic the management service received"
# One line a payload: milliseconds since the simulator started, the class and
# what it carries.
grep '"kind":"request"' "$traffic" | sed -E \
  -e 's/^\{"seq":[0-9]+,"ms":([0-9]+),.*"class":"([^"]*)"(.*)$/\1|\2|\3/' \
  -e 's/\|Login\|,"action":"([^"]*)".*<DeviceSpecID>([^<]*)<.*$/|Login|\1 \2/' \
  -e 's/\|Login\|,"action":"([^"]*)".*$/|Login|\1/' \
  -e 's/\|fileDownloadResponse\|.*<Action type=\\"([^\\]*)\\"( percentage=\\"([0-9]+)\\")?.*$/|fileDownloadResponse|\1 \3/' |
  tidy_payload |
  awk -F'|' '{ printf "   %6sms  %-21s %s\n", $1, $2, $3 }'

echo
echo "Done: the handset was logged in, its parameters were read, Volume=9 was"
echo "written to its memory and the firmware image was loaded."
