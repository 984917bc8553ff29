#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench/), runs every benchmark
# program and writes one JSON report: Google Benchmark's own records of every
# program, each with the program's name, under one context that names the
# machine (CPU model, cores, load before and after). Prints a Markdown table
# of the figures at the end. The programs run in a private temporary folder.
#
# Usage: tools/bench.sh [OUT.json] [benchmark flags...]
#   OUT.json defaults to build-bench/bench-report.json; further arguments go
#   to every program (e.g. --benchmark_filter=Hex --benchmark_min_time=0.5).
# QVN_JOBS limits parallel build jobs (default 3); QVN_BENCH_BUILD names
# another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${QVN_BENCH_BUILD:-$root/build-bench}
out=${1:-$build/bench-report.json}
[ $# -gt 0 ] && shift
case "$out" in /*) ;; *) out=$PWD/$out ;; esac

if [ ! -f "$build/CMakeCache.txt" ] ||
   ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" ||
   ! grep -q '^QVN_BENCH:BOOL=ON$' "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVN_BENCH=ON \
        -DQVN_SANITIZE= >&2
fi
programs=$(cmake --build "$build" --target help | sed -n 's/^\(bench_[A-Za-z0-9_]*\):.*/\1/p' | sort)
if [ -z "$programs" ]; then
  echo "tools/bench.sh: no benchmark programs in $build: the package libbenchmark-dev is" \
       "missing (tools/install-deps.sh --all installs it)" >&2
  exit 1
fi
# shellcheck disable=SC2086
cmake --build "$build" -j"${QVN_JOBS:-3}" --target $programs >&2

parts=$(mktemp -d)
# The programs run with QVN_ROOT, HOME, the XDG folders and TMPDIR in a
# private folder (each program makes one of its own inside it as well), so
# nothing of theirs reaches the installed system's folders or the user's.
private=$(mktemp -d)
trap 'rm -rf "$parts" "$private"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for p in $programs; do
  echo "=== $p" >&2
  env QVN_ROOT="$private/root" HOME="$private/home" XDG_CONFIG_HOME="$private/home/.config" \
      XDG_DATA_HOME="$private/home/.local/share" XDG_STATE_HOME="$private/home/.local/state" \
      QVN_WEBSTATUS_DIR="$private" TMPDIR="$private" \
      "$build/bench/$p" --benchmark_out="$parts/$p.json" --benchmark_out_format=json "$@" >&2
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

mkdir -p "$(dirname "$out")"
python3 - "$parts" "$out" "$load_before" "$load_after" <<'PY'
import glob, json, os, platform, sys
parts, out, before, after = sys.argv[1:5]
cpu = "unknown"
with open("/proc/cpuinfo") as f:
    for line in f:
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
report = {"context": {"cpu_model": cpu, "nproc": os.cpu_count(), "kernel": platform.release(),
                      "load_before": before, "load_after": after},
          "benchmarks": []}
for path in sorted(glob.glob(os.path.join(parts, "*.json"))):
    program = os.path.basename(path)[:-5]
    # A program whose benchmarks the filter left out writes an empty file.
    if os.path.getsize(path) == 0:
        continue
    with open(path) as f:
        data = json.load(f)
    report["context"].setdefault("date", data["context"].get("date"))
    report["context"].setdefault("library_build_type", data["context"].get("library_build_type"))
    for b in data["benchmarks"]:
        b["program"] = program
        report["benchmarks"].append(b)
with open(out, "w") as f:
    json.dump(report, f, indent=1)

def duration(value, unit):
    ns = value * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]
    for scale, name in ((1e9, "s"), (1e6, "ms"), (1e3, "µs")):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, name)
    return "%.3g ns" % ns

def rate(b):
    if "requests_per_s" in b:
        return "%.0f requests/s (median %.3f ms, p99 %.3f ms)" % (
            b["requests_per_s"], b["median_ms"], b["p99_ms"])
    if "bytes_per_second" in b:
        return "%.1f MB/s" % (b["bytes_per_second"] / 1e6)
    if "items_per_second" in b:
        return "%.3g items/s" % b["items_per_second"]
    return ""
c = report["context"]
print("Machine: %s, %s cores (nproc), load %s before / %s after" %
      (c["cpu_model"], c["nproc"], c["load_before"], c["load_after"]))
print()
print("| program | benchmark | real time | CPU time | rate |")
print("|---|---|---:|---:|---:|")
for b in report["benchmarks"]:
    if b.get("error_occurred"):
        print("| %s | %s | error: %s | | |" % (b["program"], b["name"], b.get("error_message", "")))
        continue
    unit = b.get("time_unit", "ns")
    print("| %s | %s | %s | %s | %s |" % (b["program"], b["name"], duration(b["real_time"], unit),
                                       duration(b["cpu_time"], unit), rate(b)))
# The messaging stack's request rate as a share of the plain UDP ping-pong's,
# for the same number of requests under way, with what a request costs: the
# application's threads for the exchanges, both processes for the ping-pong.
def window(name):
    return name.split("/")[1] if "/" in name else "1"
def cost(b):
    text = "CPU %.0f µs, %.1f sleeps" % (b.get("cpu_us_per_request", 0),
                                        b.get("sleeps_per_request", 0))
    if "syscalls_per_request" in b:
        return text + ", %.1f system calls per request" % b["syscalls_per_request"]
    return text + " per request (system calls not counted: no right to count them)"
ok = [b for b in report["benchmarks"] if not b.get("error_occurred") and "requests_per_s" in b]
floor = {window(b["name"]): b for b in ok if b["name"].startswith("BM_LoopbackPingPong")}
rows = (("BM_ProgramExchange", "Programs' exchange (handler on the ZFW handler thread, "
         "Completion only, client of one thread)"),
        ("BM_WorkerExchangeWithAcceptanceViaSimulator", "Worker thread, Acceptance and "
         "Completion, through the simulator's thread"))
for prefix, label in rows:
    for b in ok:
        w = window(b["name"])
        if b["name"].startswith(prefix + "/") and w in floor:
            print()
            print("%s, %s under way: %.1f %% of the loopback ping-pong rate; p99 %.1f x its "
                  "median; %s (ping-pong, both processes: %s)"
                  % (label, w, 100.0 * b["requests_per_s"] / floor[w]["requests_per_s"],
                     b["p99_ms"] / b["median_ms"], cost(b), cost(floor[w])))
print()
print("Report: " + out)
PY
