#pragma once
// ZLN messages on the socket thread. A CZlnBlock is one outgoing message: it
// sends, resends on time and reports delivered or failed to its handler. The
// CZlnBlockHandler takes the program's ZLN datagrams: it acknowledges
// requests, refuses them while its owner cannot take more, matches responses
// to the blocks waiting for them and hands received requests on as blocks.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "ccSocket/SocketCommunication.h"
#include "common/RefCountObject.h"
#include "zlb_util/ZlnAddress.h"
#include "zlb_util/status_codes.h"
#include "zlb_util/zln_util.h"

namespace vlCommonClasses {

class CZlnBlockHandler;
class CServiceHandler;

using ZlnKey = std::array<uint32_t, 4>;

class CZlnBlock : public CTransportBaseBlock {
 public:
  static constexpr int kStatusOk = kZlnOk;

  explicit CZlnBlock(CZlnBlockHandler* handler = nullptr) : m_handler(handler) {}
  ~CZlnBlock() override;

  // Builds the send object and queues the block; the block id, 0 when nothing
  // was queued (the caller keeps the block then).
  unsigned Send() override;
  // Sends, resends or ends the transfer (socket thread).
  bool Execute() override;
  int GetType() const override { return kTypeZln; }
  // 200 while the transfer runs; at its end the response's status or the ZLN
  // error code.
  virtual int GetStatus() const { return m_status; }

  // 0 (the handler's type) to 3; false for anything else.
  bool SetEncryptionType(int type);
  void SetKey(const ZlnKey& key);
  void SetDirectly() { m_directly = true; }

  void SetHandler(CZlnBlockHandler* handler) { m_handler = handler; }
  CZlnBlockHandler* GetHandler() const { return m_handler; }
  void SetDestination(const CZlnAddress& address) { m_destination = address; }
  const CZlnAddress& GetDestination() const { return m_destination; }
  // The sender of a received block.
  void SetSource(const CZlnAddress& address) { m_source = address; }
  const CZlnAddress& GetSource() const { return m_source; }
  void SetContentType(const std::string& type) { m_contentType = type; }
  const std::string& GetContentType() const { return m_contentType; }
  // A received block taken only as an answer to our own messages, while
  // requests were refused: it must not turn out to be a request.
  void SetTakenAsAnswer() { m_takenAsAnswer = true; }
  bool IsTakenAsAnswer() const { return m_takenAsAnswer; }
  // The local address the routing table gave for `destinationIp` while this
  // message was being made; Send takes it for that ip instead of asking the
  // routing table a second time for the same message.
  void SetRouteSource(const std::string& destinationIp, const std::string& sourceIp) {
    m_routeDestination = destinationIp;
    m_routeSource = sourceIp;
  }

 private:
  friend class CZlnBlockHandler;

  void DestroySendObject(const char* failureText);
  // Reports the ended transfer to the handler and deletes the block unless
  // the handler took it over.
  void Finish();

  ZlnObj* m_send = nullptr;
  bool m_firstTransmission = true;
  int m_status = kStatusOk;
  CZlnBlockHandler* m_handler = nullptr;
  CZlnAddress m_destination;
  CZlnAddress m_source;
  std::string m_contentType;
  std::string m_routeDestination;
  std::string m_routeSource;
  int m_encryptionType = 0;
  ZlnKey m_key{};
  bool m_keySet = false;
  bool m_directly = false;
  bool m_takenAsAnswer = false;
};

// A block that belongs to a service: the service request itself (reply level
// 0) or one of its answers (1 Acceptance, 2 Trying, 3 Completion).
class CZlbkitZlnBlock : public CZlnBlock {
 public:
  using CZlnBlock::CZlnBlock;
  ~CZlbkitZlnBlock() override;

  // Holds a reference to the new service and drops the old one.
  void SetService(CRefCountObject* service);
  CRefCountObject* GetService() const { return m_service; }
  void SetServiceHandler(CServiceHandler* handler) { m_serviceHandler = handler; }
  CServiceHandler* GetServiceHandler() const { return m_serviceHandler; }
  void SetReplyLevel(int level) { m_replyLevel = level; }
  int GetReplyLevel() const { return m_replyLevel; }

 private:
  CRefCountObject* m_service = nullptr;
  CServiceHandler* m_serviceHandler = nullptr;
  int m_replyLevel = 0;
};

class CZlnBlockHandler : public CTransportBaseBlockHandler {
 public:
  static constexpr int kRefuseLoadPercent = 80;

  explicit CZlnBlockHandler(const std::string& applicationName = "")
      : m_applicationName(applicationName) {}
  ~CZlnBlockHandler() override;

  bool Handle(const char* data, int length, const qvn::platform::Ipv4Endpoint& sender) override;
  bool CanHandle(const char* data, int length) override;
  // Makes the receive object on the first socket once there is one.
  void SetCommunication(CSocketCommunication* communication) override;

  // A received request; clearing deleteBlock takes the block over.
  virtual void OnData(CZlnBlock* block, bool& deleteBlock) {}
  // A sent block whose transfer ended; clearing deleteBlock takes it over.
  // Called on the socket thread, possibly with the communication's lock held:
  // never wait here for another thread.
  virtual void OnBlockFailed(CZlnBlock* block, bool& deleteBlock) {}
  virtual void OnBlockDelivered(CZlnBlock* block, bool& deleteBlock) {}

  bool SetEncryption(int type, const ZlnKey& key);
  // 0 (default, counts as 3), 1 plain, 2 enciphered and strict, 3 enciphered;
  // false for anything else.
  bool SetEncryptionType(int type);
  int GetEncryptionType() const { return m_encryptionType.load(); }
  ZlnKey GetKey() const;
  bool SetDirect(bool directly);
  bool IsDirect() const { return m_directly.load(); }
  void SetRefuse(bool refuse) { m_refuse = refuse; }
  bool IsRefusing() const { return m_refuse.load(); }
  // Set while the owner cannot take even answers to its own messages: every
  // request is then answered with 301, whatever its content type.
  void SetRefuseAll(bool refuse) { m_refuseAll = refuse; }
  bool IsRefusingAll() const { return m_refuseAll.load(); }
  const std::string& GetApplicationName() const { return m_applicationName; }

  // The ZLN encryption setting of a type; -1 for a refused type.
  static int EncryptionSetting(int type);

 protected:
  // What a received request's body must be to be taken (see ZLNsetBodyCheck);
  // set by the owner before the communication is.
  void SetBodyCheck(int (*check)(const char* body, uint32_t length)) { m_bodyCheck = check; }

 private:
  void MatchResponse();
  // A received request (or a datagram that is neither) as a new block to OnData.
  void HandOn();

  std::string m_applicationName;
  std::atomic<int> m_encryptionType{0};
  mutable std::mutex m_keyMutex;
  ZlnKey m_key{};
  std::atomic<bool> m_directly{false};
  std::atomic<bool> m_refuse{false};
  std::atomic<bool> m_refuseAll{false};
  // Made under the communication's lock before any datagram can arrive; used
  // by the socket thread only. A new encryption setting reaches it there.
  ZlnObj* m_receive = nullptr;
  std::atomic<bool> m_settingChanged{false};
  int (*m_bodyCheck)(const char* body, uint32_t length) = nullptr;
};

}  // namespace vlCommonClasses
