#pragma once
// Pieces of the receiving tests: hand-written request frames, enciphered
// bodies, and a receive object on a socket of its own.
#include <gtest/gtest.h>

#include <string>

#include "tests/zln/zln_test_support.h"
#include "zlb_util/xtea.h"

namespace zln_receive_test {

// A request frame from `from` with the given extra header lines ("Name:value\r\n").
inline std::string Request(const std::string& from, const std::string& tid, uint32_t tseq,
                           const std::string& headers, const std::string& body,
                           const std::string& type = "text/zyntra-request") {
  std::string f = "ZLN/1.1 DATA\r\nFrom:" + from + "\r\nTo:127.0.0.1/Me:1\r\nTID:" + tid +
                  "\r\nTSeq:" + std::to_string(tseq) + "\r\n" + headers;
  if (!type.empty()) f += "Content-Type:" + type + "\r\n";
  f += "Content-Length:" + std::to_string(body.size()) + "\r\n\r\n";
  return f + body;
}

// The body enciphered as a sender does it, with the built-in key or the one given.
inline std::string Encipher(const std::string& plain, const uint32_t* key = nullptr) {
  std::string b = plain;
  b.resize(plain.size() + kXteaSpareBytes);
  const uint32_t zero[4] = {0, 0, 0, 0};
  uint32_t n = xtea_encrypt(reinterpret_cast<unsigned char*>(&b[0]),
                            static_cast<uint32_t>(plain.size()), key ? key : zero);
  b.resize(n);
  return b;
}

inline std::string BodyOf(const ZlnObj* o) {
  return std::string(ZLNgetBody(o), ZLNgetBodyLength(o));
}

inline std::string Field(const std::string& frame, const std::string& name) {
  size_t p = frame.find("\r\n" + name + ":");
  if (p == std::string::npos) return "<absent>";
  p += name.size() + 3;
  return frame.substr(p, frame.find("\r\n", p) - p);
}

// A receive object on a bound ephemeral socket of 127.0.0.1 and a peer that
// sends to it and hears its answers.
class ReceiveTest : public zln_test::ZlnTest {
 protected:
  void SetUp() override {
    ZlnTest::SetUp();
    fd_ = socket_.Fd();
    port_ = socket_.Port();
    ZlnAddressRecord own = zln_test::Address("127.0.0.1", 0, "Me", port_);
    rx_ = ZLNcreateReceiveObj(&own);
    ASSERT_NE(rx_, nullptr);
    ASSERT_EQ(ZLNinitReceive(rx_, fd_), 1);
  }
  void TearDown() override {
    ZLNdestroyObj(&rx_);
    ZlnTest::TearDown();
  }
  // The peer's address text for the From header; answers go straight back to it.
  std::string PeerFrom() const { return "127.0.0.1/:" + std::to_string(peer_.Port()); }
  std::string Put(const std::string& frame) {
    last_ = ZLNputReceived(rx_, frame.data(), static_cast<uint32_t>(frame.size()));
    return BodyOf(rx_);
  }
  qvn::platform::Ipv4Endpoint Me() const { return {qvn::platform::kIpv4Loopback, port_}; }

  zln_test::Peer socket_;  // the receive object's socket
  int fd_ = -1;
  uint16_t port_ = 0;
  ZlnObj* rx_ = nullptr;
  int last_ = -1;
  zln_test::Peer peer_;
};

}  // namespace zln_receive_test
