// The pager program as a process, its messages to the management service
// under load and faults: a pager going in and out of the rack while it is
// read, a service that answers every device but one, reads taken while the
// service answers nothing, a Login given up, a service that goes silent, and
// one read after another of a rack pager.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/pager_program/pager_program_fixture.h"
#include "tests/support/wait_until.h"

namespace pagerprog {
namespace {

using qvn::test::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;
using vlCommonClasses::CKeyValueResponseData;

bool FromDevice(const QvsRecord& r, const std::string& device) {
  return r.orig.rfind(device + "@", 0) == 0;
}

// The ZML id of a payload, 0 for none.
uint32_t ZmlId(const std::string& zml) {
  const size_t at = zml.find(" id=\"");
  return at == std::string::npos ? 0
                                 : static_cast<uint32_t>(std::strtoul(zml.c_str() + at + 5, nullptr, 16));
}

// What a payload says: its object, without the message's id and time.
std::string ObjectOf(const std::string& zml) {
  const size_t at = zml.find("<Object");
  return at == std::string::npos ? zml : zml.substr(at);
}

// The lines of a text from `offset` on.
std::vector<std::string> LinesFrom(const std::string& text, size_t offset) {
  std::vector<std::string> lines;
  std::istringstream in(text.substr(std::min(offset, text.size())));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class PagerSenderTest : public PagerProgramWithUnitTest {
 protected:
  void PlacePager() { m_cu->PlacePager("555", 3, PagerMemory()); }
  void RemovePager() { m_cu->RemovePager("555", 3); }

  // The Actions of the device's Logins at the service, in arrival order.
  std::vector<std::string> LoginStates(const std::string& device) const {
    std::vector<std::string> states;
    for (const QvsRecord& r : m_qvs->Records()) {
      if (r.kind != "request" || r.className != "Login" || !FromDevice(r, device)) continue;
      states.push_back(r.zml.find("<Action>Logout</Action>") != std::string::npos ? "Logout"
                                                                                 : "Login");
    }
    return states;
  }
  // The requests of the class from the device after `after`.
  std::vector<QvsRecord> RequestsOf(const std::string& className, const std::string& device,
                                    uint64_t after = 0) const {
    std::vector<QvsRecord> out;
    for (const QvsRecord& r : m_qvs->Records())
      if (r.seq > after && r.kind == "request" && r.className == className && FromDevice(r, device))
        out.push_back(r);
    return out;
  }
  // The keyValueResponses the device sent for the request id.
  std::vector<QvsRecord> ResponsesFor(uint32_t id, const std::string& device) const {
    std::vector<QvsRecord> out;
    for (const QvsRecord& r : RequestsOf("keyValueResponse", device))
      if (ZmlId(r.zml) == id) out.push_back(r);
    return out;
  }
  static int StatusOf(const QvsRecord& response) {
    return static_cast<int>(CKeyValueResponseData(response.zml, false).overallStatus);
  }
  size_t LogSize() const { return ReadFile(LogFile()).size(); }
  std::vector<std::string> ErrorLinesFrom(size_t offset) const {
    std::vector<std::string> errors;
    for (const std::string& line : LinesFrom(ReadFile(LogFile()), offset))
      if (line.find("ERROR 2") != std::string::npos) errors.push_back(line);
    return errors;
  }
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
  }
};

// "read all" of a rack pager kept under way back to back, eight at a time,
// and the pager out of the rack for a second every three. While the service
// answers at once, every Logout and Login reaches it, in turn. While it falls
// behind with the pager, nothing is refused, and once it catches up, the
// pager's last state reaches it. (The send queue that all messages shared
// stayed full under that load: Logouts and Logins were refused with "the send
// queue is full" and never sent again, and the service kept a pager in the
// rack that had left it.)
TEST_F(PagerSenderTest, APagerGoingInAndOutUnderAReadLoadIsLoggedOutAndInEveryTime) {
  PlacePager();
  ASSERT_TRUE(WaitLogin(kPager, "Login")) << Output();
  std::atomic<bool> stop{false};
  std::atomic<int> completions{0};
  std::vector<std::thread> load;
  for (uint32_t reader = 0; reader < 8; ++reader)
    load.emplace_back([&, reader] {
      for (uint32_t id = 0x10000 * (reader + 1); !stop; ++id)
        if (Outcome(Ask(kPager, qvn::sim::QvsReadAllZml(id))) == "Completion") ++completions;
    });
  const auto cycles = [&](int n) {
    for (int cycle = 0; cycle < n; ++cycle) {
      std::this_thread::sleep_for(milliseconds(2000));
      RemovePager();
      std::this_thread::sleep_for(milliseconds(1000));
      PlacePager();
    }
  };
  constexpr int kCycles = 3;
  cycles(kCycles);
  std::vector<std::string> expected{"Login"};
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    expected.push_back("Logout");
    expected.push_back("Login");
  }
  EXPECT_TRUE(WaitUntil([&] { return LoginStates(kPager).size() >= expected.size(); },
                        kDeviceBound));
  EXPECT_EQ(LoginStates(kPager), expected) << Output();
  EXPECT_GT(completions.load(), 0);

  // The service falls behind with the pager; the pager leaves for good.
  m_qvs->SetUnanswered([](const QvsRecord& r) { return FromDevice(r, kPager); });
  cycles(kCycles);
  std::this_thread::sleep_for(milliseconds(2000));
  RemovePager();
  std::this_thread::sleep_for(milliseconds(1000));
  m_qvs->SetUnanswered(nullptr);
  stop = true;
  for (std::thread& reader : load) reader.join();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::vector<std::string> states = LoginStates(kPager);
        return states.size() > expected.size() && states.back() == "Logout" &&
               m_qvs->WaitIdle(milliseconds(1));
      },
      milliseconds(90000)))
      << Output();
  const std::vector<std::string> states = LoginStates(kPager);
  EXPECT_EQ(states.back(), "Logout");
  for (size_t n = 1; n < states.size(); ++n)
    EXPECT_NE(states[n], states[n - 1]) << "the pager's states at the service, from " << n;
  EXPECT_EQ(CountInFile(LogFile(), "not sent to QVS"), 0);
}

// A service that answers every device but one pager: the pager's reads wait
// for its answers and are refused once its queue is full, while the reads of
// the module are answered as ever; once the service answers the pager again,
// its Logout arrives. (The pager's messages filled the send queue that all
// devices shared: every request for the module was answered 320, and the
// pager's Logout was refused.)
TEST_F(PagerSenderTest, AServiceThatDoesNotAnswerOnePagerHoldsUpNoOtherDevice) {
  PlacePager();
  ASSERT_TRUE(WaitLogin(kPager, "Login")) << Output();
  ASSERT_TRUE(m_qvs->WaitIdle(seconds(30)));
  m_qvs->SetUnanswered([](const QvsRecord& r) { return FromDevice(r, kPager); });
  for (uint32_t id = 0x2000; id < 0x2000 + 80; ++id) {
    QvsRequest read;
    read.to = To(kPager);
    read.zml = qvn::sim::QvsReadAllZml(id);
    ASSERT_FALSE(m_qvs->Send(read).empty());
  }
  for (uint32_t id = 0x2100; id < 0x2100 + 10; ++id)
    EXPECT_EQ(Outcome(Ask(kModule, qvn::sim::QvsReadAllZml(id))), "Completion") << Output();
  for (uint32_t id = 0x2100; id < 0x2100 + 10; ++id)
    EXPECT_TRUE(WaitUntil([&] { return !ResponsesFor(id, kModule).empty(); }, kDeviceBound))
        << std::hex << id;
  const uint64_t mark = m_qvs->LastSeq();
  RemovePager();
  m_qvs->SetUnanswered(nullptr);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::vector<std::string> states = LoginStates(kPager);
        return !states.empty() && states.back() == "Logout";
      },
      milliseconds(90000)))
      << Output();
  EXPECT_TRUE(WaitLogin(kPager, "Logout", mark)) << Output();
  EXPECT_EQ(CountInFile(LogFile(), "not sent to QVS"), 0);
}

// Reads of the module over a slow line while the service answers nothing:
// each read answered Completion gets one keyValueResponse, and one of 200
// comes after the module's values; no message is refused after its read was
// answered. (Reads were taken while three places of the send queue were
// free, each leaving its values and status for later, which the full queue
// then refused.)
TEST_F(PagerSenderTest, EveryReadAnsweredCompletionGetsItsResultNeverARefusal) {
  ASSERT_TRUE(m_qvs->WaitIdle(seconds(30)));
  m_cu->SetLineRate(1200);
  m_qvs->SetAnswering(false);
  const uint64_t mark = m_qvs->LastSeq();
  std::vector<uint32_t> completed;
  std::string refusal;
  for (uint32_t id = 0x3000; id < 0x3000 + 150 && refusal.empty(); ++id) {
    const std::string outcome = Outcome(Ask(kModule, qvn::sim::QvsReadAllZml(id)));
    if (outcome == "Completion")
      completed.push_back(id);
    else
      refusal = outcome;
  }
  EXPECT_EQ(refusal, "320");
  ASSERT_FALSE(completed.empty());
  m_qvs->SetAnswering(true);
  m_cu->SetLineRate(0);
  for (const uint32_t id : completed) {
    SCOPED_TRACE(std::to_string(id));
    ASSERT_TRUE(WaitUntil([&] { return !ResponsesFor(id, kModule).empty(); }, kDeviceBound))
        << Output();
    const std::vector<QvsRecord> responses = ResponsesFor(id, kModule);
    EXPECT_EQ(responses.size(), 1u);
    if (StatusOf(responses.front()) != 200) continue;
    const std::vector<QvsRecord> values = RequestsOf("keyValueRequest", kModule, mark);
    EXPECT_TRUE(!values.empty() && values.front().seq < responses.front().seq)
        << "a read's response before its values";
  }
  EXPECT_EQ(CountInFile(LogFile(), "not sent to QVS"), 0) << Output();
}

// A pager's Login given up by the transport keeps its place: sent again, it
// arrives before anything the pager made after it, here the values of reads
// asked right after the service came back. (It was made again two seconds
// later as a new message, behind those values.)
TEST_F(PagerSenderTest, ALoginGivenUpArrivesBeforeWhatThePagerMadeAfterIt) {
  ASSERT_TRUE(m_qvs->WaitIdle(seconds(30)));
  m_qvs->SetDeaf(true);
  const uint64_t mark = m_qvs->LastSeq();
  PlacePager();
  ASSERT_TRUE(WaitForText(LogFile(), "Login of '12345678' not delivered; sending it again",
                          kDeviceBound.count()))
      << Output();
  m_qvs->SetDeaf(false);
  for (uint32_t id = 0x4000; id < 0x4000 + 6; ++id) {
    QvsRequest read;
    read.to = To(kPager);
    read.zml = qvn::sim::QvsReadAllZml(id);
    ASSERT_FALSE(m_qvs->Send(read).empty());
  }
  const std::optional<QvsRecord> login = WaitLogin(kPager, "Login", mark);
  ASSERT_TRUE(login) << Output();
  EXPECT_TRUE(WaitUntil([&] { return RequestsOf("keyValueResponse", kPager, mark).size() >= 6; },
                        kDeviceBound));
  for (const char* className : {"keyValueRequest", "keyValueResponse"})
    for (const QvsRecord& r : RequestsOf(className, kPager, mark))
      EXPECT_GT(r.seq, login->seq) << className << " " << r.zml;
}

// A healthy Login and Logout write no ERROR line. While the service is
// silent, each message given up is one ERROR line that names it (class, ZML
// id, device) and says why; the transport's own report and the progress
// reports given up are no ERROR lines. (Every Login and Logout wrote "Error
// reading ZML class name. No object!"; each message given up wrote three
// ERROR lines, and each progress report one.)
TEST_F(PagerSenderTest, OnlyWhatIsGivenUpIsAnErrorLineOneForEachMessage) {
  ASSERT_TRUE(m_qvs->WaitIdle(seconds(30)));
  size_t offset = LogSize();
  PlacePager();
  ASSERT_TRUE(WaitLogin(kPager, "Login")) << Output();
  RemovePager();
  ASSERT_TRUE(WaitLogin(kPager, "Logout")) << Output();
  EXPECT_EQ(Joined(ErrorLinesFrom(offset)), "");

  ASSERT_TRUE(m_qvs->WaitIdle(seconds(30)));
  offset = LogSize();
  m_qvs->SetDeaf(true);
  QvsRequest read;
  read.to = To(kModule);
  read.zml = qvn::sim::QvsReadAllZml(0x5000);
  ASSERT_FALSE(m_qvs->Send(read).empty());
  // The read's values are given up, then its keyValueResponse.
  ASSERT_TRUE(WaitForText(LogFile(), "keyValueResponse (ZMLid: 5000) of 'C12-ABCD1234' not delivered",
                          kDeviceBound.count()))
      << Output();
  m_qvs->SetDeaf(false);
  const std::vector<std::string> errors = ErrorLinesFrom(offset);
  std::set<std::string> named;
  int statuses = 0;
  for (const std::string& line : errors) {
    EXPECT_NE(line.find("not delivered to QVS: "), std::string::npos) << line;
    const size_t from = line.find("'") + 1;
    EXPECT_TRUE(named.insert(line.substr(from, line.find(" not delivered") - from)).second)
        << "named twice: " << line;
    if (line.find("Generic_StatusInfo") != std::string::npos) ++statuses;
  }
  EXPECT_NE(Joined(errors).find("keyValueRequest (ZMLid: "), std::string::npos) << Joined(errors);
  // The read's one status; its progress reports are passed over or given up at DEBUG.
  EXPECT_LE(statuses, 2) << Joined(errors);
  EXPECT_EQ(Joined(errors).find("ZLN timeout"), std::string::npos);
}

// One read of a rack pager under way at a time, the service answering at
// once: each read's values reach the service before its Completion, and no
// read is refused. (The Completion went at once while the values waited
// behind earlier reads' messages, tens of reads late.)
TEST_F(PagerSenderTest, OneReadUnderWayHasItsValuesBeforeItsAnswer) {
  PlacePager();
  ASSERT_TRUE(WaitLogin(kPager, "Login")) << Output();
  ASSERT_TRUE(m_qvs->WaitIdle(seconds(30)));
  const uint64_t mark = m_qvs->LastSeq();
  constexpr uint32_t kReads = 150;
  std::vector<uint64_t> answeredAt;
  for (uint32_t n = 0; n < kReads; ++n) {
    const std::vector<QvsRecord> answers = Ask(kPager, qvn::sim::QvsReadAllZml(0x6000 + n));
    ASSERT_EQ(Outcome(answers), "Completion") << n;
    answeredAt.push_back(answers.back().seq);
  }
  const std::vector<QvsRecord> values = RequestsOf("keyValueRequest", kPager, mark);
  size_t late = 0;
  for (uint32_t n = 0; n < kReads; ++n) {
    const size_t before = static_cast<size_t>(std::count_if(
        values.begin(), values.end(), [&](const QvsRecord& r) { return r.seq < answeredAt[n]; }));
    if (before < n + 1) ++late;
  }
  EXPECT_EQ(late, 0u) << "reads answered before their values";
}

// A write to the rack pager while the engine writes the module over a slow
// line is refused only for now: answered 320, "try again", and once the
// module's write has ended the same write is done. (It was answered 400, so
// a service that follows the delivery rules never sent it again.)
TEST_F(PagerSenderTest, AWriteRefusedOnlyBecauseTheEngineIsBusyIsAnswered320) {
  PlacePager();
  ASSERT_TRUE(WaitLogin(kPager, "Login")) << Output();
  m_cu->SetLineRate(1200);
  ASSERT_EQ(Outcome(Ask(kModule, qvn::sim::QvsSetZml(0x7000, {{"Channel", "9"}}))), "Completion")
      << Output();
  EXPECT_EQ(Outcome(Ask(kPager, qvn::sim::QvsSetZml(0x7001, {{"Volume", "5"}}))), "320")
      << Output();
  EXPECT_EQ(CountInFile(LogFile(), "Busy, can't write."), 1);
  // The pager needs no line to be read: answered from its image, after its
  // values, while the module's write still runs.
  const uint64_t mark = m_qvs->LastSeq();
  const std::vector<QvsRecord> read = Ask(kPager, qvn::sim::QvsReadAllZml(0x7003));
  ASSERT_EQ(Outcome(read), "Completion") << Output();
  const std::vector<QvsRecord> values = RequestsOf("keyValueRequest", kPager, mark);
  EXPECT_TRUE(!values.empty() && values.front().seq < read.back().seq) << "values after the answer";
  EXPECT_TRUE(ResponsesFor(0x7000, kModule).empty()) << "the module's write has ended already";
  m_cu->SetLineRate(0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<QvsRecord> responses = ResponsesFor(0x7000, kModule);
        return !responses.empty() && StatusOf(responses.front()) == 200;
      },
      kDeviceBound))
      << Output();
  EXPECT_EQ(Outcome(Ask(kPager, qvn::sim::QvsSetZml(0x7002, {{"Volume", "5"}}))), "Completion");
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::vector<QvsRecord> responses = ResponsesFor(0x7002, kPager);
        return !responses.empty() && StatusOf(responses.front()) == 200;
      },
      kDeviceBound))
      << Output();
  EXPECT_TRUE(ResponsesFor(0x7001, kPager).empty()) << "a refused write has no result";
}

// A pager put back into its rack while a module is read over a slow line is
// read between the module's blocks: its Login reaches the service before the
// module's read has ended, and the module's values are those an undisturbed
// read gives. (The pager's read waited for the module's whole read; at 19200
// baud a 64 KiB module takes some 150 s, and all that time the service had
// the pager away, answering every read of it "not known", though it was back.)
TEST_F(PagerSenderTest, APagerBackInItsRackIsAnnouncedWhileAModuleIsRead) {
  PlacePager();
  ASSERT_TRUE(WaitLogin(kPager, "Login")) << Output();
  RemovePager();
  ASSERT_TRUE(WaitLogin(kPager, "Logout")) << Output();
  ASSERT_TRUE(m_qvs->WaitIdle(seconds(30)));
  m_cu->SetLineRate(19200);
  const auto readOfModule = [&](uint32_t id) {
    const std::vector<QvsRecord> responses = ResponsesFor(id, kModule);
    return responses.empty() ? 0 : StatusOf(responses.front());
  };
  uint64_t mark = m_qvs->LastSeq();
  ASSERT_EQ(Outcome(Ask(kModule, qvn::sim::QvsReadAllZml(0x8000))), "Completion") << Output();
  ASSERT_TRUE(WaitUntil([&] { return readOfModule(0x8000) != 0; }, kDeviceBound)) << Output();
  const std::vector<QvsRecord> undisturbed = RequestsOf("keyValueRequest", kModule, mark);
  ASSERT_EQ(undisturbed.size(), 1u);

  mark = m_qvs->LastSeq();
  ASSERT_EQ(Outcome(Ask(kModule, qvn::sim::QvsReadAllZml(0x8001))), "Completion") << Output();
  PlacePager();
  const std::optional<QvsRecord> login = WaitLogin(kPager, "Login", mark);
  ASSERT_TRUE(login) << Output();
  ASSERT_TRUE(WaitUntil([&] { return readOfModule(0x8001) != 0; }, kDeviceBound)) << Output();
  const std::vector<QvsRecord> responses = ResponsesFor(0x8001, kModule);
  EXPECT_EQ(responses.size(), 1u);
  EXPECT_EQ(StatusOf(responses.front()), 200);
  EXPECT_LT(login->seq, responses.front().seq) << "the pager waited for the module's read";
  const std::vector<QvsRecord> values = RequestsOf("keyValueRequest", kModule, mark);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(ObjectOf(values.front().zml), ObjectOf(undisturbed.front().zml));
  m_cu->SetLineRate(0);
}

}  // namespace
}  // namespace pagerprog
