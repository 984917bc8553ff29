#!/usr/bin/env bash
# The soak of hostile schedules: the real TRVSerialGtw and MXKSerialGtw under
# faults drawn from a seed (the management service slow, lossy, silent or deaf
# to one device; garbled, lossy and noisy serial lines; pagers in and out of
# the rack, handsets swapped, unplugged and silent; reads, writes, batches and
# downloads several at a time), with the invariants a peer relies on checked
# from what the simulated service and devices saw (sim/soak_check.h).
#
# Usage: tools/soak.sh [--seed N] [--minutes M | --seconds S] [--settle S]
#                      [--program pager|handset|both] [--schedule] [--quiet]
#                      [--keep DIR] [--pager-program PATH] [--handset-program PATH]
#                      [--rss-bound MIB]
#   --seed N       draws the schedule (default 1); the same seed draws the same one
#   --minutes M    the fault time (default 60 s); --settle the quiet time after it
#   --schedule     prints the schedule only
#   --keep DIR     keeps the logs, the service's record, the requests and what the
#                  lines changed
#   --pager-program, --handset-program   soak other builds (a sanitizer build's;
#                  then --rss-bound MIB, the memory bound, default 200, goes up too)
# Exits 0 only when every invariant held; a failure prints the invariant, the
# device, the records and events behind it, the seed and the whole schedule.
#
# It builds what it needs into build/ (QVN_SOAK_BUILD for another folder;
# QVN_DEMO_JOBS parallel jobs, default 4), then runs in a network namespace of
# its own, since the programs bind their fixed UDP ports.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${QVN_SOAK_BUILD:-$repo/build}

for arg in "$@"; do
  case $arg in
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  esac
done

"$repo/tools/install-deps.sh" >&2 ||
  { echo "soak: the packages the build needs are missing (tools/install-deps.sh)" >&2; exit 2; }
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DQVN_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j"${QVN_DEMO_JOBS:-4}" --target qvn-soak qvn-netns-run >&2 ||
  { echo "soak: building qvn-soak in $build failed" >&2; exit 2; }

soak=$build/tools/qvn-soak
netns=$build/tests/support/qvn-netns-run
for a in "$@"; do
  # The schedule alone binds nothing.
  [ "$a" = "--schedule" ] && exec "$soak" "$@"
done
if unshare --user --net true 2>/dev/null; then
  exec "$netns" "$soak" "$@"
fi
echo "soak: no network namespace here (user namespaces refused); running on the machine's" >&2
echo "      own loopback: UDP ports 10138, 10173 and 10178 must be free" >&2
exec "$soak" "$@"
