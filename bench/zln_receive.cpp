// A 64 KB message from a send object to a receive object and its
// acknowledgements back, all in memory: the socket layer is a queue.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>

#include "platform/udp_socket.h"
#include "zlb_util/zln_internal.h"

namespace {

using qvn::platform::Ipv4Endpoint;

// Datagrams go into a queue instead of onto the network.
class MemorySockets : public qvn::platform::UdpSockets {
 public:
  // Every datagram handed to SendTo or Send is queued here for the benchmark to route by hand.
  std::deque<std::string> sent;
  // Opening, binding and the other setup calls succeed at once; the descriptor is always 1000.
  int Open() override { return 1000; }
  int Bind(int, uint16_t) override { return 0; }
  int SetBroadcast(int, bool) override { return 0; }
  int Connect(int, const Ipv4Endpoint&) override { return 0; }
  // The local endpoint is loopback port 4000, the port given to the sender's address.
  int LocalEndpoint(int, Ipv4Endpoint* local) override {
    *local = {qvn::platform::kIpv4Loopback, 4000};
    return 0;
  }
  ssize_t SendTo(int, const void* data, size_t length, const Ipv4Endpoint&) override {
    sent.emplace_back(static_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
  }
  ssize_t Send(int fd, const void* data, size_t length) override {
    return SendTo(fd, data, length, {});
  }
  // Nothing ever arrives through the socket; frames reach the objects only through ZLNputReceived.
  ssize_t ReceiveFrom(int, void*, size_t, Ipv4Endpoint*) override { return -EAGAIN; }
  int WaitReadable(int, int) override { return 0; }
  void Close(int) override {}
  int Disconnect(int) override { return 0; }
  int RouteSource(int, uint32_t, uint32_t* source) override {
    *source = qvn::platform::kIpv4Loopback;
    return 0;
  }
  std::optional<uint32_t> HostAddress() override { return qvn::platform::kIpv4Loopback; }
};

ZlnAddressRecord Address(const char* app, uint16_t appPort) {
  ZlnAddressRecord r{};
  ZLNsetAddress(&r, "127.0.0.1", 0, app, appPort);
  return r;
}

void BM_Message64K(benchmark::State& state) {
  MemorySockets sockets;
  qvn::platform::testing::SetUdpSockets(&sockets);
  std::string message(64 * 1024 - 16, '\0');
  // Each byte is i*7 cut to a char, so byte 40 holds 280 - 256 = 24.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  const ZlnAddressRecord rxAddress = Address("Rx", 5000);
  const ZlnAddressRecord txAddress = Address("Tx", 4000);
  // rx takes the data frames; acks, made at the sender's address, takes everything else and is
  // read by ZLNhandleAck.
  ZlnObj* rx = ZLNcreateReceiveObj(&rxAddress);
  ZLNinitReceive(rx, 1000);
  ZlnObj* acks = ZLNcreateReceiveObj(&txAddress);
  ZLNinitReceive(acks, 1000);
  int64_t now = 0;
  size_t delivered = 0;
  for (auto _ : state) {
    // A new send object on each pass for the same message, set to send directly.
    ZlnObj* tx = ZLNcreateSendObj(&rxAddress, &txAddress, message.data(),
                                  static_cast<uint32_t>(message.size()), "text/zyntra-request");
    ZLNsetDirectly(tx);
    ZLNinitSend(tx, 1000);
    // Each ZLNsend is followed by draining the queue; datagrams that ZLNrespond sends join it and
    // are routed on a later turn of the inner loop, until ZLNhandleAck reports the transfer ended.
    for (int ended = 0; !ended;) {
      if (!ZLNsend(tx)) state.SkipWithError("send failed");
      while (!sockets.sent.empty()) {
        const std::string frame = std::move(sockets.sent.front());
        sockets.sent.pop_front();
        // Data frames are told apart from acknowledgements by ZLNisZlnData and by the four bytes
        // at offset 8 reading DATA.
        if (ZLNisZlnData(frame.data(), 3) && frame.compare(8, 4, "DATA") == 0) {
          ZLNputReceived(rx, frame.data(), static_cast<uint32_t>(frame.size()));
          // The receiver's clock is set to now, which moves on by 8000 per message.
          ZLNsetTime(rx, now);
          ZLNrespond(rx, 0, nullptr);
          // A message counts once it is deliverable with a body, and its body length must match
          // the message sent.
          if (ZLNisDeliverable(rx) && ZLNgetBodyLength(rx)) {
            if (ZLNgetBodyLength(rx) != message.size()) state.SkipWithError("message differs");
            ++delivered;
          }
        } else {
          ZLNputReceived(acks, frame.data(), static_cast<uint32_t>(frame.size()));
          ended = ZLNhandleAck(tx, acks);
          if (ended && ZLNgetError(tx)) state.SkipWithError("transfer failed");
        }
      }
    }
    ZLNdestroyObj(&tx);
    now += 8000;  // earlier messages' traces expire
  }
  // Every pass must have delivered exactly one message.
  if (delivered != static_cast<size_t>(state.iterations())) state.SkipWithError("not delivered");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
  ZLNdestroyObj(&rx);
  ZLNdestroyObj(&acks);
  qvn::platform::testing::SetUdpSockets(nullptr);
}
BENCHMARK(BM_Message64K)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
