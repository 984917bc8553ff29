// trv-cu-sim: a simulated paging central unit for demonstrations and manual
// tests. It plays the device side of a serial line: either a new
// pseudo-terminal whose other end is linked as $QVN_ROOT/dev/COM<n>, or a
// given terminal device. It answers the pager program's synchronisation,
// password challenge and identification, and prints the traffic.
//
//   trv-cu-sim --com N [options]       pseudo-terminal linked as COM<N>
//   trv-cu-sim --device PATH [options] an existing terminal device
// An existing $QVN_ROOT/dev/COM<N> (on an installed system, the link to the
// real device) is left alone and the simulator does not start, unless
// --replace is given; the link it made goes again when it ends, and a link it
// replaced is pointed back at its old target.
// Options:
//   --replace             replace an existing COM<N> link while it runs
//   --password-file FILE  the password whose challenge answer is accepted
//                         (first line of the file; none: no challenge)
//   --module-type N       module type reported in identification (default 0x65)
//   --version TEXT        version reported in identification (default 1.0)
//   --baud N              send at the pace of a line of N baud (8E1, 11 bits
//                         a character); default: as fast as the link takes it
//   --quiet               do not print the traffic
//   --module ADDR[:KEY]   a module with this 5-character address (repeatable);
//                         with KEY its test menu shows that key number, and it
//                         has a parameter memory from 0x100 (SystemName
//                         "Central", Channel 5)
//   --pager RACK:POS:NUMBER  a pager with this 8-digit hexadecimal number,
//                         placed into the rack position after --pager-after
//   --pager-after SECONDS the delay before the pager is placed (default 5)
// Runs until SIGINT, SIGTERM or SIGHUP.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pager_handler/TRVSerialCommunication.h"
#include "sim/central_unit.h"
#include "sim/pty.h"

namespace {

// The usage: asked for (--help, -h) on stdout with status 0, after a wrong
// call on stderr with status 2.
int Usage(bool asked = false) {
  std::fputs(
      "usage: trv-cu-sim (--com N [--replace] | --device PATH) [options]\n"
      "A simulated paging central unit on a serial line; prints the traffic and runs until\n"
      "SIGINT, SIGTERM or SIGHUP.\n"
      "  --com N                  a new pseudo-terminal, linked as $QVN_ROOT/dev/COM<N> while it runs\n"
      "  --replace                with --com: take over an existing COM<N> link, and point it back at the end\n"
      "  --device PATH            an existing terminal device instead of a pseudo-terminal\n"
      "  --password-file FILE     the unit asks for the password on the file's first line (none: no challenge)\n"
      "  --module-type N          the module type reported in identification (default 0x65)\n"
      "  --version TEXT           the version reported in identification (default 1.0)\n"
      "  --baud N                 send at the pace of an N-baud line, 8E1 (default: as fast as the link takes)\n"
      "  --quiet                  do not print the traffic\n"
      "  --module ADDR[:KEY]      a module of this 5-character address (repeatable); with KEY, its test menu\n"
      "                           key number and a parameter memory from 0x100 (SystemName \"Central\", Channel 5)\n"
      "  --pager RACK:POS:NUMBER  a pager of this hexadecimal number (8 digits at most), placed into position\n"
      "                           POS (0-255) of the charging rack of module address RACK\n"
      "  --pager-after SECONDS    the delay before that pager is placed (default 5, at most 3600)\n"
      "  --help, -h               this text\n",
      asked ? stdout : stderr);
  return asked ? 0 : 2;
}

int OpenDevice(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

struct ModuleArg {
  std::string address;
  std::string key;
};

}  // namespace

int main(int argc, char** argv) {
  int com = 0;
  std::string device, passwordFile, version = "1.0";
  unsigned long moduleType = 0x65;
  unsigned long baud = 0;
  bool quiet = false;
  bool replace = false;
  std::vector<ModuleArg> modules;
  std::string pagerRack;
  unsigned long pagerPos = 0, pagerNumber = 0, pagerAfter = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      return Usage(true);
    } else if (arg == "--com" && hasValue) {
      com = std::atoi(argv[++i]);
    } else if (arg == "--device" && hasValue) {
      device = argv[++i];
    } else if (arg == "--password-file" && hasValue) {
      passwordFile = argv[++i];
    } else if (arg == "--module-type" && hasValue) {
      moduleType = std::strtoul(argv[++i], nullptr, 0);
    } else if (arg == "--version" && hasValue) {
      version = argv[++i];
    } else if (arg == "--baud" && hasValue) {
      char* end = nullptr;
      baud = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || baud > 4000000) return Usage();
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--replace") {
      replace = true;
    } else if (arg == "--module" && hasValue) {
      const std::string v = argv[++i];
      const size_t colon = v.find(':');
      ModuleArg m{v.substr(0, colon), colon == std::string::npos ? "" : v.substr(colon + 1)};
      if (m.address.size() != 5) return Usage();
      modules.push_back(m);
    } else if (arg == "--pager" && hasValue) {
      const std::string v = argv[++i];
      const size_t a = v.find(':');
      const size_t b = a == std::string::npos ? a : v.find(':', a + 1);
      if (b == std::string::npos) return Usage();
      pagerRack = v.substr(0, a);
      char* end = nullptr;
      const std::string pos = v.substr(a + 1, b - a - 1);
      pagerPos = std::strtoul(pos.c_str(), &end, 10);
      if (pos.empty() || *end != '\0' || pagerPos > 255) return Usage();
      const std::string number = v.substr(b + 1);
      pagerNumber = std::strtoul(number.c_str(), &end, 16);
      if (number.empty() || number.size() > 8 || *end != '\0') return Usage();
    } else if (arg == "--pager-after" && hasValue) {
      char* end = nullptr;
      pagerAfter = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || pagerAfter > 3600) return Usage();
    } else {
      return Usage();
    }
  }
  if ((com > 0) == !device.empty() || (replace && com <= 0)) return Usage();

  std::string password;
  if (!passwordFile.empty()) {
    std::ifstream in(passwordFile);
    if (!in || !std::getline(in, password)) {
      std::fprintf(stderr, "trv-cu-sim: cannot read %s\n", passwordFile.c_str());
      return 1;
    }
  }

  // Signals are read from a descriptor, so the simulator thread never sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);  // a closed terminal: the link goes as well
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int sigfd = signalfd(-1, &signals, SFD_CLOEXEC);

  std::unique_ptr<qvn::sim::Pty> pty;
  qvn::sim::ComPortLink link;
  int fd = -1;
  if (com > 0) {
    pty = std::make_unique<qvn::sim::Pty>();
    if (!pty->Ok()) {
      std::fprintf(stderr, "trv-cu-sim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
      return 1;
    }
    std::string error;
    if (!link.Make(com, pty->SlavePath(), replace, &error)) {
      std::fprintf(stderr, "trv-cu-sim: %s\n", error.c_str());
      return 1;
    }
    fd = pty->MasterFd();
  } else {
    fd = OpenDevice(device);
    if (fd < 0) {
      std::fprintf(stderr, "trv-cu-sim: cannot open %s: %s\n", device.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }

  qvn::sim::CentralUnitSim sim(fd);
  sim.SetPassword(password);
  sim.SetIdentity(static_cast<uint32_t>(moduleType), version);
  sim.SetLineRate(static_cast<unsigned>(baud));
  for (const ModuleArg& m : modules) {
    sim.AddModule(m.address, static_cast<uint32_t>(moduleType), version);
    if (!m.key.empty()) {
      sim.SetModuleKeyNumber(m.address, m.key);
      sim.SetModuleMemory(m.address, 0x100, qvn::sim::SampleModuleMemory());
    }
  }
  std::mutex printMutex;
  if (!quiet) {
    sim.SetObserver([&](bool sent, const std::string& bytes) {
      // The challenge and its answer are left out of what is shown.
      const CCircularBuffer shown =
          TrvRedactForLog(CCircularBuffer(bytes.data(), static_cast<int>(bytes.size())));
      std::lock_guard<std::mutex> lock(printMutex);
      std::printf("%s %s\n", sent ? "->" : "<-",
                  CTRVSerialCommunication::DataToText(shown).c_str());
      std::fflush(stdout);
    });
  }
  if (!sim.Start()) {
    std::fprintf(stderr, "trv-cu-sim: cannot start\n");
    return 1;
  }
  std::printf("ready %s\n", com > 0 ? qvn::sim::ComPortLinkPath(com).c_str() : device.c_str());
  std::fflush(stdout);

  // Waits for a stop signal; the pager goes into the rack on the way.
  bool pagerPending = !pagerRack.empty();
  const auto placeAt = std::chrono::steady_clock::now() + std::chrono::seconds(pagerAfter);
  for (;;) {
    int waitMs = -1;
    if (pagerPending) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          placeAt - std::chrono::steady_clock::now());
      waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd p{sigfd, POLLIN, 0};
    const int n = poll(&p, 1, waitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 || n < 0) {
      signalfd_siginfo info;
      while (read(sigfd, &info, sizeof info) < 0 && errno == EINTR) {
      }
      break;
    }
    if (pagerPending) {
      pagerPending = false;
      sim.PlacePager(pagerRack, static_cast<uint8_t>(pagerPos),
                     qvn::sim::SamplePagerMemory(static_cast<uint32_t>(pagerNumber)));
      std::printf("placed pager %08lX in rack %s position %lu\n", pagerNumber, pagerRack.c_str(),
                  pagerPos);
      std::fflush(stdout);
    }
  }
  sim.Stop();
  if (com <= 0) close(fd);
  return 0;
}
