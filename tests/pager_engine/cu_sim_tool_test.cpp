// The simulator's command-line front end as a process: the engine finds the
// unit on the COM port the tool linked and synchronises with its password.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/Registry.h"
#include "pager_handler/TRVSerialCommunication.h"
#include "tests/support/temp_folder_test.h"
#include "sim/recording_listener.h"

namespace {

// Reads the child's output until `text` has appeared or the bound passes.
bool ReadUntil(int fd, const std::string& text, std::string* out, int timeoutMs = 15000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[4096];
  while (out->find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    out->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

class CuSimToolTest : public TempFolderTest {};

TEST_F(CuSimToolTest, EngineSynchronisesWithTheToolAndTheToolStopsOnSigterm) {
  const std::string passwordFile = WriteFile("pw", "Secret7\n");
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    execl(TRV_CU_SIM_TOOL, "trv-cu-sim", "--com", "1", "--password-file", passwordFile.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  std::string out;
  EXPECT_TRUE(ReadUntil(pipeFds[0], "ready", &out));

  CRegistry(HKEY_LOCAL_MACHINE, kTrvSettingsKey).SetDword("ComPort", 1);
  CRegistry(HKEY_LOCAL_MACHINE, kTrvSettingsKey).SetString("Task", "Secret7");
  qvn::sim::RecordingListener listener;
  {
    CTRVSerialCommunication engine(&listener);
    engine.Start();
    // Identification follows only a password the unit accepted (a wrong one
    // is refused at once and drops the connection).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (engine.GetConnectionState() != CTRVSerialCommunication::kConnIdentified &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(engine.GetConnectionState(), CTRVSerialCommunication::kConnIdentified);
  }
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  char rest[4096];
  for (ssize_t n; (n = read(pipeFds[0], rest, sizeof rest)) > 0;) out.append(rest, n);
  close(pipeFds[0]);
  // The password exchange is shown without its content.
  EXPECT_NE(out.find("<redacted"), std::string::npos) << out;
  EXPECT_EQ(out.find("Secret7"), std::string::npos);
}

}  // namespace
