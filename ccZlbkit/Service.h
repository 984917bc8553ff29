#pragma once
// A service is one ZFW request with its ZML payload as the application holds
// it: a received request to be answered, or a request the application sends.
// Every block sent for a service holds a reference to it.
#include <string>

#include "ccSocket/ZlnBlock.h"
#include "ccZlbkit/ZFW.h"
#include "common/RefCountObject.h"
#include "zlb_util/status_codes.h"
#include "zml_data/ZMLData.h"

namespace vlCommonClasses {

class CServiceHandler;

class CService : public CRefCountObject {
 public:
  explicit CService(CServiceHandler* handler = nullptr) : m_handler(handler) {}

  virtual bool SendAcceptance() = 0;
  virtual bool SendTrying() = 0;
  virtual bool SendCompletion(bool log) = 0;
  virtual bool SendFailure(ZfwCode code, bool log) = 0;

  bool SetDirect(bool direct);
  // Stamps the block with this service and its transport settings and hands
  // it to the handler; false when it was not sent (the caller keeps the block).
  bool Send(CZlbkitZlnBlock* block, CZFW* zfw, CZMLData* payload);

  CServiceHandler* GetHandler() const { return m_handler; }
  void SetHandler(CServiceHandler* handler) { m_handler = handler; }
  void SetEncryptionType(int type) { m_encryptionType = type; }
  int GetEncryptionType() const { return m_encryptionType; }
  void SetKey(const ZlnKey& key);
  bool IsDirect() const { return m_direct; }
  void SetLastZlnStatus(int status) { m_lastZlnStatus = status; }
  int GetLastZlnStatus() const { return m_lastZlnStatus; }
  void SetCorrelationKey(int key) { m_correlationKey = key; }
  int GetCorrelationKey() const { return m_correlationKey; }

 private:
  CServiceHandler* m_handler;
  int m_encryptionType = 0;
  ZlnKey m_key{};
  bool m_keySet = false;
  bool m_direct = false;
  int m_lastZlnStatus = 0;
  int m_correlationKey = 0;
};

class CZFWService : public CService {
 public:
  enum ReplyState : int { kNone = 0, kAccepted = 1, kTrying = 2, kCompleted = 3 };

  // A service the application sends: a new request, no correlation key.
  explicit CZFWService(CServiceHandler* handler = nullptr);
  // A received request: a copy with the next service number as correlation
  // key and this hop appended to its history.
  CZFWService(CServiceHandler* handler, const CZFWRequest& received);

  bool SendAcceptance() override;
  bool SendTrying() override;
  bool SendCompletion(bool log = true) override;
  bool SendFailure(ZfwCode code, bool log = true) override;

  // Hooks for a subclass that handles the responses to a service it sent.
  virtual bool OnAccepted();
  virtual bool OnInProgress();
  virtual bool OnCompleted();
  virtual bool OnFailure(int code);

  CZFWRequest& GetRequest() { return m_request; }
  // The destination; empty when the request has none or it does not parse.
  CZfwAddress GetDestAddr();
  // The request's priority, 3 when absent.
  int GetPriority();
  void SetZFWText(const std::string& text) { m_request.SetKeptText(text); }
  int GetReplyState() const { return m_replyState; }

  // Sends the service's own request with its payload to the destination.
  bool SendToZyntra();
  // One activity-log record of the service.
  void DoSysActLog(int level);

  // The process-wide number of the last service built from a received request.
  static int LastServiceNumber();

 private:
  // Builds and sends one response of the type (1 to 3) with the code; the
  // reply state becomes the type unless the transport refused the block.
  bool Reply(int type, int code, const char* what);

  CZFWRequest m_request;
  int m_replyState = kNone;
};

// A service joined with its payload, built from the received ZML text (the
// payload's constructor throws when the text cannot be read).
template <class T>
class CZFWServiceTemplate : public CZFWService, public T {
 public:
  explicit CZFWServiceTemplate(CServiceHandler* handler = nullptr) : CZFWService(handler) {}
  CZFWServiceTemplate(CServiceHandler* handler, const CZFWRequest& received,
                      const std::string& zml, bool keepText)
      : CZFWService(handler, received), T(zml, keepText) {}
};

// The text with the content of every Passwd element replaced by "***", for
// the activity log and log lines.
std::string MaskPasswords(const std::string& text);

}  // namespace vlCommonClasses
