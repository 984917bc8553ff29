// mxk-handset-sim: plays a handset on a pseudo-terminal that the handset
// program opens as COM<n> (through $QVN_ROOT/dev/COM<n>), until SIGINT,
// SIGTERM or SIGHUP. An existing $QVN_ROOT/dev/COM<n> (on an installed
// system, the link to the real device) is left alone and the simulator does
// not start, unless --replace is given; the link it made goes again when it
// ends, and a link it replaced is pointed back at its old target.
//
//   mxk-handset-sim --com N [--replace] [--id ID] [--boot VERSION] [--version VERSION]
//                   [--image FILE] [--crlf] [--noise TEXT] [--split]
//                   [--delay MS] [--silent] [--nak-at N] [--error-at N[:CODE]]
//                   [--corrupt-dump N] [--damage-dump N] [--end-dump-after N]
//                   [--baud N]
//
// --corrupt-dump N cuts record N of the first dump short; --damage-dump N
// changes a data byte of it under its old checksum; --end-dump-after N ends
// the first dump after record N.
//
// --baud N answers at the pace of a line of N baud (8E1, 11 bits a
// character); without it answers go as fast as the link takes them.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/handset.h"
#include "sim/pty.h"

namespace {

// The usage: asked for (--help, -h) on stdout with status 0, after a wrong
// call on stderr with status 2.
int Usage(bool asked = false) {
  std::fputs(
      "usage: mxk-handset-sim --com N [options]\n"
      "A simulated handset on a pseudo-terminal; runs until SIGINT, SIGTERM or SIGHUP.\n"
      "  --com N             link the pseudo-terminal as $QVN_ROOT/dev/COM<N> while it runs\n"
      "  --replace           take over an existing COM<N> link, and point it back at the end\n"
      "  --id ID             the device id the handset identifies with (default 123)\n"
      "  --boot VERSION      the boot version it reports (default 2.1)\n"
      "  --version VERSION   the application version it reports (default 1.4)\n"
      "  --image FILE        its parameter image, from FILE (1024 bytes; default: zeros)\n"
      "  --crlf              end answers with CR LF instead of CR\n"
      "  --noise TEXT        send TEXT before each answer\n"
      "  --split             send each answer in two writes\n"
      "  --delay MS          wait MS milliseconds before each answer\n"
      "  --silent            answer nothing\n"
      "  --nak-at N          answer \"@NAK\" to record N of the first load\n"
      "  --error-at N[:CODE] answer \"@Error:CODE\" (default F) to record N of the first load\n"
      "  --corrupt-dump N    cut record N of the first dump short\n"
      "  --damage-dump N     change a data byte of record N of the first dump under its old checksum\n"
      "  --end-dump-after N  end the first dump after record N\n"
      "  --baud N            answer at the pace of an N-baud line, 8E1 (default: as fast as the link takes)\n"
      "  --help, -h          this text\n",
      asked ? stdout : stderr);
  return asked ? 0 : 2;
}

bool ToInt(const char* text, int* value) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (!end || *end != '\0' || n < 0 || n > 1000000) return false;
  *value = static_cast<int>(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qvn::sim::HandsetSimOptions options;
  int com = 0;
  std::string imagePath, noise, errorCode = "F";
  bool split = false, silent = false, replace = false;
  int delay = 0, nakAt = 0, errorAt = 0, corruptAt = 0, damageAt = 0, endAfter = 0, baud = 0;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char** out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (arg == "--help" || arg == "-h") {
      return Usage(true);
    } else if (arg == "--crlf") {
      options.crlf = true;
    } else if (arg == "--split") {
      split = true;
    } else if (arg == "--silent") {
      silent = true;
    } else if (arg == "--replace") {
      replace = true;
    } else if (!value(&v)) {
      return Usage();
    } else if (arg == "--com") {
      if (!ToInt(v, &com) || com < 1) return Usage();
    } else if (arg == "--id") {
      options.deviceId = v;
    } else if (arg == "--boot") {
      options.bootVersion = v;
    } else if (arg == "--version") {
      options.appVersion = v;
    } else if (arg == "--image") {
      imagePath = v;
    } else if (arg == "--noise") {
      noise = v;
    } else if (arg == "--delay") {
      if (!ToInt(v, &delay)) return Usage();
    } else if (arg == "--baud") {
      if (!ToInt(v, &baud)) return Usage();
    } else if (arg == "--nak-at") {
      if (!ToInt(v, &nakAt)) return Usage();
    } else if (arg == "--corrupt-dump") {
      if (!ToInt(v, &corruptAt)) return Usage();
    } else if (arg == "--damage-dump") {
      if (!ToInt(v, &damageAt)) return Usage();
    } else if (arg == "--end-dump-after") {
      if (!ToInt(v, &endAfter)) return Usage();
    } else if (arg == "--error-at") {
      std::string text = v;
      const size_t colon = text.find(':');
      if (colon != std::string::npos) {
        errorCode = text.substr(colon + 1);
        text.erase(colon);
      }
      if (!ToInt(text.c_str(), &errorAt)) return Usage();
    } else {
      return Usage();
    }
  }
  if (com < 1) return Usage();

  // Signals are taken by sigwait below, not by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);  // a closed terminal: the link goes as well
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  qvn::sim::Pty pty;
  if (!pty.Ok()) {
    std::fprintf(stderr, "mxk-handset-sim: cannot open a pseudo-terminal: %s\n",
                 std::strerror(errno));
    return 1;
  }
  qvn::sim::ComPortLink link;
  std::string error;
  if (!link.Make(com, pty.SlavePath(), replace, &error)) {
    std::fprintf(stderr, "mxk-handset-sim: %s\n", error.c_str());
    return 1;
  }
  qvn::sim::HandsetSim sim(pty, options);
  if (!imagePath.empty()) {
    std::ifstream in(imagePath, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "mxk-handset-sim: cannot read %s\n", imagePath.c_str());
      return 1;
    }
    sim.SetImage(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
  }
  sim.SetNoise(noise);
  sim.SetSplitAnswers(split);
  sim.SetAnswerDelayMs(delay);
  sim.SetSilent(silent);
  sim.SetLineRate(static_cast<unsigned>(baud));
  if (nakAt > 0) sim.NakRecord(nakAt);
  if (errorAt > 0) sim.ErrorAtRecord(errorAt, errorCode);
  if (corruptAt > 0) sim.CorruptDumpRecord(corruptAt);
  if (damageAt > 0) sim.DamageDumpRecord(damageAt);
  if (endAfter > 0) sim.EndDumpAfterRecord(endAfter);
  if (!sim.Start()) {
    std::fprintf(stderr, "mxk-handset-sim: cannot start\n");
    return 1;
  }
  std::printf("handset on COM%d (%s)\n", com, pty.SlavePath().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  sim.Stop();
  std::printf("received %zu lines, %d loads completed\n", sim.Received().size(),
              sim.CompletedLoads());
  return 0;
}
