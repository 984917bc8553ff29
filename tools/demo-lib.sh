# Shared steps of the demonstration scripts (tools/demo.sh, tools/demo-handset.sh);
# sourced, not run. The script sets keep, demo and pids before cleanup can run.

say() { printf '\n== %s\n' "$*"; }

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
wait_for() {
  local file=$1 seconds=$2 pattern=$3 i
  for ((i = 0; i < seconds * 10; i++)); do
    if [ -f "$file" ] && grep -q -- "$pattern" "$file"; then return 0; fi
    sleep 0.1
  done
  echo "demo: gave up waiting for '$pattern' in $file" >&2
  return 1
}
