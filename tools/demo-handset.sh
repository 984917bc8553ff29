#!/bin/sh
# The handset program in a demonstration folder of its own: MXKSerialGtw with
# a simulated handset on a pseudo-terminal as COM5 and a simulated management
# service that reads the handset's parameters, writes one, and loads a small
# firmware image from the "sw" folder. Every payload the program sends is
# printed as one line of JSON; the program's log is shown at the end.
#
#   tools/demo-handset.sh [BUILD_DIR]      (default: build)
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
program=$build/handset_handler/MXKSerialGtw
for tool in "$program" "$build/tools/mxk-handset-sim" "$build/tools/qvs-sim" "$build/tools/qvn-reg"; do
  [ -x "$tool" ] || { echo "missing $tool (build first)" >&2; exit 1; }
done

demo=$(mktemp -d)
export QVN_ROOT="$demo/root" HOME="$demo/home" QVN_WEBSTATUS_DIR="$demo"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_STATE_HOME="$HOME/.local/state"
data="$XDG_DATA_HOME/KORL/Quorvane"
mkdir -p "$data/def" "$data/sw" "$QVN_ROOT"
cp "$src/tests/data/handset_1_4.def" "$data/def/"
printf ':0400000001020304F2\r\n:00000001FF\r\n' > "$data/sw/fw.hex"
"$build/tools/qvn-reg" set 'SOFTWARE\KORL\Quorvane\MXKSerial' ComPort dword 5

pids=""
cleanup() {
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

"$build/tools/mxk-handset-sim" --com 5 --version 1.4 & pids="$pids $!"
while [ ! -e "$QVN_ROOT/dev/COM5" ]; do sleep 0.1; done

cat > "$demo/script" <<'SCRIPT'
pause 3000
read-all
pause 2000
set Volume=9
pause 2000
download Firmware local://fw.hex
pause 4000
SCRIPT
echo "== management service (payloads from the program as JSON)"
"$build/tools/qvs-sim" --to 'KWEL-123@127.0.0.1/:10173' --script "$demo/script" --exit &
qvs=$!
"$program" >"$demo/program.out" 2>&1 & prog=$!
pids="$prog $pids"
wait "$qvs" || true

kill -TERM "$prog"
wait "$prog" || true
pids=${pids#"$prog "}
echo "== $data/log/MXKSerialGtw1.log"
cat "$data/log/MXKSerialGtw1.log"
echo "== demo folder: $demo"
