// The simulators' line-rate pacing: a paced write reaches the other end of
// the pseudo-terminal no faster than a real 8E1 line would carry it (a lower
// bound only; how much slower a busy machine makes it is not asserted), and
// without a line rate the simulators write at once, as before.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pager_handler/TrvBlocks.h"
#include "sim/central_unit.h"
#include "sim/handset.h"
#include "sim/line_rate.h"
#include "sim/pty.h"

namespace {

using Clock = std::chrono::steady_clock;
using qvn::sim::WireTimeUs;

long long UsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Reads the program's side of the line, noting when each read's bytes were
// in (the time is taken after the read, so it never undercuts the arrival).
class SlaveReader {
 public:
  explicit SlaveReader(const qvn::sim::Pty& pty)
      : m_fd(open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  ~SlaveReader() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Ok() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }

  // Reads until `count` bytes came or 20 s passed; each entry is the total
  // received so far and the microseconds since `start` at which it was in.
  // Never reads past `count`: a reader that comes late must not take in what
  // the other end sent after them (the unit's next block after its
  // acknowledgement).
  std::vector<std::pair<size_t, long long>> ReadTimed(size_t count, Clock::time_point start,
                                                      std::string* bytes) {
    std::vector<std::pair<size_t, long long>> arrivals;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    char buffer[512];
    while (bytes->size() < count && Clock::now() < deadline) {
      pollfd p{m_fd, POLLIN, 0};
      poll(&p, 1, 100);
      const ssize_t n = read(m_fd, buffer, std::min(sizeof buffer, count - bytes->size()));
      if (n <= 0) continue;
      bytes->append(buffer, static_cast<size_t>(n));
      arrivals.emplace_back(bytes->size(), UsSince(start));
    }
    return arrivals;
  }

 private:
  int m_fd;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

TEST(LineRate, WireTimeCountsElevenBitsACharacter) {
  const struct {
    size_t count;
    unsigned baud;
    long long us;
  } cases[] = {
      {1920, 19200, 1100000}, {96, 9600, 110000}, {1, 19200, 572}, {500, 0, 0}, {0, 9600, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WireTimeUs(c.count, c.baud), c.us) << c.count << " at " << c.baud;
}

// Every character reaches the reader no earlier than its place on the wire,
// at several rates; the bytes are complete and in order.
class PacedPty : public ::testing::TestWithParam<std::pair<unsigned, size_t>> {};

TEST_P(PacedPty, EachCharacterArrivesNoEarlierThanOnTheWire) {
  const unsigned baud = GetParam().first;
  const size_t count = GetParam().second;
  qvn::sim::Pty pty;
  ASSERT_TRUE(pty.Ok());
  SlaveReader reader(pty);
  ASSERT_TRUE(reader.Ok());
  pty.SetLineRate(baud);
  const std::string sent = Pattern(count);

  const auto start = Clock::now();
  bool ok = false;
  std::thread writer([&] { ok = pty.Send(sent); });
  std::string got;
  const auto arrivals = reader.ReadTimed(count, start, &got);
  writer.join();
  const long long sendUs = UsSince(start);

  ASSERT_TRUE(ok);
  EXPECT_EQ(got, sent);
  EXPECT_GE(sendUs, WireTimeUs(count, baud));
  for (const auto& [total, us] : arrivals)
    ASSERT_GE(us, WireTimeUs(total, baud)) << total << " bytes in after " << us << " us";
}

INSTANTIATE_TEST_SUITE_P(Rates, PacedPty,
                         ::testing::Values(std::make_pair(9600u, size_t{100}),
                                           std::make_pair(19200u, size_t{200}),
                                           std::make_pair(115200u, size_t{1000})));

TEST(LineRate, UnpacedIsTheDefault) {
  qvn::sim::Pty pty;
  ASSERT_TRUE(pty.Ok());
  qvn::sim::CentralUnitSim unit(pty.MasterFd());
  qvn::sim::HandsetSim handset(pty);
  EXPECT_EQ(pty.LineRate(), 0u);
  EXPECT_EQ(unit.LineRate(), 0u);

  SlaveReader reader(pty);
  ASSERT_TRUE(reader.Ok());
  const std::string sent = Pattern(1000);
  ASSERT_TRUE(unit.SendRaw(sent));
  std::string got;
  reader.ReadTimed(sent.size(), Clock::now(), &got);
  EXPECT_EQ(got, sent);

  handset.SetLineRate(4800);
  EXPECT_EQ(pty.LineRate(), 4800u);
}

// The central unit's frames go through the same paced path.
TEST(LineRate, CentralUnitSendsAtItsLineRate) {
  qvn::sim::Pty pty;
  ASSERT_TRUE(pty.Ok());
  SlaveReader reader(pty);
  ASSERT_TRUE(reader.Ok());
  qvn::sim::CentralUnitSim unit(pty.MasterFd());
  unit.SetLineRate(19200);
  const std::string sent = Pattern(150);

  const auto start = Clock::now();
  ASSERT_TRUE(unit.SendRaw(sent));
  EXPECT_GE(UsSince(start), WireTimeUs(sent.size(), 19200));
  EXPECT_EQ(unit.BytesSent(), sent.size());
  std::string got;
  reader.ReadTimed(sent.size(), start, &got);
  EXPECT_EQ(got, sent);
}

// A paced central unit answers a request only once the request itself would
// have come over the line, however fast the pseudo-terminal passed it.
TEST(LineRate, CentralUnitAnswersOnlyAfterTheRequestsWireTime) {
  qvn::sim::Pty pty;
  ASSERT_TRUE(pty.Ok());
  SlaveReader reader(pty);
  ASSERT_TRUE(reader.Ok());
  qvn::sim::CentralUnitSim unit(pty.MasterFd());
  unit.SetLineRate(2400);
  ASSERT_TRUE(unit.Start());
  CCircularBuffer encoded(64);
  CTrvSyncBlock(CTrvSyncBlock::kSyncRequest).Encode(encoded);
  const std::string request = encoded.PeekString(encoded.GetLength());
  CCircularBuffer ack(8);
  CTrvAckBlock(0x81).Encode(ack);

  const auto start = Clock::now();
  ASSERT_EQ(write(reader.Fd(), request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  std::string got;
  reader.ReadTimed(static_cast<size_t>(ack.GetLength()), start, &got);
  const long long us = UsSince(start);
  unit.Stop();
  ASSERT_EQ(got.size(), static_cast<size_t>(ack.GetLength())) << "the unit acknowledges";
  EXPECT_GE(us, WireTimeUs(request.size() + got.size(), 2400));
}

// The handset's answer to "$ID" comes at the handset's line rate, and only
// once the request itself would have come over the line; both directions'
// bytes are counted.
TEST(LineRate, HandsetAnswersAtItsLineRate) {
  qvn::sim::Pty pty;
  ASSERT_TRUE(pty.Ok());
  SlaveReader reader(pty);
  ASSERT_TRUE(reader.Ok());
  qvn::sim::HandsetSim handset(pty);
  handset.SetLineRate(2400);
  ASSERT_TRUE(handset.Start());

  const auto start = Clock::now();
  ASSERT_EQ(write(reader.Fd(), "$ID\r", 4), 4);
  std::string answer;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  char c;
  while (Clock::now() < deadline && (answer.empty() || answer.back() != '\r')) {
    pollfd p{reader.Fd(), POLLIN, 0};
    poll(&p, 1, 100);
    if (read(reader.Fd(), &c, 1) == 1) answer += c;
  }
  const long long us = UsSince(start);
  handset.Stop();
  ASSERT_FALSE(answer.empty());
  ASSERT_EQ(answer.back(), '\r');
  EXPECT_GE(us, WireTimeUs(4 + answer.size(), 2400)) << answer;
  EXPECT_EQ(handset.BytesReceived(), 4u);
  EXPECT_EQ(handset.BytesSent(), answer.size());
}

}  // namespace
