# Shared steps of the demonstration scripts (tools/demo.sh, tools/demo-handset.sh);
# sourced, not run. The script sets build, keep and pids (and makes its folder
# with demo_folder) before cleanup can run.

say() { printf '\n== %s\n' "$*"; }

# Installs the Debian packages the build needs when they are missing, then
# builds the targets $@ in $build, configuring it first when it has no cache.
# Every time: an up-to-date build costs a second, and a pulled change never
# runs as a stale program.
demo_build() {
  "$repo/tools/install-deps.sh" ||
    { echo "demo: the packages the build needs are missing (tools/install-deps.sh)" >&2; exit 1; }
  say "Building ${*} (${build})"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DQVN_BENCH=OFF >/dev/null
  fi
  cmake --build "$build" -j"${QVN_DEMO_JOBS:-4}" --target "$@" ||
    { echo "demo: building ${*} in $build failed" >&2; exit 1; }
}

# Fails at once when one of the UDP ports $@ is bound already (an installed
# system running, or another demonstration), as /proc/net/udp and udp6 show,
# instead of timing out later.
require_free_udp_ports() {
  local port hex
  for port in "$@"; do
    hex=$(printf ':%04X' "$port")
    if awk -v p="$hex" 'FNR > 1 && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
        /proc/net/udp /proc/net/udp6 2>/dev/null; then
      echo "demo: UDP port $port is taken (/proc/net/udp or udp6 lists a socket bound to it)." >&2
      echo "      An installed system running? Stop it, or run the demonstration in a network" >&2
      echo "      namespace of its own: unshare -rn sh -c 'ip link set lo up && $0'" >&2
      exit 1
    fi
  done
}

# Stops every process started by the demonstration and removes its folder
# (unless --keep); keeps the script's exit status.
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ $keep = 1 ]; then echo "demonstration folder kept: $demo"; else rm -rf "$demo"; fi
  exit $status
}

# Waits up to $2 seconds for the pattern $3 in file $1.
wait_for() { wait_count "$1" "$2" 1 "$3"; }

# Makes the demonstration folder (named after $1) and points QVN_ROOT, HOME,
# the XDG folders and the web-status folder into it; sets demo, data (the
# programs' data folder) and traffic (the management service's recording).
demo_folder() {
  demo=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
  export QVN_ROOT=$demo/root HOME=$demo/home
  export XDG_CONFIG_HOME=$demo/home/.config XDG_DATA_HOME=$demo/home/.local/share
  export XDG_STATE_HOME=$demo/home/.local/state
  # The web-status file too: its default folder is the machine's /tmp.
  export QVN_WEBSTATUS_DIR=$demo
  data=$XDG_DATA_HOME/KORL/Quorvane
  traffic=$demo/traffic.jsonl
  mkdir -p "$QVN_ROOT" "$demo/bin" "$data/def"
}

# Waits up to $2 seconds for $3 lines matching the pattern $4 in file $1
# (which need not exist yet).
wait_count() {
  local file=$1 seconds=$2 count=$3 pattern=$4 i
  for ((i = 0; i < seconds * 10; i++)); do
    [ -f "$file" ] && [ "$(grep -c -- "$pattern" "$file")" -ge "$count" ] && return 0
    sleep 0.1
  done
  echo "demo: gave up waiting for $count lines '$pattern' in $file" >&2
  return 1
}

# The simulated management service on its port, recording what it receives.
start_management_service() {
  say "Management service on 127.0.0.1:10138, recording to $traffic"
  "$build/tools/qvs-sim" --quiet --record "$traffic" >"$demo/qvs.out" 2>&1 &
  pids+=($!)
  sleep 0.3
}

# Starts the program $1 (copied into $demo/bin) and waits until it has
# started; sets program and log.
start_program() {
  say "$1"
  log=$data/log/${1}1.log
  "$demo/bin/$1" >"$demo/program.out" 2>&1 &
  program=$!
  pids+=($program)
  wait_for "$log" 15 'Application started'
}

# A request of the management service to the device $ask_to, sent from a port
# of its own; the program's own messages still go to the recording simulator.
ask() {
  "$build/tools/qvs-sim" --port 0 --quiet --exit --to "$ask_to" "$@" 2>&1 | sed 's/^/   /'
}

stop_program() {
  say "Stopping"
  kill -TERM "$program"
  wait "$program" || true
  grep -o 'Application terminat[a-z.]*' "$log" | sed 's/^/   /'
}

# The end of a recorded payload line, after its class, as a person reads it:
# the actions of a key/value payload, its overall status and its id.
tidy_payload() {
  sed -E \
    -e 's/,"zml":".*$//' \
    -e 's/\{"type":"set","key":"([^"]*)","value":"([^"]*)","status":0\}/set \1=\2/g' \
    -e 's/\{"type":"completed","key":"","value":"","status":0\}/completed/g' \
    -e 's/,"actions":\[\]//' -e 's/,"overallStatus":([0-9]+)/, OverallStatus \1/' \
    -e 's/,"actions":\[(.*)\]$/: \1/' -e 's/,(set|completed)/, \1/g' \
    -e 's/\|,"id":([0-9]+),"object":"([^"]*)"/|id \1, \2/'
}
