// Discovery stays off in both programs: once a program is up, none of its
// sockets is bound to the discovery port 3217.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "sim/process.h"
#include "sim/temp_dir.h"

namespace {

using qvn::sim::ChildProcess;
using qvn::sim::ReadFile;
using qvn::sim::TempDir;
using qvn::sim::WaitForText;

// The port that the parameterized test requires to be absent from the running program's UDP
// sockets.
constexpr unsigned kDiscoveryPort = 3217;
// Start of the log line that marks the program as started; ports are read only once it has
// appeared, so the program has finished coming up.
constexpr const char* kStarted = "Application started (Thread Id: ";
// Generous: sanitizer builds start and stop slowly.
constexpr int kStartBoundMs = 30000;
// How long the program may take to exit after SIGTERM.
constexpr int kStopBoundMs = 10000;

// The local ports of the process's UDP sockets (IPv4 and IPv6): the socket
// inodes among its open files, looked up in its network namespace's tables.
std::set<unsigned> UdpPortsOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  if (DIR* dir = opendir((proc + "/fd").c_str())) {
    while (dirent* entry = readdir(dir)) {
      char target[PATH_MAX];
      const std::string link = proc + "/fd/" + entry->d_name;
      // readlink does not add a terminating null, so the string is built from the returned length
      // n. Entries whose link cannot be read, such as "." and "..", return n <= 0 and are skipped.
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string text(target, static_cast<size_t>(n));
      // A socket link reads "socket:[inode]". For example, "socket:[12345]" is 14 characters long,
      // and substr(8, 5) gives "12345": the prefix and the closing bracket are dropped.
      if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    closedir(dir);
  }
  std::set<unsigned> ports;
  // Reading the tables through /proc/<pid> gives those of the process's own network namespace,
  // with IPv4 and IPv6 sockets listed separately.
  for (const char* table : {"/net/udp", "/net/udp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      // sl local_address rem_address st queues timer retransmits uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // Inodes are compared as text, and rows owned by other processes are dropped here.
      if (inodes.count(inode) == 0) continue;
      const size_t colon = local.rfind(':');
      // The local address is written in hex as "ADDR:PORT". For example, "0100007F:0C91" gives
      // port 3217. rfind takes the part after the last colon in both tables.
      if (colon != std::string::npos) ports.insert(std::stoul(local.substr(colon + 1), nullptr, 16));
    }
  }
  return ports;
}

// A test of the helper itself. Binding to port 0 lets the kernel pick a free port, which
// getsockname then reads back.
TEST(UdpPortsOf, FindsASocketOfTheProcess) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const unsigned port = ntohs(address.sin_port);
  EXPECT_EQ(UdpPortsOf(getpid()).count(port), 1u);
  close(fd);
  // Once the socket is closed, its inode is no longer among the open files.
  EXPECT_EQ(UdpPortsOf(getpid()).count(port), 0u);
}

struct Program {
  const char* name;
  const char* path;  // null: not built
};

class DiscoveryPortTest : public ::testing::TestWithParam<Program> {};

TEST_P(DiscoveryPortTest, RunningProgramHasNoSocketOnTheDiscoveryPort) {
  const Program program = GetParam();
  if (!program.path) GTEST_SKIP() << program.name << " is not built yet; nothing to check";
  TempDir env;
  const std::string log =
      env / (std::string("home/.local/share/KORL/Quorvane/log/") + program.name + "1.log");
  ChildProcess child;
  ASSERT_TRUE(child.Start(program.path, {}, env / "out", env / "err"));
  ASSERT_TRUE(WaitForText(log, kStarted, kStartBoundMs))
      << "stdout:\n" << ReadFile(env / "out") << "stderr:\n" << ReadFile(env / "err");

  // The ports are read while the child is still running.
  const std::set<unsigned> ports = UdpPortsOf(child.Pid());
  EXPECT_EQ(ports.count(kDiscoveryPort), 0u) << program.name << " listens for discovery";

  // The program must also stop cleanly on SIGTERM, with exit status 0.
  ASSERT_TRUE(child.Signal(SIGTERM));
  int status = -1;
  ASSERT_TRUE(child.WaitExit(kStopBoundMs, &status));
  EXPECT_EQ(status, 0);
}

#ifdef QVN_HANDSET_PROGRAM
constexpr const char* kHandsetProgram = QVN_HANDSET_PROGRAM;
#else
// Without the build definition, the path is null and that case is skipped.
constexpr const char* kHandsetProgram = nullptr;
#endif

// Each case is named after Program::name, so results show which program failed.
INSTANTIATE_TEST_SUITE_P(Programs, DiscoveryPortTest,
                         ::testing::Values(Program{"TRVSerialGtw", QVN_PAGER_PROGRAM},
                                           Program{"MXKSerialGtw", kHandsetProgram}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
