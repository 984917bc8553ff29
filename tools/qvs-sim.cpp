// qvs-sim: a simulated management service for demonstrations and tests. It
// listens on UDP 127.0.0.1 (port 10138 unless told otherwise), acknowledges
// every ZLN frame, answers every request of a program with an Acceptance
// (code 200 unless told otherwise; optionally a Completion as well), sends
// the requests given by options or a script file, and prints every payload it
// receives as one line of JSON. Runs until SIGINT or SIGTERM, or with --exit
// until its requests are answered.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "sim/qvs.h"

namespace {

// Printed to stdout for --help, and to stderr after the reason of a bad call.
const char kUsage[] =
    "usage: qvs-sim [options]\n"
    "Simulated management service on UDP 127.0.0.1. Every payload received is\n"
    "printed as one line of JSON on stdout; progress goes to stderr.\n"
    "\n"
    "  --port N            UDP port (default 10138; 0 takes a free one)\n"
    "  --code N            code of the answers (default 200; another code is\n"
    "                      sent as a failure at the lowest level asked for)\n"
    "  --completion        answer with a Completion as well\n"
    "  --record FILE       append the JSON lines to FILE too\n"
    "  --quiet             no JSON lines on stdout\n"
    "Requests, sent in the order given (after those of --script):\n"
    "  --to ADDRESS        the program, e.g. 4711@127.0.0.1/:10178 (the user\n"
    "                      part is the device id)\n"
    "  --login [ACTION]    Login, Action \"Refresh\" unless given\n"
    "  --read-all          keyValueRequest \"read all\" of \"parameter\"\n"
    "  --set K=V[,K=V...]  one keyValueRequest of \"set\" actions\n"
    "  --batch N:K=V[,...] \"set\" actions in requests of N, the first opened\n"
    "                      with \"synchronized\", the last closed with \"completed\"\n"
    "  --download CONTENT,LOCATION[,VERSION]   fileDownloadRequest\n"
    "  --script FILE       requests from FILE, one a line:\n"
    "                        to ADDRESS | asks [acceptance] [trying] [completion]\n"
    "                        login [ACTION] | read-all [OBJECT]\n"
    "                        set [OBJECT] K=V ... | batch N K=V ...\n"
    "                        download CONTENT LOCATION [VERSION] | pause MS\n"
    "  --wait MS           how long to wait for the answers of each request\n"
    "                      (default 5000)\n"
    "  --exit              exit once the requests are done (status 1 when one\n"
    "                      went unanswered or undelivered)\n"
    "  --help              this text\n";

// Bad usage always exits with status 2.
int Usage(const char* why) {
  std::fprintf(stderr, "qvs-sim: %s\n%s", why, kUsage);
  return 2;
}

// Base 10 only; empty text, trailing characters, overflow (errno) and values outside min..max are
// refused, so "12x" and "" both fail and *out is left alone.
bool ToNumber(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || !*text || *end || v < min || v > max) return false;
  *out = v;
  return true;
}

// Used to turn the commas of option values into spaces, the word separator of script lines:
// "a=1,b=2" becomes "a=1 b=2".
std::string Replace(std::string text, char from, char to) {
  for (char& ch : text)
    if (ch == from) ch = to;
  return text;
}

// Waits up to ms for SIGINT/SIGTERM (or SIGHUP); true when one came.
bool Signalled(qvn::platform::StopSignals& signals, int ms) {
  // A timeout of 0 only checks, -1 waits without limit; true needs a ready descriptor and a
  // nonzero signal taken from it.
  pollfd p{signals.Fd(), POLLIN, 0};
  return poll(&p, 1, ms) == 1 && signals.Take() != 0;
}

}  // namespace

int main(int argc, char** argv) {
  qvn::sim::QvsSimOptions options;
  std::string script;    // from --script, then the request options as script lines
  // Script lines built from the request options, in the order given.
  std::string optionLines;
  std::string defaultTo;  // the first --to, also for a script that names none
  long waitMs = 5000;
  bool quiet = false, exitAfter = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves i past it; null when the option is the last argument.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    long n = 0;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--port") {
      const char* v = value("--port");
      if (!v || !ToNumber(v, 0, 65535, &n)) return Usage("--port takes 0 to 65535");
      options.port = static_cast<uint16_t>(n);
    } else if (a == "--code") {
      const char* v = value("--code");
      if (!v || !ToNumber(v, 0, 999, &n)) return Usage("--code takes 0 to 999");
      options.answerCode = static_cast<int>(n);
    } else if (a == "--completion") {
      options.answerCompletion = true;
    } else if (a == "--record") {
      const char* v = value("--record");
      if (!v) return Usage("--record takes a file");
      options.recordPath = v;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--to") {
      const char* v = value("--to");
      if (!v) return Usage("--to takes an address");
      // Only the first --to becomes the default, but every --to adds a "to" line of its own.
      if (defaultTo.empty()) defaultTo = v;
      optionLines += std::string("to ") + v + "\n";
    } else if (a == "--login") {
      std::string action = "Refresh";
      // The action is optional: the next argument is taken unless it starts with '-'.
      if (i + 1 < argc && argv[i + 1][0] != '-') action = argv[++i];
      optionLines += "login " + action + "\n";
    } else if (a == "--read-all") {
      optionLines += "read-all\n";
    } else if (a == "--set") {
      const char* v = value("--set");
      if (!v) return Usage("--set takes K=V[,K=V...]");
      optionLines += "set " + Replace(v, ',', ' ') + "\n";
    } else if (a == "--batch") {
      const char* v = value("--batch");
      // Split at the first colon: "3:a=1,b=2" becomes the line "batch 3 a=1 b=2".
      const char* colon = v ? std::strchr(v, ':') : nullptr;
      if (!colon) return Usage("--batch takes N:K=V[,K=V...]");
      optionLines += "batch " + std::string(v, colon) + " " + Replace(colon + 1, ',', ' ') + "\n";
    } else if (a == "--download") {
      const char* v = value("--download");
      if (!v) return Usage("--download takes CONTENT,LOCATION[,VERSION]");
      optionLines += "download " + Replace(v, ',', ' ') + "\n";
    } else if (a == "--script") {
      const char* v = value("--script");
      if (!v) return Usage("--script takes a file");
      std::ifstream in(v);
      if (!in) {
        std::fprintf(stderr, "qvs-sim: cannot read %s\n", v);
        return 2;
      }
      std::ostringstream text;
      text << in.rdbuf();
      // A newline is added after each file so the last line of one script does not join the first
      // line of the next.
      script += text.str() + "\n";
    } else if (a == "--wait") {
      const char* v = value("--wait");
      if (!v || !ToNumber(v, 1, 3600000, &n)) return Usage("--wait takes 1 to 3600000 ms");
      waitMs = n;
    } else if (a == "--exit") {
      exitAfter = true;
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  // The script's lines come first, then the options; the first --to also
  // serves a script that names no destination.
  std::vector<qvn::sim::QvsScriptStep> steps;
  std::string error;
  uint32_t nextId = 1;
  // Script files come first, then option lines; any parse error ends the run with status 2.
  if (!qvn::sim::ParseQvsScript(script + optionLines, defaultTo, &nextId, &steps, &error)) {
    std::fprintf(stderr, "qvs-sim: %s\n", error.c_str());
    return 2;
  }
  // Without --quiet the received payloads go to stdout as JSON lines.
  if (!quiet) options.echo = stdout;

  // Stop signals are read in the main wait; block them before the worker
  // starts so it inherits the mask.
  qvn::platform::BlockStopSignals();
  qvn::platform::StopSignals stopSignals;
  // The stop signals are already blocked, so without this descriptor they could not end the run.
  if (!stopSignals.Valid()) {
    std::fprintf(stderr, "qvs-sim: cannot watch for stop signals: %s\n", std::strerror(errno));
    return 1;
  }

  qvn::sim::QvsSim sim(options);
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "qvs-sim: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "qvs-sim: listening on 127.0.0.1:%u as %s\n", sim.Port(),
               sim.Address().c_str());

  int unanswered = 0;
  bool stopped = false;
  for (const auto& step : steps) {
    // A request step only checks for a pending signal; a pause step waits its pauseMs here, so the
    // pause itself can be cut short by a stop signal.
    if (Signalled(stopSignals, step.request ? 0 : step.pauseMs)) {
      stopped = true;
      break;
    }
    if (!step.request) continue;
    // Wait for the answers in short steps, so a stop signal is taken at once.
    const std::string refId = sim.Send(*step.request);
    // An empty reference means the request was not sent; it counts as unanswered.
    if (refId.empty()) {
      std::fprintf(stderr, "qvs-sim: request to %s could not be made\n",
                   step.request->to.c_str());
      ++unanswered;
      continue;
    }
    // Each request gets its own deadline of waitMs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::vector<qvn::sim::QvsRecord> answers = sim.AnswersFor(refId);
    // Answers are polled every 20 ms until the request is settled or the deadline passes.
    while (!qvn::sim::QvsSim::Settled(*step.request, answers) &&
           std::chrono::steady_clock::now() < deadline) {
      if (Signalled(stopSignals, 20)) {
        stopped = true;
        break;
      }
      answers = sim.AnswersFor(refId);
    }
    if (stopped) break;
    std::string text;
    for (const auto& r : answers) text += " " + r.type + " " + std::to_string(r.code);
    std::fprintf(stderr, "qvs-sim: request to %s answered:%s\n", step.request->to.c_str(),
                 text.empty() ? " nothing" : text.c_str());
    // A request that asked for no answer is not counted when none came.
    if (answers.empty() && (step.request->acceptance || step.request->trying ||
                            step.request->completion))
      ++unanswered;
  }
  // With --exit the run waits up to waitMs for the simulator to go idle; otherwise it blocks until
  // a stop signal.
  if (!stopped && exitAfter) {
    sim.WaitIdle(std::chrono::milliseconds(waitMs));
  } else {
    while (!stopped) stopped = Signalled(stopSignals, -1);
  }
  // Stopped before the counters are read, so the summary holds their final values.
  sim.Stop();
  std::fprintf(stderr, "qvs-sim: acknowledged %llu, delivered %llu, failed %llu\n",
               static_cast<unsigned long long>(sim.Acknowledged()),
               static_cast<unsigned long long>(sim.Delivered()),
               static_cast<unsigned long long>(sim.Failed()));
  // Status 1 only with --exit, when a request went unanswered or any delivery failed; otherwise 0.
  return exitAfter && (unanswered || sim.Failed()) ? 1 : 0;
}
