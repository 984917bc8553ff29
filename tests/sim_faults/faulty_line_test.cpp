// The faulty serial line between a program's COM port and a device
// simulator: what each fault does to the units it carries, in which
// direction, that one seed draws the same faults, and unplugging.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "sim/faulty_line.h"
#include "sim/temp_dir.h"

namespace {

using qvn::sim::CarriedUnit;
using qvn::sim::FaultyLine;
using qvn::sim::LineDirection;
using qvn::sim::LineFaults;
using Clock = std::chrono::steady_clock;

constexpr int kCom = 7;
constexpr int kBoundMs = 10000;  // hang guard only

// The program's end: COM<n> opened as a program opens it, raw.
class PortEnd {
 public:
  explicit PortEnd(int n) {
    m_fd = open(qvn::sim::ComPortLinkPath(n).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    if (m_fd >= 0 && tcgetattr(m_fd, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(m_fd, TCSANOW, &t);
    }
  }
  ~PortEnd() {
    if (m_fd >= 0) close(m_fd);
  }
  int Fd() const { return m_fd; }

 private:
  int m_fd = -1;
};

void WriteAll(int fd, const std::string& bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Reads from fd until `count` bytes came or the bound passed.
std::string ReadSome(int fd, size_t count, int boundMs = kBoundMs) {
  std::string out;
  const auto end = Clock::now() + std::chrono::milliseconds(boundMs);
  char buffer[512];
  while (out.size() < count && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) == 1) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) out.append(buffer, static_cast<size_t>(n));
    }
  }
  return out;
}

class FaultyLineTest : public ::testing::Test {
 protected:
  void Make(uint64_t seed = 1) {
    m_line = std::make_unique<FaultyLine>("\r", seed, [this](const CarriedUnit& u) {
      std::lock_guard<std::mutex> lock(m_lock);
      m_units.push_back(u);
    });
    ASSERT_TRUE(m_line->Ok());
    ASSERT_TRUE(m_line->LinkAsComPort(kCom));
    ASSERT_TRUE(m_line->Start());
  }
  std::vector<CarriedUnit> Units() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_units;
  }
  // Waits until `n` units were carried.
  bool WaitUnits(size_t n) {
    const auto end = Clock::now() + std::chrono::milliseconds(kBoundMs);
    while (Units().size() < n) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  qvn::sim::TempDir m_env;
  std::mutex m_lock;
  std::vector<CarriedUnit> m_units;
  std::unique_ptr<FaultyLine> m_line;
};

TEST_F(FaultyLineTest, ACleanLineCarriesEachUnitBothWaysAsItCame) {
  ASSERT_NO_FATAL_FAILURE(Make());
  PortEnd program(kCom);
  ASSERT_GE(program.Fd(), 0);
  WriteAll(program.Fd(), "$ID\r$App");
  EXPECT_EQ(ReadSome(m_line->DeviceSide().MasterFd(), 8), "$ID\r$App");
  ASSERT_TRUE(m_line->DeviceSide().Send("@KWEL:123 MXK 2.1\r"));
  EXPECT_EQ(ReadSome(program.Fd(), 18), "@KWEL:123 MXK 2.1\r");
  ASSERT_TRUE(WaitUnits(3));
  const std::vector<CarriedUnit> units = Units();
  EXPECT_EQ(units[0].sent, "$ID\r");
  EXPECT_EQ(units[0].direction, LineDirection::kToDevice);
  // A unit whose end never comes goes on its own after a moment.
  EXPECT_EQ(units[1].sent, "$App");
  EXPECT_EQ(units[2].direction, LineDirection::kToProgram);
  for (const CarriedUnit& u : units) {
    EXPECT_EQ(u.delivered, u.sent);
    EXPECT_FALSE(u.dropped);
  }
}

struct FaultCase {
  const char* name;
  LineFaults faults;
  // What a delivered unit is, given what was sent.
  bool (*fits)(const std::string& sent, const std::string& delivered);
};

int Differences(const std::string& a, const std::string& b) {
  int n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
  return n;
}

class FaultyLineFaultTest : public FaultyLineTest,
                            public ::testing::WithParamInterface<FaultCase> {};

// Each fault at a chance of 1, in each direction, on units the observer
// notes as sent and delivered.
TEST_P(FaultyLineFaultTest, DoesToEveryUnitWhatItSays) {
  ASSERT_NO_FATAL_FAILURE(Make());
  PortEnd program(kCom);
  ASSERT_GE(program.Fd(), 0);
  const std::vector<std::string> units = {"$ID\r", "$DataDump\r", "$IOK\r"};
  for (LineDirection direction : {LineDirection::kToDevice, LineDirection::kToProgram}) {
    m_line->SetFaults(direction, GetParam().faults);
    const size_t before = Units().size();
    const int to = direction == LineDirection::kToDevice ? m_line->DeviceSide().MasterFd()
                                                         : program.Fd();
    for (const std::string& unit : units) {
      if (direction == LineDirection::kToDevice)
        WriteAll(program.Fd(), unit);
      else
        ASSERT_TRUE(m_line->DeviceSide().Send(unit));
      ASSERT_TRUE(WaitUnits(before + 1 + static_cast<size_t>(&unit - &units[0])));
    }
    std::string expected;
    for (size_t i = before; i < before + units.size(); ++i) {
      const CarriedUnit u = Units()[i];
      EXPECT_EQ(u.direction, direction);
      EXPECT_EQ(u.sent, units[i - before]);
      EXPECT_TRUE(GetParam().fits(u.sent, u.delivered)) << u.sent << " -> " << u.delivered;
      EXPECT_EQ(u.dropped, u.delivered.empty());
      expected += u.delivered;
    }
    EXPECT_EQ(ReadSome(to, expected.size(), expected.empty() ? 200 : kBoundMs), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultyLineFaultTest,
    ::testing::Values(
        FaultCase{"GarbleUnit", LineFaults{0, 1, 0, 0, 0, 0},
                  [](const std::string& s, const std::string& d) {
                    return d.size() == s.size() && Differences(s, d) == 1 && d.back() == '\r';
                  }},
        FaultCase{"GarbleChar", LineFaults{1, 0, 0, 0, 0, 0},
                  [](const std::string& s, const std::string& d) {
                    return d.size() == s.size() && Differences(s, d) == static_cast<int>(s.size());
                  }},
        FaultCase{"DropUnit", LineFaults{0, 0, 1, 0, 0, 0},
                  [](const std::string&, const std::string& d) { return d.empty(); }},
        FaultCase{"Noise", LineFaults{0, 0, 0, 1, 0, 0},
                  [](const std::string& s, const std::string& d) {
                    return d.size() > s.size() && d.size() <= s.size() + 8 &&
                           d.compare(d.size() - s.size(), s.size(), s) == 0 &&
                           d.find('\r') == d.size() - 1;
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// One seed draws the same faults for the same units.
TEST_F(FaultyLineTest, OneSeedGarblesTheSameWay) {
  std::vector<std::string> runs;
  for (int run = 0; run < 2; ++run) {
    m_units.clear();
    ASSERT_NO_FATAL_FAILURE(Make(42));
    m_line->SetFaults(LineDirection::kToProgram, LineFaults{0.2, 0.5, 0.1, 0.2, 0, 0});
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(m_line->DeviceSide().Send("@KWEL:123 MXK 2.1\r"));
    ASSERT_TRUE(WaitUnits(20));
    std::string delivered;
    for (const CarriedUnit& u : Units()) delivered += u.delivered + "|";
    runs.push_back(delivered);
    m_line.reset();
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_NE(runs[0].find("@KWEL:123 MXK 2.1"), std::string::npos);
}

// Units held back come no sooner than asked, in the order they went.
TEST_F(FaultyLineTest, LateUnitsComeInOrder) {
  ASSERT_NO_FATAL_FAILURE(Make());
  PortEnd program(kCom);
  m_line->SetFaults(LineDirection::kToProgram, LineFaults{0, 0, 0, 0, 150, 300});
  const auto start = Clock::now();
  ASSERT_TRUE(m_line->DeviceSide().Send("@OK\r:00000001FF\r"));
  EXPECT_EQ(ReadSome(program.Fd(), 16), "@OK\r:00000001FF\r");
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            150);
}

// Unplugged, the program's side hangs up and nothing is carried; plugged in
// again, COM<n> leads to a fresh pair that carries again.
TEST_F(FaultyLineTest, UnpluggedItHangsUpAndPluggedInItCarriesAgain) {
  ASSERT_NO_FATAL_FAILURE(Make());
  {
    PortEnd program(kCom);
    m_line->Unplug();
    EXPECT_FALSE(m_line->Plugged());
    pollfd p{program.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kBoundMs), 1);
    EXPECT_TRUE(p.revents & (POLLHUP | POLLERR));
    ASSERT_TRUE(m_line->DeviceSide().Send("@OK\r"));
    ASSERT_TRUE(WaitUnits(1));
    EXPECT_EQ(Units()[0].delivered, "@OK\r");  // and lost with the plug
  }
  ASSERT_TRUE(m_line->Replug(kCom));
  PortEnd program(kCom);
  ASSERT_GE(program.Fd(), 0);
  ASSERT_TRUE(m_line->DeviceSide().Send("@KWEL:5 MXK 2.1\r"));
  EXPECT_EQ(ReadSome(program.Fd(), 16), "@KWEL:5 MXK 2.1\r");
  WriteAll(program.Fd(), "$ID\r");
  EXPECT_EQ(ReadSome(m_line->DeviceSide().MasterFd(), 4), "$ID\r");
}

}  // namespace
