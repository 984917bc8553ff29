#pragma once
// The handset program as a process: a copy of the real binary in a temporary
// folder with its own QVN_ROOT and HOME/XDG folders, the simulated handset on
// a pseudo-terminal as its COM port, and the simulated management service on
// its fixed port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/ProgramEntry.h"
#include "common/Properties.h"
#include "platform/named_event.h"
#include "platform/registry_store.h"
#include "sim/handset.h"
#include "sim/pty.h"
#include "sim/qvs.h"
#include "tests/support/handset_sample.h"
#include "sim/process.h"
#include "tests/support/program_test.h"
#include "tests/support/wait_until.h"
#include "zml_data/FileDownloadRequestData.h"
#include "zml_data/KeyValueData.h"

namespace handsetprog {

namespace reg = qvn::platform::reg;
using namespace std::chrono_literals;
using namespace qvn::test::program;
using qvn::platform::NamedEvent;

constexpr const char* kSettingsKey = kHandsetSettingsKey;
constexpr const char* kProgramAddress = "KWEL-123@127.0.0.1/:10173";
constexpr int kCom = 5;
constexpr auto kWait = 30s;

inline bool Has(const QvsRecord& r, const std::string& text) { return r.zml.find(text) != std::string::npos; }

// The parts appear in this order in the text.
inline bool HasInOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
  }
  return true;
}

// The records without the transport's resends: a message whose acknowledgement
// came late (a busy machine) arrives again with the same RefId.
inline std::vector<QvsRecord> WithoutResends(const std::vector<QvsRecord>& records) {
  std::set<std::string> seen;
  std::vector<QvsRecord> out;
  for (const QvsRecord& r : records)
    if (r.kind != "request" || seen.insert(r.refId).second) out.push_back(r);
  return out;
}

inline std::string HexId(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "id=\"%x\"", id);
  return text;
}

class HandsetProgramTest : public ProgramTest<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CopyProgram(QVN_HANDSET_PROGRAM));
    qvn::testing::ResetAppDirectoriesForTest();
    InitAppDirectories();
    m_log = LogFile();
    m_sw = GetSwDirectory();
    ASSERT_NO_FATAL_FAILURE(CopyDefinitionFiles(QVN_TEST_DATA_DIR, {"handset_1_4.def"}));

    ASSERT_TRUE(m_pty.Ok());
    ASSERT_TRUE(m_pty.LinkAsComPort(kCom));
    SetDword(kSettingsKey, "ComPort", kCom);
    ASSERT_TRUE(m_handset.Start());
    std::string error;
    ASSERT_TRUE(m_qvs.Start(&error)) << error;
  }
  void TearDown() override {
    if (m_running.Running()) {
      // A clean end also means no sanitizer report from the program.
      m_running.Signal(SIGTERM);
      int status = -1;
      EXPECT_TRUE(m_running.WaitExit(kStopBoundMs, &status)) << "still running";
      EXPECT_EQ(status, 0) << Output(0);
    }
    m_qvs.Stop();
    m_handset.Stop();
    qvn::testing::ResetAppDirectoriesForTest();
    ProgramTest::TearDown();
  }

  // Starts the program and waits until its start-up is through.
  void Start(ChildProcess& program, int run = 0) { StartProgram(program, run); }
  // Starts it and waits for the handset's login at the management service.
  // A busy machine can let the first Login's transfer run out before the
  // service acknowledges it; the program sends it again a little later, and
  // the service asks for it sooner with a Refresh, as a real one does.
  void StartLoggedIn() {
    Start(m_running);
    ASSERT_TRUE(m_handset.WaitReceived("$AppVersion")) << Output(0);
    for (int attempt = 0; attempt < 3; ++attempt) {
      const uint64_t from = m_qvs.LastSeq();
      if (attempt > 0) SendCompleted(qvn::sim::QvsLoginZml("Refresh"));
      if (WaitForLogin("1.4", attempt > 0 ? from : 0, attempt > 0 ? kWait : 10s)) return;
    }
    FAIL() << "no Login\n" << Output(0);
  }
  std::optional<QvsRecord> WaitForLogin(const std::string& version, uint64_t after = 0,
                                        std::chrono::milliseconds bound = kWait) {
    return m_qvs.WaitFor(
        [&](const QvsRecord& r) {
          return r.kind == "request" && r.className == "Login" && Has(r, "<Action>Login</Action>") &&
                 Has(r, "<AppVersion>" + version + " (Boot 2.1)</AppVersion>");
        },
        bound, after);
  }
  std::optional<QvsRecord> WaitForRequest(const std::string& className,
                                          const std::vector<std::string>& parts,
                                          uint64_t after = 0) {
    return m_qvs.WaitFor(
        [&](const QvsRecord& r) {
          if (r.kind != "request" || r.className != className) return false;
          for (const std::string& p : parts)
            if (!Has(r, p)) return false;
          return true;
        },
        kWait, after);
  }

  // Sends a request to the program; true when it is answered with Completion.
  bool SendCompleted(const std::string& zml) {
    QvsRequest request;
    request.to = kProgramAddress;
    request.zml = zml;
    for (const QvsRecord& answer : m_qvs.SendAndWait(request, kWait))
      if (answer.type == "Completion" && answer.code == 200) return true;
    return false;
  }

  std::string m_log;
  std::string m_sw;
  qvn::sim::Pty m_pty;
  qvn::sim::HandsetSim m_handset{m_pty};
  qvn::sim::QvsSim m_qvs;
  ChildProcess m_running;
};

inline std::string FileDownloadZml(uint32_t id, const std::string& content, const std::string& location,
                            const std::string& md5 = "",
                            int32_t action = vlCommonClasses::kFileDownloadNew) {
  vlCommonClasses::CFileDownloadRequestData p(qvn::sim::QvsFileDownloadZml(id, content, location),
                                              false);
  p.actionType = action;
  if (!md5.empty()) {
    p.checksumType = vlCommonClasses::kFileDownloadMd5;
    p.checksum = md5;
  }
  return p.ToString();
}

}  // namespace handsetprog
