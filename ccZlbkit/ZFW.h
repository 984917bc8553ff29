#pragma once
// The ZFW delivery request and response as objects over the procedural ZFW
// codec. Each object owns one codec object; the kept text is the ZFW text as
// received (or as a sender wants it re-sent), whose elements unknown to the
// codec travel on when the object is written again.
#include <cstdint>
#include <string>

#include "ccSocket/ZlnBlock.h"
#include "zlb_util/ZlnAddress.h"
#include "zlb_util/zfw_util.h"

namespace vlCommonClasses {

class CZFW {
 public:
  CZFW() = default;
  virtual ~CZFW() = default;

  // The ZFW element as unformatted UTF-8 text, followed by what the kept text
  // carries beyond the codec's own elements; "" when it cannot be built.
  virtual std::string ToXml() = 0;
  // Replaces the codec object with one read from text; the kept text is left alone.
  virtual bool FromReceived(const std::string& text) = 0;
  virtual bool SetDestAddr(const CZfwAddress& address) = 0;
  virtual bool GetDestAddr(CZfwAddress& address) = 0;
  virtual bool SetOrigSender(const CZfwAddress& address) = 0;
  virtual bool GetOrigSender(CZfwAddress& address) = 0;
  virtual bool SetRefId(const std::string& refId) = 0;
  virtual std::string GetRefId() = 0;
  virtual bool IsRequest() = 0;

  const std::string& GetKeptText() const { return m_keptText; }
  void SetKeptText(const std::string& text) { m_keptText = text; }

 protected:
  CZFW(const CZFW&) = default;
  CZFW& operator=(const CZFW&) = default;

  // Serialises the codec's document (taken over) and appends the kept text's
  // other children; ownNames lists the codec's elements, ended by nullptr.
  std::string Serialise(xmlDocPtr document, const char* const* ownNames) const;

  std::string m_keptText;
};

class CZFWResponse;

class CZFWRequest : public CZFW {
 public:
  CZFWRequest();
  CZFWRequest(const CZFWRequest& other);
  CZFWRequest& operator=(const CZFWRequest& other);
  ~CZFWRequest() override;

  std::string ToXml() override;
  bool FromReceived(const std::string& text) override;
  bool SetDestAddr(const CZfwAddress& address) override;
  bool GetDestAddr(CZfwAddress& address) override;
  bool SetOrigSender(const CZfwAddress& address) override;
  bool GetOrigSender(CZfwAddress& address) override;
  bool SetRefId(const std::string& refId) override;
  std::string GetRefId() override;
  bool IsRequest() override { return true; }

  // Elapsed milliseconds when the object was created or last read from text.
  uint32_t GetTimeStamp() const { return m_timeStamp; }

  bool AsksAcceptance();
  bool AsksTrying();
  bool AsksCompletion();
  bool SetAcceptance();
  bool SetTrying();
  bool SetCompletion();
  bool SetAvailability();
  bool SetDelivReceipt();
  bool SetRedirection();
  bool SetNotToAbsent();

  int GetPriority();
  bool SetPriority(int priority);
  bool SetRedirCount(int count);
  bool SetTTL(int ttl);

  std::string GetDestCallId();
  bool SetDestCallId(const std::string& callId);
  std::string GetDestUser();
  bool SetDestUser(const std::string& user);
  bool SetDestValidated(bool validated);
  std::string GetOrigCallId();
  bool SetOrigCallId(const std::string& callId);
  std::string GetOrigUser();
  bool SetOrigUser(const std::string& user);
  bool SetOrigValidated(bool validated);

  bool GetRespAddr(CZfwAddress& address);
  bool SetRespAddr(const CZfwAddress& address);
  // Entries are numbered from 1.
  bool GetExclAddr(CZfwAddress& address, int number);
  bool SetExclAddr(const CZfwAddress& address, int number);

  bool GetHistoryDestAddr(CZfwAddress& address, int number);
  bool SetHistoryDestAddr(const CZfwAddress& address, int number);
  std::string GetHistoryCallId(int number);
  bool SetHistoryCallId(const std::string& callId, int number);
  std::string GetHistoryUser(int number);
  bool SetHistoryUser(const std::string& user, int number);
  std::string GetHistoryTime(int number);
  bool SetHistoryTime(const std::string& time, int number);
  int GetHistoryStatus(int number);
  bool SetHistoryStatus(int status, int number);
  // The entries from 1 on whose destination parses; the first one that does
  // not ends the count.
  int GetHistoryCount();

  std::string GetLogId();
  bool SetLogId(const std::string& logId);
  bool IsLoggingNone();
  bool IsLoggingTrace();
  bool IsLoggingOnlyOnSuccess();
  bool SetLoggingNone();
  bool SetLoggingTrace();
  bool SetLoggingOnlyOnSuccess();

  // Adds this hop (destination, local time, status) after the last entry.
  bool AppendHistory(int status);
  // Addresses the response to the answer address (else the original sender)
  // and gives it this request's RefId.
  bool PrepareResponse(CZFWResponse& response);

 private:
  ZFWRequestObj* m_object = nullptr;
  uint32_t m_timeStamp = 0;
};

class CZFWResponse : public CZFW {
 public:
  CZFWResponse();
  CZFWResponse(const CZFWResponse& other);
  CZFWResponse& operator=(const CZFWResponse& other);
  ~CZFWResponse() override;

  std::string ToXml() override;
  bool FromReceived(const std::string& text) override;
  bool SetDestAddr(const CZfwAddress& address) override;
  bool GetDestAddr(CZfwAddress& address) override;
  bool SetOrigSender(const CZfwAddress& address) override;
  bool GetOrigSender(CZfwAddress& address) override;
  bool SetRefId(const std::string& refId) override;
  std::string GetRefId() override;
  bool IsRequest() override { return false; }

  bool IsAcceptance();
  bool IsTrying();
  bool IsCompletion();
  bool IsRedirection();
  bool IsAvailability();
  bool IsDelivReceipt();
  bool SetTypeAcceptance();
  bool SetTypeTrying();
  bool SetTypeCompletion();

  int GetCode();
  bool SetCode(int code);
  bool SetStatAddr(const CZfwAddress& address);
  bool SetOldAddr(const CZfwAddress& address, int number);
  std::string GetStatusText();
  // Addresses the block to this response's destination, content type
  // "zyntra/zfw"; false without a destination that parses.
  bool PrepareBlock(CZlbkitZlnBlock& block);

 private:
  bool HasType(int32_t type);

  ZFWResponseObj* m_object = nullptr;
};

}  // namespace vlCommonClasses
