/*
 * Runs ZLN transfers for the simulated management service over one non-blocking UDP socket on
 * loopback. Open binds the socket and makes the receive object that later Put calls feed.
 * StartTransfer makes one send object per outgoing message and keeps it, with its tag, at the same
 * index of two parallel vectors. The caller's loop drains the socket with ReceiveAll, passes each
 * datagram to Put, offers acknowledgements to TakeAcknowledgement, and calls CheckResends after
 * waiting up to ResendWaitMs. Each transfer ends through EndTransfer, which reports it to the end
 * handler; Close drops the rest unreported.
 */
#include "sim/zln_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "sim/qvs.h"
#include "zlb_util/zln_internal.h"
#include "zlb_util/zln_util.h"

namespace qvn::sim {
namespace {

constexpr size_t kDatagramMax = 65536;

// The library keeps no clock of its own here: each send, put and resend check is stamped with this
// monotonic value through ZLNsetTime or a `now` argument.
int64_t NowMs() { return static_cast<int64_t>(platform::MonotonicMs()); }

}  // namespace

ZlnEndpoint::ZlnEndpoint(EndHandler onEnd) : m_onEnd(std::move(onEnd)) {}

ZlnEndpoint::~ZlnEndpoint() { Close(); }

bool ZlnEndpoint::Open(std::optional<uint16_t> port, std::string* error) {
  // Close undoes whatever was made before the failing step, so a failed Open leaves the endpoint
  // closed.
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    Close();
    return false;
  };
  m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_fd < 0) return fail(std::string("socket: ") + strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port.value_or(0));
  socklen_t len = sizeof addr;
  // getsockname reads back the port the kernel chose when 0 or no port was asked for.
  if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    return fail(std::string("cannot bind 127.0.0.1") +
                (port ? ":" + std::to_string(*port) : std::string()) + ": " + strerror(e));
  }
  m_port = ntohs(addr.sin_port);
  ZlnAddressRecord own{};
  ZLNsetAddress(&own, "127.0.0.1", 0, kQvsAppName, m_port);
  // Later Put calls feed this receive object, and TakeAcknowledgement reads the frame they leave
  // in it.
  m_rx = ZLNcreateReceiveObj(&own);
  if (!m_rx || !ZLNinitReceive(m_rx, m_fd)) return fail("cannot make the ZLN receive object");
  m_buffer.resize(kDatagramMax + 1);
  return true;
}

void ZlnEndpoint::Close() {
  for (ZlnObj*& tx : m_transfers) ZLNdestroyObj(&tx);
  m_transfers.clear();
  m_tags.clear();
  ZLNdestroyObj(&m_rx);
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

bool ZlnEndpoint::StartTransfer(const std::string& ip, uint16_t appPort, const std::string& body,
                                const std::string& contentType, const std::string& tag) {
  ZlnAddressRecord dest{};
  ZlnAddressRecord own{};
  ZLNsetAddress(&dest, ip.c_str(), 0, nullptr, appPort);
  // The own address names the service's application and bound port, the same as the receive
  // object's.
  ZLNsetAddress(&own, "127.0.0.1", 0, kQvsAppName, m_port);
  ZlnObj* tx = ZLNcreateSendObj(&dest, &own, body.data(), static_cast<uint32_t>(body.size()),
                                contentType.c_str());
  // Any failing step destroys the send object before it is listed, so the end handler is never
  // told of it.
  if (!tx || !ZLNsetDirectly(tx) || !ZLNinitSend(tx, m_fd) || !ZLNsetTime(tx, NowMs()) ||
      !ZLNsend(tx)) {
    ZLNdestroyObj(&tx);
    return false;
  }
  m_transfers.push_back(tx);
  m_tags.push_back(tag);
  return true;
}

void ZlnEndpoint::ReceiveAll(const std::function<void(const char*, size_t)>& handle) {
  for (;;) {
    // Reads at most kDatagramMax into the buffer; a negative result other than EINTR or
    // ECONNREFUSED (an earlier send's unreachable report on Linux) means the socket is drained.
    const ssize_t n = recv(m_fd, m_buffer.data(), kDatagramMax, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      return;
    }
    // Bound to loopback, so only this host can reach us.
    handle(m_buffer.data(), static_cast<size_t>(n));
  }
}

int ZlnEndpoint::Put(const char* data, size_t length) {
  ZLNsetTime(m_rx, NowMs());
  return ZLNputReceived(m_rx, data, static_cast<uint32_t>(length));
}

// Returns true for any response frame, even one that matches no transfer under way, so the caller
// treats it as used up either way.
bool ZlnEndpoint::TakeAcknowledgement() {
  if (!ZLNisResponse(m_rx)) return false;
  for (size_t i = 0; i < m_transfers.size(); ++i) {
    ZlnObj* tx = m_transfers[i];
    if (!ZLNsameTransaction(tx, m_rx)) continue;
    // The fragment number is taken before ZLNhandleAck, so a changed number afterwards shows that
    // the window moved on and its next part must be sent.
    const uint32_t fragment = tx->context->fragment.number;
    // An acknowledgement that refuses the frame ("301 Receive queue is
    // full") ends the transfer undelivered: the library takes any
    // acknowledgement as one.
    const int status = ZLNgetStatus(m_rx);
    if (status != 0 && status != 200) {
      EndTransfer(i, false);
      break;
    }
    // Ended, or the window was acknowledged and the next one could not go out.
    if (ZLNhandleAck(tx, m_rx) || (tx->context->fragment.number != fragment && !ZLNsend(tx)))
      EndTransfer(i);
    break;
  }
  return true;
}

void ZlnEndpoint::CheckResends() {
  const int64_t now = NowMs();
  // The index only advances when the transfer stays, because EndTransfer erases the current entry
  // and the next one slides into its place.
  for (size_t i = 0; i < m_transfers.size();) {
    ZlnObj* tx = m_transfers[i];
    if (ZLNcheckResend(tx, now) && (ZLNhandleAck(tx, nullptr) || !ZLNsend(tx))) {
      EndTransfer(i);
      continue;
    }
    ++i;
  }
}

int ZlnEndpoint::ResendWaitMs(int idleMs) const {
  const int64_t now = NowMs();
  // For example, with idleMs 500 and transfers due in 120 ms and 30 ms ago, the overdue one is
  // clamped to 0 and 0 is returned.
  int64_t wait = idleMs;
  for (ZlnObj* tx : m_transfers)
    wait = std::min(wait, std::max<int64_t>(0, ZLNgetTimeToResend(tx, now)));
  return static_cast<int>(wait);
}

void ZlnEndpoint::EndTransfer(size_t index, bool accepted) {
  ZlnObj* tx = m_transfers[index];
  // A transfer ended on an accepting acknowledgement counts as delivered only if the library
  // recorded no error on it.
  const bool delivered = accepted && ZLNgetError(tx) == 0;
  ZLNdestroyObj(&tx);
  m_transfers.erase(m_transfers.begin() + static_cast<std::ptrdiff_t>(index));
  // The tag is moved out before its entry is erased, and the handler runs last, so it sees both
  // vectors already without this transfer.
  const std::string tag = std::move(m_tags[index]);
  m_tags.erase(m_tags.begin() + static_cast<std::ptrdiff_t>(index));
  if (m_onEnd) m_onEnd(delivered, tag);
}

}  // namespace qvn::sim
