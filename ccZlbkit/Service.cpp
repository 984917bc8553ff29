/*
 * Provides the base service, which stamps a block with the service's routing settings and hands it
 * to the handler, and the ZFW service built from a received request. The ZFW service replies at
 * rising levels: acceptance, trying and completion. m_replyState records the level reached so each
 * level is sent at most once, and it is rolled back when a send fails. Completion and failure can
 * also write an activity-log record from the request's history, with password contents masked
 * first. SendToZyntra forwards the service's own payload to the request's destination.
 */
#include "ccZlbkit/Service.h"

#include <atomic>
#include <vector>

#include "SysActLog/sysactlog.h"
#include "ccZlbkit/ServiceHandler.h"
#include "loggfunc/loggfunc.h"
#include "zlb_util/status_codes.h"
#include "zml_data/zml_core.h"

namespace vlCommonClasses {

namespace {

// Services built from received requests are numbered here (first 1).
std::atomic<int> g_serviceCounter{0};

// A buffer for the sniffed class name: up to 100 characters plus the terminator.
constexpr size_t kClassNameRoom = 101;

}  // namespace

// Example: "<Passwd>abc</Passwd>" becomes "<Passwd>***</Passwd>", and so does a tag with
// attributes. "<PasswdHint>" and "<Passwd/>" are left alone. When the closing tag is missing,
// everything after the opening tag is replaced.
std::string MaskPasswords(const std::string& text) {
  static const std::string kOpen = "<Passwd";
  static const std::string kClose = "</Passwd>";
  std::string out = text;
  size_t at = 0;
  while ((at = out.find(kOpen, at)) != std::string::npos) {
    const size_t after = at + kOpen.size();
    // An opening tag at the very end of the text has no content to mask.
    if (after >= out.size()) break;
    const char next = out[after];
    if (next != '>' && next != ' ' && next != '\t' && next != '\r' && next != '\n' && next != '/') {
      at = after;  // another element whose name begins with "Passwd"
      continue;
    }
    const size_t tagEnd = out.find('>', after);
    if (tagEnd == std::string::npos) break;
    if (out[tagEnd - 1] == '/') {  // an empty element holds nothing to hide
      at = tagEnd;
      continue;
    }
    const size_t close = out.find(kClose, tagEnd);
    const size_t end = close == std::string::npos ? out.size() : close;
    out.replace(tagEnd + 1, end - tagEnd - 1, "***");
    // Skips the three inserted characters and resumes at the closing tag. Its "</" start can never
    // match "<Passwd" again.
    at = tagEnd + 4;
  }
  return out;
}

// ------------------------------------------------------------------ CService

bool CService::SetDirect(bool direct) {
  // Always returns true.
  m_direct = direct;
  return true;
}

void CService::SetKey(const ZlnKey& key) {
  m_key = key;
  m_keySet = true;
}

// A correlation key of 0 is treated as not set, and a key is applied only after SetKey. Without a
// handler this returns false. On false, the callers in this file delete the block themselves.
bool CService::Send(CZlbkitZlnBlock* block, CZFW* zfw, CZMLData* payload) {
  if (!block) return false;
  block->SetService(this);
  block->SetServiceHandler(m_handler);
  block->SetEncryptionType(m_encryptionType);
  if (m_direct) block->SetDirectly();
  if (m_keySet) block->SetKey(m_key);
  if (m_correlationKey != 0) block->SetCorrelationKey(static_cast<uint32_t>(m_correlationKey));
  return m_handler && m_handler->SendBlock(block, zfw, payload);
}

// --------------------------------------------------------------- CZFWService

CZFWService::CZFWService(CServiceHandler* handler) : CService(handler) {}

// Received requests are numbered from an atomic counter so that concurrent construction yields
// distinct correlation keys. An OK entry is added to the request's history.
CZFWService::CZFWService(CServiceHandler* handler, const CZFWRequest& received)
    : CService(handler), m_request(received) {
  SetCorrelationKey(++g_serviceCounter);
  m_request.AppendHistory(kZfwOk);
}

int CZFWService::LastServiceNumber() { return g_serviceCounter.load(); }

// Returns an empty address when the request carries none.
CZfwAddress CZFWService::GetDestAddr() {
  CZfwAddress address;
  if (!m_request.GetDestAddr(address)) return CZfwAddress();
  return address;
}

int CZFWService::GetPriority() { return m_request.GetPriority(); }

bool CZFWService::Reply(int type, int code, const char* what) {
  CZFWResponse response;
  auto* block = new CZlbkitZlnBlock;
  bool ready = m_request.PrepareResponse(response) && response.PrepareBlock(*block);
  if (ready) {
    // Any type other than acceptance or trying produces a completion.
    ready = type == kAccepted   ? response.SetTypeAcceptance()
            : type == kTrying   ? response.SetTypeTrying()
                                : response.SetTypeCompletion();
  }
  if (!ready) {
    delete block;
    return false;
  }
  response.SetCode(code);
  CZfwAddress destination = GetDestAddr();
  // The status address is added only when the destination has a user part.
  if (!destination.GetRawUser().empty()) response.SetStatAddr(destination);
  block->SetReplyLevel(type);
  const int before = m_replyState;
  m_replyState = type;
  if (!Send(block, &response, nullptr)) {
    QVN_LOG(kLogDebug, kLogMaskService, "Error sending \"%s\"!", what);
    delete block;
    // The reply did not go out: it can be sent again.
    m_replyState = before;
    return false;
  }
  return true;
}

// Returns false when acceptance was already sent or when the request does not ask for it.
bool CZFWService::SendAcceptance() {
  if (m_replyState >= kAccepted) return false;
  if (m_request.AsksAcceptance()) return Reply(kAccepted, kZfwOk, "Acceptance");
  return false;
}

bool CZFWService::SendTrying() {
  if (m_replyState >= kTrying) return false;
  if (m_request.AsksTrying()) return Reply(kTrying, kZfwOk, "Trying");
  // A request that asks for acceptance but not for trying gets acceptance instead, if acceptance
  // has not yet been sent.
  if (m_request.AsksAcceptance() && m_replyState < kAccepted)
    return Reply(kAccepted, kZfwOk, "Trying");
  return false;
}

// Sends the highest level the request asks for that is still above the state. Example: a request
// asking only for acceptance, in state none, gets an acceptance reply. The last history entry is
// marked OK before logging.
bool CZFWService::SendCompletion(bool log) {
  if (m_replyState >= kCompleted) return false;
  if (log && !m_request.IsLoggingNone()) {
    const int count = m_request.GetHistoryCount();
    if (count > 0) m_request.SetHistoryStatus(kZfwOk, count);
    DoSysActLog(0);
  }
  if (m_request.AsksCompletion()) return Reply(kCompleted, kZfwOk, "Completion");
  if (m_request.AsksTrying() && m_replyState < kTrying) return Reply(kTrying, kZfwOk, "Completion");
  if (m_request.AsksAcceptance() && m_replyState < kAccepted)
    return Reply(kAccepted, kZfwOk, "Completion");
  return false;
}

// Logging happens only after acceptance, and only when the mode is trace or none of the three
// known modes. The failure code goes out at the lowest unsent level the request asks for. Example:
// a request that asks for acceptance and completion, and is already accepted, gets a completion
// carrying the code.
bool CZFWService::SendFailure(ZfwCode code, bool log) {
  const bool loggingUnset = !m_request.IsLoggingNone() && !m_request.IsLoggingTrace() &&
                            !m_request.IsLoggingOnlyOnSuccess();
  if (log && m_replyState >= kAccepted && (loggingUnset || m_request.IsLoggingTrace())) {
    const int count = m_request.GetHistoryCount();
    if (count > 0) m_request.SetHistoryStatus(code, count);
    DoSysActLog(0);
  }
  if (m_replyState < kAccepted && m_request.AsksAcceptance()) return Reply(kAccepted, code, "failure");
  if (m_replyState < kTrying && m_request.AsksTrying()) return Reply(kTrying, code, "failure");
  if (m_replyState < kCompleted && m_request.AsksCompletion())
    return Reply(kCompleted, code, "failure");
  return false;
}

// These defaults only log and return false, so a subclass has to override them.
bool CZFWService::OnAccepted() {
  QVN_LOG(kLogDebug, kLogMaskGeneral,
          "Zlbkit: OnAccepted() must be overridden for call to HandleResponse() to be valid!");
  return false;
}
bool CZFWService::OnInProgress() {
  QVN_LOG(kLogDebug, kLogMaskGeneral,
          "Zlbkit: OnInProgress() must be overridden for call to HandleResponse() to be valid!");
  return false;
}
bool CZFWService::OnCompleted() {
  QVN_LOG(kLogDebug, kLogMaskGeneral,
          "Zlbkit: OnCompleted() must be overridden for call to HandleResponse() to be valid!");
  return false;
}
bool CZFWService::OnFailure(int) {
  QVN_LOG(kLogDebug, kLogMaskGeneral,
          "Zlbkit: OnFailure() must be overridden for call to HandleResponse() to be valid!");
  return false;
}

bool CZFWService::SendToZyntra() {
  auto* block = new CZlbkitZlnBlock;
  CZfwAddress destination = GetDestAddr();
  CZlnAddress transport;
  *transport.GetRecord() = destination.GetRecord()->zln;
  block->SetDestination(transport);
  block->SetReplyLevel(0);
  // The service object itself is the payload. A service that is not also a CZMLData is refused and
  // its block freed.
  auto* payload = dynamic_cast<CZMLData*>(this);
  if (!payload) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "SendToZyntra: Error casting pointer!");
    delete block;
    return false;
  }
  if (!Send(block, &m_request, payload)) {
    delete block;
    return false;
  }
  return true;
}

void CZFWService::DoSysActLog(int level) {
  if (m_request.IsLoggingNone()) return;
  auto* payload = dynamic_cast<CZMLData*>(this);
  if (!payload) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "DoSysActLog: Error casting pointer!");
    return;
  }
  // A password in the payload never reaches the activity log.
  const std::string data = MaskPasswords(payload->GetData());
  char className[kClassNameRoom] = {0};
  // A payload whose class cannot be sniffed writes no log record.
  if (!ZMLsniffClass(data.c_str(), className, sizeof className) || className[0] == 0) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "DoSysActLog: Error parsing classname!");
    return;
  }
  const std::string activity = std::string("ZYNTRA.") + className;
  std::string time = payload->GetTime();
  // Without a time in the payload, the time of the first history entry is used.
  if (time.empty()) time = m_request.GetHistoryTime(1);

  const int count = m_request.GetHistoryCount();
  // The entries below store c_str pointers into these strings, so texts must stay alive and
  // unchanged until SysActLogSend returns. Filling it completely before any pointer is taken keeps
  // those pointers valid.
  std::vector<std::string> texts;  // per entry: address, user, callId, time
  texts.reserve(static_cast<size_t>(count) * 4);
  std::vector<int> statuses;
  // History positions are counted from 1.
  for (int i = 1; i <= count; ++i) {
    CZfwAddress address;
    texts.push_back(m_request.GetHistoryDestAddr(address, i) ? address.ToString() : "");
    texts.push_back(m_request.GetHistoryUser(i));
    texts.push_back(m_request.GetHistoryCallId(i));
    texts.push_back(m_request.GetHistoryTime(i));
    statuses.push_back(m_request.GetHistoryStatus(i));
  }
  std::vector<SysActLogEntry> entries(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const size_t k = static_cast<size_t>(i);
    entries[k].destAddr = texts[k * 4].c_str();
    entries[k].user = texts[k * 4 + 1].c_str();
    entries[k].callId = texts[k * 4 + 2].c_str();
    entries[k].time = texts[k * 4 + 3].c_str();
    entries[k].status = statuses[k];
  }
  CZfwAddress origin;
  const std::string originText = m_request.GetOrigSender(origin) ? origin.ToString() : "";
  const std::string logId = m_request.GetLogId();
  const std::string originUser = m_request.GetOrigUser();
  const std::string originCallId = m_request.GetOrigCallId();
  // An empty log id or time is passed as null, and so is the entry array when the history is
  // empty.
  SysActLogSend(logId.empty() ? nullptr : logId.c_str(), originText.c_str(), originUser.c_str(),
                originCallId.c_str(), time.empty() ? nullptr : time.c_str(), count,
                entries.empty() ? nullptr : entries.data(), activity.c_str(), level, data.c_str());
}

}  // namespace vlCommonClasses
