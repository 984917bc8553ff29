// qvn-perf: system-level measurements of the pager link and of both device
// handler programs, for tools/perf-report.
//
//   qvn-perf serial [--baud N] [--quick]
//     The pager serial engine against the simulated central unit on a
//     pseudo-terminal, the unit paced at the line rate in both directions. A
//     full pager read and write and module reads and writes of 4 KiB and
//     64 KiB (--quick: without 64 KiB). One line per transfer, tab-separated
//     key=value pairs; --blocks adds one line per block with its latency.
//   qvn-perf idle [--seconds N] [--baud N]
//     The engine in a child process, connected to the unit and idle: its CPU
//     time, context switches (all threads) and resident memory over N seconds,
//     and the bytes on the line meanwhile.
//   qvn-perf program --program PATH [--defs DIR] [--seconds N] [--baud N]
//                    [--keep-log FILE]
//     The pager program as a process in a private folder, with the simulated
//     central unit (one module, then a pager in its rack) on COM1 and the
//     simulated management service on its port: time from the start to its
//     first datagram (the host-attendant registration), its idle cost once
//     the module and the pager are announced, requests per second and
//     latency of reads of the announced pager (request datagram to
//     Completion; one, eight and 32 under way, first with the simulated
//     service answering an Acceptance and, where asked for, a Completion, then
//     with one answering an Acceptance only) with the value uploads and
//     keyValueResponses it had to refuse meanwhile, and, settled again, the
//     time from SIGTERM to its exit.
//     --keep-log copies the program's log file to FILE before the private
//     folder is removed, to see what the refusals went with.
//   qvn-perf handset-serial [--quick]
//     The handset serial engine against the simulated handset on a
//     pseudo-terminal, paced at 57600 baud in both directions: a parameter
//     read (dump), a full parameter write and a 64 KiB firmware download
//     (--quick: without the download), each with its time, the bytes on the
//     line and the minimum (the record lines that carry the data, with their
//     line ends).
//   qvn-perf handset-faults [--defs DIR] [--seconds N] [--quick]
//                          [--only garbled|changed|swaps|wrong]
//     The handset device handler over its serial engine, the simulated
//     handset behind a line with faults at 57600 baud, each run N seconds
//     (default 60): one character garbled in 3 % of the lines both ways with
//     a write and a read in turn (writes and reads answered, reads that bring
//     their values and read back as written, Logouts, phantom Logins, the
//     most questions in one second); 30 % of the answers with one character
//     changed (phantom Logins, Logouts); unless --quick, handsets swapped on
//     the open line every 7-10 s with answers 150-500 ms late (time from a
//     swap to the new one's Login), and a handset that answers every
//     question "@OK", an end record or an unreadable line (questions a
//     second, at most 30 s each). --only runs one of them. The log lines
//     that tell what happened (INFO, ERROR, identifications, swaps, questions
//     asked again) go to stderr.
//   qvn-perf handset --program PATH [--defs DIR] [--seconds N]
//     The handset program the same way, with the simulated handset on COM5
//     at the program's line rate: start-up to its first datagram, idle cost
//     once the handset has logged in, SIGTERM to exit.
//
// The engine's own log goes to a log file in a private temporary folder, as in
// the program; nothing of it reaches stdout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "loggfunc/loggfunc.h"
#include "sim/temp_dir.h"
#include "tools/qvn-perf/perf.h"

namespace {

using namespace qvn::perf;

// The usage: asked for (--help, -h) on stdout with status 0, after a wrong
// call on stderr with status 2.
int Usage(bool asked = false) {
  std::fprintf(asked ? stdout : stderr,
               "usage: qvn-perf serial [--baud N] [--quick] [--blocks]\n"
               "       qvn-perf idle [--seconds N] [--baud N]\n"
               "       qvn-perf program --program PATH [--defs DIR] [--seconds N] [--baud N]\n"
               "                        [--keep-log FILE]\n"
               "       qvn-perf handset --program PATH [--defs DIR] [--seconds N]\n"
               "       qvn-perf handset-serial [--quick]\n"
               "       qvn-perf handset-faults [--defs DIR] [--seconds N] [--quick]\n"
               "                               [--only garbled|changed|swaps|wrong]\n");
  return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (argc == 2 && (mode == "--help" || mode == "-h")) return Usage(true);
  unsigned baud = 19200;
  int seconds = 60;
  bool quick = false;
  std::string program;
  std::string defs = QVN_TEST_DATA_DIR;
  std::string keepLog;
  std::string only;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--baud" && i + 1 < argc) {
      baud = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (a == "--defs" && i + 1 < argc) {
      defs = argv[++i];
    } else if (a == "--keep-log" && i + 1 < argc) {
      keepLog = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--blocks") {
      g_blocks = true;
    } else if (a == "--quick") {
      quick = true;
    } else {
      return Usage();
    }
  }
  // Results on the original stdout; the log's echo goes nowhere.
  const int out = dup(STDOUT_FILENO);
  g_out = fdopen(out, "w");
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!g_out || null < 0 || dup2(null, STDOUT_FILENO) < 0) return 1;
  signal(SIGPIPE, SIG_IGN);
  // Paths given relative to where the tool was started, before the private
  // folder becomes the current one.
  for (std::string* path : {&program, &defs}) {
    char resolved[PATH_MAX];
    if (!path->empty() && realpath(path->c_str(), resolved)) *path = resolved;
  }
  // The copy need not exist yet: its folder is resolved.
  if (!keepLog.empty() && keepLog[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) keepLog = std::string(cwd) + "/" + keepLog;
  }
  qvn::sim::TempDir temp;
  if (mode == "serial") {
    LogInit("qvn-perf", kLogMaskGeneral);
    return Serial(baud, quick);
  }
  if (mode == "program" && !program.empty()) {
    LogInit("qvn-perf", kLogMaskGeneral);
    return Program(temp.Path(), program, defs, baud, seconds > 0 ? seconds : 60, keepLog);
  }
  if (mode == "handset" && !program.empty()) {
    LogInit("qvn-perf", kLogMaskGeneral);
    return Handset(temp.Path(), program, defs, seconds > 0 ? seconds : 60);
  }
  if (mode == "handset-serial") {
    LogInit("qvn-perf", kLogMaskGeneral);
    return HandsetSerial(quick);
  }
  if (mode == "handset-faults") {
    LogInit("qvn-perf", kLogMaskGeneral);
    return HandsetFaults(defs, seconds, quick, only);
  }
  if (mode == "idle") {
    LogInit("qvn-perf", kLogMaskGeneral);
    return Idle(baud, seconds > 0 ? seconds : 60);
  }
  return Usage();
}
