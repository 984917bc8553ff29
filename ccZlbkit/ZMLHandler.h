#pragma once
// The dispatcher of received services by ZML class name, and the owner of the
// messaging stack on one UDP socket. The ZFW handler thread calls it for every
// received message and every finished block, so all dispatch runs there.
#include <string>
#include <vector>

#include "ccSocket/ZlnBlock.h"
#include "ccZlbkit/ZFW.h"
#include "zlb_util/ZlnAddress.h"
#include "zlb_util/status_codes.h"
#include "zml_data/ZMLData.h"

namespace vlCommonClasses {

class CZFWHandler;
class CZLNTransceiver;
class CServiceHandler;

class CZMLHandler {
 public:
  CZMLHandler() = default;
  CZMLHandler(const CZMLHandler&) = delete;
  CZMLHandler& operator=(const CZMLHandler&) = delete;
  virtual ~CZMLHandler() = default;

  // Called on the ZFW handler thread after a requested wake-up.
  virtual void OnAlive() {}

  // Registers a handler (not owned; it must outlive the running stack).
  bool AddServiceHandler(CServiceHandler* handler);
  // Attaches the ZFW handler once; false for none or a second one.
  bool SetZFWHandler(CZFWHandler* handler);
  CZFWHandler* GetZFWHandler() const { return m_zfwHandler; }
  // The attached ZFW handler's own address; empty without one.
  CZfwAddress GetOwnAddress() const;

  // A received message: the block that carried it, the ZFW request or
  // response read from it (or none; it lives only for the call) and the ZML
  // payload text. Requests go to the first handler that takes their class.
  virtual void OnServiceReceived(CZlnBlock* block, CZFW* zfw, const std::string& zml);
  // Answers a request that no handler took with an Acceptance-typed failure.
  void SendFailure(CZFWRequest& request, ZfwCode code);
  // Sends the block with the ZFW object and the payload's text; false when
  // nothing was sent (the caller keeps the block).
  bool SendBlock(CZlbkitZlnBlock* block, CZFW* zfw, CZMLData* payload);
  // The outcome of a sent block, on the ZFW handler thread.
  virtual void OnBlockFailed(CZlbkitZlnBlock* block);
  virtual void OnBlockDelivered(CZlbkitZlnBlock* block);

 private:
  void OnBlockFinished(CZlbkitZlnBlock* block, bool delivered);

  CZFWHandler* m_zfwHandler = nullptr;
  std::vector<CServiceHandler*> m_handlers;
};

class CZYNTRAHandler : public CZMLHandler {
 public:
  CZYNTRAHandler() = default;
  ~CZYNTRAHandler() override;

  virtual bool Start();
  virtual bool Stop();

  // Opens a socket on the port and builds the stack on it.
  bool OpenByPort(CSocketCommunication* communication, uint16_t port);
  // Looks the port up by service name and builds the stack on it.
  bool OpenByName(CSocketCommunication* communication, const char* serviceName);
  bool CreateStack(CSocketCommunication* communication, unsigned socketId,
                   const std::string& name);
  bool SetDirectMode();
  bool SetEncryption(int type, const ZlnKey& key);
  bool RequestKeepAlive();

  CZLNTransceiver* GetTransceiver() const { return m_transceiver; }
  const std::string& GetServiceName() const { return m_serviceName; }

 private:
  std::string m_serviceName;
  int m_encryptionType = 0;
  ZlnKey m_key{};
  bool m_directMode = false;
  CZLNTransceiver* m_transceiver = nullptr;
  CZFWHandler* m_zfwHandler = nullptr;
};

}  // namespace vlCommonClasses
