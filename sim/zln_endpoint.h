#pragma once
// The management service's ZLN end on 127.0.0.1: one UDP socket with the
// service's application name, its receive object and the transfers of its own
// messages, spoken directly (each message sent and resent until acknowledged
// or failed). Both the simulated service and the one-thread client of the
// exchange stand on it; it does no locking, so one thread at a time uses it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct ZlnObj;

namespace qvn::sim {

class ZlnEndpoint {
 public:
  // Told when a transfer ends on an acknowledgement or a resend: delivered,
  // or failed (no acknowledgement in time, or the next window could not go),
  // with the tag it was started with.
  using EndHandler = std::function<void(bool delivered, const std::string& tag)>;

  explicit ZlnEndpoint(EndHandler onEnd = nullptr);
  ~ZlnEndpoint();
  ZlnEndpoint(const ZlnEndpoint&) = delete;
  ZlnEndpoint& operator=(const ZlnEndpoint&) = delete;

  // Binds 127.0.0.1:<port> (0: a free one; none: a free one and the reason
  // names no port) and makes the receive object. False (with a reason, and
  // closed) when it cannot.
  bool Open(std::optional<uint16_t> port, std::string* error);
  // Drops the transfers under way unreported and closes the socket.
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }
  uint16_t Port() const { return m_port; }

  // Sends the first window of a message to ip:appPort; false when it could
  // not go out (nothing is under way then, nor reported).
  bool StartTransfer(const std::string& ip, uint16_t appPort, const std::string& body,
                     const std::string& contentType, const std::string& tag = "");
  // Every datagram waiting on the socket, in turn.
  void ReceiveAll(const std::function<void(const char* data, size_t length)>& handle);
  // A ZLN datagram into the receive object at the present time; what
  // ZLNputReceived returns.
  int Put(const char* data, size_t length);
  ZlnObj* Received() const { return m_rx; }
  // When the frame last put is an acknowledgement: its transfer moves on to
  // the next window or ends (undelivered when the acknowledgement's status
  // refuses the frame), and true (the frame is used up).
  bool TakeAcknowledgement();
  // Resends what is due; a transfer out of resends ends.
  void CheckResends();
  // Milliseconds to the next resend due, at most `idleMs`.
  int ResendWaitMs(int idleMs) const;

 private:
  // `accepted` false: the receiver refused it in its acknowledgement.
  void EndTransfer(size_t index, bool accepted = true);

  EndHandler m_onEnd;
  int m_fd = -1;
  uint16_t m_port = 0;
  ZlnObj* m_rx = nullptr;
  std::vector<ZlnObj*> m_transfers;
  std::vector<std::string> m_tags;  // beside m_transfers
  std::vector<char> m_buffer;
};

}  // namespace qvn::sim
