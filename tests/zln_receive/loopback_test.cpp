// A whole message from a send object to a receive object over real sockets,
// through a relay that loses one fragment once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/zln_receive/receive_support.h"

namespace {

using qvn::platform::Ipv4Endpoint;
using qvn::platform::PosixUdpSockets;
using zln_receive_test::BodyOf;

class LoopbackTest : public zln_test::ZlnTest {};

TEST_F(LoopbackTest, SixtyKilobytesCrossOnceWholeDespiteALostFragment) {
  std::string message(60 * 1024, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>((i * 131) ^ (i >> 7));

  zln_test::Peer sender, relay, receiver;
  std::atomic<bool> stop{false};

  // The relay passes every datagram on to the receiver, except the first
  // transmission of fragment 7.
  std::atomic<int> dropped{0};
  std::atomic<int> forwarded{0};
  std::thread relayThread([&] {
    std::vector<char> buffer(70000);
    const Ipv4Endpoint to{qvn::platform::kIpv4Loopback, receiver.Port()};
    while (!stop) {
      if (PosixUdpSockets().WaitReadable(relay.Fd(), 20) != 1) continue;
      ssize_t n = PosixUdpSockets().ReceiveFrom(relay.Fd(), buffer.data(), buffer.size(), nullptr);
      if (n <= 0) continue;
      std::string frame(buffer.data(), static_cast<size_t>(n));
      if (frame.find("\r\nFNbr:7\r\n") != std::string::npos && dropped == 0) {
        ++dropped;
        continue;
      }
      ++forwarded;
      PosixUdpSockets().SendTo(relay.Fd(), frame.data(), frame.size(), to);
    }
  });

  // The receiver acknowledges what asks for it and keeps what is deliverable.
  std::mutex lock;
  std::vector<std::string> delivered;
  std::atomic<int> acknowledged{0};
  std::thread receiverThread([&] {
    ZlnAddressRecord own = zln_test::Address("127.0.0.1", 0, "Rx", receiver.Port());
    ZlnObj* rx = ZLNcreateReceiveObj(&own);
    ASSERT_EQ(ZLNinitReceive(rx, receiver.Fd()), 1);
    ASSERT_EQ(ZLNsetResendInterval(rx, 20), 1);
    while (!stop) {
      if (!ZLNreceive(rx)) {
        ADD_FAILURE() << "receive failed " << ZLNgetError(rx);
        break;
      }
      if (ZLNisTimedOut(rx)) continue;
      if (ZLNisRequest(rx) && ZLNisDeliverable(rx)) {
        std::lock_guard<std::mutex> g(lock);
        delivered.push_back(BodyOf(rx));
      }
      if (rx->context->ackNumber) ++acknowledged;
      EXPECT_EQ(ZLNrespond(rx, 0, nullptr), 1);
    }
    ZLNdestroyObj(&rx);
  });

  ZlnAddressRecord dest = zln_test::Address("127.0.0.1", 0, "Rx", relay.Port());
  ZlnAddressRecord own = zln_test::Address("127.0.0.1", 0, "Tx", sender.Port());
  ZlnObj* tx = ZLNcreateSendObj(&dest, &own, message.data(),
                                static_cast<uint32_t>(message.size()), "text/zyntra-request");
  ASSERT_NE(tx, nullptr);
  ASSERT_EQ(ZLNsetDirectly(tx), 1);
  ASSERT_EQ(ZLNinitSend(tx, sender.Fd()), 1);
  int ended = 0;
  for (int round = 0; round < 500 && !ended; ++round) {
    if (!ZLNsend(tx) || !ZLNwaitAck(tx)) break;
    ended = ZLNhandleAck(tx, nullptr);
  }
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(ZLNgetError(tx), 0);
  const uint32_t fragments = tx->context->fragment.number;
  ZLNdestroyObj(&tx);
  stop = true;
  relayThread.join();
  receiverThread.join();

  EXPECT_EQ(dropped, 1);
  EXPECT_GT(fragments, 50u);
  // Every fragment once, and fragments 7 and 8 again.
  EXPECT_EQ(forwarded, static_cast<int>(fragments) + 1);
  // One acknowledgement per window; the repeated window is acknowledged by its
  // fragment 7 (8 is already there) and again by the repeated 8.
  EXPECT_EQ(acknowledged, static_cast<int>(fragments + 1) / 2 + 1);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0] == message, true);
}

}  // namespace
