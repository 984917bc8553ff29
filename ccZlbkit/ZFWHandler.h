#pragma once
// The ZFW handler thread: it empties the transceiver's incoming queue, turns
// received message documents into a ZFW request or response and the ZML
// payload text for the dispatcher, passes delivery outcomes on, runs the
// transceiver's timers, and wraps outgoing ZFW objects and payloads into
// message documents.
#include <atomic>
#include <mutex>
#include <string>

#include "ccZlbkit/ZFW.h"
#include "ccZlbkit/ZLNTransceiver.h"
#include "common/Thread.h"
#include "platform/udp_socket.h"
#include "zlb_util/ZlnAddress.h"
#include "zlb_util/zfw_msgdoc.h"

namespace vlCommonClasses {

class CZMLHandler;

// An owning holder of one message document.
class CZfwMessageDocument {
 public:
  // From a ZFW text and a ZML text; either may be empty.
  CZfwMessageDocument(const std::string& zfw, const std::string& zml);
  // From a received text.
  explicit CZfwMessageDocument(const std::string& received);
  ~CZfwMessageDocument();
  CZfwMessageDocument(const CZfwMessageDocument&) = delete;
  CZfwMessageDocument& operator=(const CZfwMessageDocument&) = delete;

  // The whole document; empty when it could not be made.
  std::string GetText() const;
  std::string GetContentType() const;
  std::string GetZfwPart() const;
  std::string GetZmlPart() const;

 private:
  ZfwMessageDoc* m_doc = nullptr;
};

// True unless the ZFW text is a response.
bool IsRequestText(const std::string& zfw);

class CZLNDataHandler : public CThread {
 public:
  CZLNDataHandler() = default;
  ~CZLNDataHandler() override;

  // Once; false for none or when one is set.
  bool SetTransceiver(CZLNTransceiver* transceiver);
  CZLNTransceiver* GetTransceiver() const { return m_transceiver; }
  void SetThreaded(bool threaded) { m_threaded = threaded; }
  // Starts the thread, or runs the loop in the caller when not threaded.
  bool Start();
  void StopAndWait() { Stop(true); }

  virtual void OnData(CZlnBlock* block, const std::string& text) = 0;
  virtual void OnBlockFailed(CZlnBlock* block) = 0;
  virtual void OnBlockDelivered(CZlnBlock* block) = 0;
  virtual void OnWakeUp() = 0;

 protected:
  void Run() override;
  void RequestStop() override;

 private:
  CZLNTransceiver* m_transceiver = nullptr;
  bool m_threaded = false;
  std::atomic<bool> m_stop{false};
};

class CZFWHandler : public CZLNDataHandler {
 public:
  CZFWHandler() = default;
  ~CZFWHandler() override;

  // Links the dispatcher both ways, once.
  bool SetZMLHandler(CZMLHandler* handler);
  CZMLHandler* GetZMLHandler() const { return m_zmlHandler; }

  CZfwAddress GetOwnAddress() const;
  // Own address: this host's address with the given application port (and
  // name). False, with a log line, when it cannot be set.
  bool SetOwnAddress(uint16_t port);
  bool SetOwnAddress(const std::string& applicationName, uint16_t port);
  // Received ZFW objects keep the text they were read from.
  void SetKeepText(bool keep) { m_keepText = keep; }

  // Wraps the ZFW object (or none) and the ZML text into a message document
  // and sends it as the block; the block id, 0 when nothing was sent (the
  // caller keeps the block then).
  unsigned SendZFW(CZlnBlock* block, CZFW* zfw, const std::string& zml);
  // The thread calls OnWakeUp after its next pass.
  void RequestWake();

  void OnData(CZlnBlock* block, const std::string& text) override;
  void OnBlockFailed(CZlnBlock* block) override;
  void OnBlockDelivered(CZlnBlock* block) override;
  void OnWakeUp() override;

 private:
  CZMLHandler* m_zmlHandler = nullptr;
  mutable std::mutex m_addressMutex;
  CZfwAddress m_ownAddress;
  std::atomic<bool> m_keepText{false};
  // Asks the routing table the originator's address of every message sent.
  qvn::platform::RouteSocket m_routes;
};

}  // namespace vlCommonClasses
