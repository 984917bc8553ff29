#pragma once
// Shared pieces of the ZLN tests: a private settings folder, a peer UDP socket
// on 127.0.0.1, and parsing a frame into an object of its own.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "sim/temp_dir.h"
#include "zlb_util/zln_internal.h"
#include "zlb_util/zln_key.h"

namespace zln_test {

// Every ZLN test gets its own settings folder, so the body key is our default
// unless a test writes the setting.
class ZlnTest : public ::testing::Test {
 protected:
  void SetUp() override { qvn::zln::testing::ResetBuiltInKey(); }
  void TearDown() override { qvn::zln::testing::ResetBuiltInKey(); }
  qvn::sim::TempDir env_;
};

// Fixes the wall clock at a second since 1970 (read in UTC) for the lifetime
// of the object, so the cipher's time bytes are known.
class FixedWallSecond {
 public:
  explicit FixedWallSecond(int64_t epochSeconds) {
    const char* tz = std::getenv("TZ");
    if (tz) savedTz_ = tz;
    hadTz_ = tz != nullptr;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    const time_t t = static_cast<time_t>(epochSeconds);
    tm parts{};
    ::gmtime_r(&t, &parts);
    qvn::platform::testing::SetLocalTime(qvn::platform::LocalTime{
        parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
        parts.tm_sec, 0, parts.tm_wday});
  }
  ~FixedWallSecond() {
    qvn::platform::testing::ClearLocalTime();
    if (hadTz_)
      ::setenv("TZ", savedTz_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  FixedWallSecond(const FixedWallSecond&) = delete;
  FixedWallSecond& operator=(const FixedWallSecond&) = delete;

 private:
  bool hadTz_ = false;
  std::string savedTz_;
};

// A plain UDP socket on an ephemeral port standing in for the other side.
class Peer {
 public:
  Peer() {
    auto& udp = qvn::platform::PosixUdpSockets();
    fd_ = udp.Open();
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(udp.Bind(fd_, 0), 0);
    qvn::platform::Ipv4Endpoint local;
    EXPECT_EQ(udp.LocalEndpoint(fd_, &local), 0);
    port_ = local.port;
  }
  ~Peer() { qvn::platform::PosixUdpSockets().Close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t Port() const { return port_; }
  int Fd() const { return fd_; }

  // One datagram, or "" when none came within timeoutMs.
  std::string Receive(int timeoutMs = 5000, qvn::platform::Ipv4Endpoint* from = nullptr) {
    auto& udp = qvn::platform::PosixUdpSockets();
    if (udp.WaitReadable(fd_, timeoutMs) != 1) return "";
    std::string buffer(70000, '\0');
    ssize_t n = udp.ReceiveFrom(fd_, &buffer[0], buffer.size(), from);
    if (n < 0) return "";
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }
  void SendTo(const std::string& data, const qvn::platform::Ipv4Endpoint& to) {
    EXPECT_EQ(qvn::platform::PosixUdpSockets().SendTo(fd_, data.data(), data.size(), to),
              static_cast<ssize_t>(data.size()));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A receive object holding the parse of `frame`; the result of the parse in *ok.
inline ZlnObj* ParseFrame(const std::string& frame, int* ok = nullptr) {
  ZlnObj* o = ZLNcreateReceiveObj(nullptr);
  std::string copy = frame;
  int r = ZlnParse(*o->context, copy.c_str(), static_cast<uint32_t>(copy.size()));
  if (ok) *ok = r;
  return o;
}

inline ZlnAddressRecord Address(const char* ip, uint16_t port, const char* app, uint16_t appPort) {
  ZlnAddressRecord r{};
  ZLNsetAddress(&r, ip, port, app, appPort);
  return r;
}

}  // namespace zln_test
