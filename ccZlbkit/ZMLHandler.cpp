/*
 * Hands received ZFW objects to the registered service handlers and carries sends and delivery
 * outcomes back to them; CZYNTRAHandler builds and runs the transceiver and ZFW handler stack on
 * one socket. CZFWHandler calls OnServiceReceived with the parsed object and the ZML text.
 * Responses go to the first handler that claims them, and requests go to a handler chosen by ZML
 * class name, with a failure response otherwise. Outgoing blocks pass through SendBlock to
 * CZFWHandler::SendZFW, and their outcomes come back through OnBlockFailed and OnBlockDelivered.
 * CreateStack, through OpenByPort or OpenByName, must run before Start, which applies the settings
 * stored by SetDirectMode and SetEncryption.
 */
#include "ccZlbkit/ZMLHandler.h"

#include "ccZlbkit/Service.h"
#include "ccZlbkit/ServiceHandler.h"
#include "ccZlbkit/ZFWHandler.h"
#include "common/PortsDef.h"
#include "common/StringUtil.h"
#include "loggfunc/loggfunc.h"
#include "zlb_util/status_codes.h"
#include "zml_data/zml_core.h"

namespace vlCommonClasses {

namespace {

// Room for the sniffed class name including its terminating zero.
constexpr size_t kClassNameRoom = 101;

}  // namespace

// --------------------------------------------------------------- CZMLHandler

bool CZMLHandler::AddServiceHandler(CServiceHandler* handler) {
  // Handlers are kept in the order they were added, and that order decides which one gets a
  // response or request first; duplicates are not checked.
  if (!handler) return false;
  handler->SetOwner(this);
  m_handlers.push_back(handler);
  return true;
}

// Once only; CZFWHandler::SetZMLHandler calls this to link back.
bool CZMLHandler::SetZFWHandler(CZFWHandler* handler) {
  if (!handler || m_zfwHandler) return false;
  m_zfwHandler = handler;
  return true;
}

CZfwAddress CZMLHandler::GetOwnAddress() const {
  return m_zfwHandler ? m_zfwHandler->GetOwnAddress() : CZfwAddress();
}

void CZMLHandler::OnServiceReceived(CZlnBlock* block, CZFW* zfw, const std::string& zml) {
  // A document with no ZFW part arrives as a null object and is dropped, even when it carried ZML.
  if (!zfw) return;
  if (!zfw->IsRequest()) {
    auto* response = static_cast<CZFWResponse*>(zfw);
    // A response no handler claims is dropped without an answer or a log line.
    for (CServiceHandler* h : m_handlers)
      if (h->DispatchResponse(response)) return;
    return;
  }
  auto* request = static_cast<CZFWRequest*>(zfw);
  if (zml.empty()) {
    QVN_LOG(kLogDebug, kLogMaskService, "Error in ZML data.");
    SendFailure(*request, kZfwMessageNotUnderstood);
    return;
  }
  char className[kClassNameRoom] = {0};
  if (!ZMLsniffClass(zml.c_str(), className, sizeof className) || className[0] == 0) {
    QVN_LOG(kLogDebug, kLogMaskService, "Couldn't find out ZML class name");
    SendFailure(*request, kZfwMessageNotUnderstood);
    return;
  }
  CZfwAddress destination;
  // The result is ignored: a destination that does not parse stays default-constructed, and
  // CanHandle sees it that way.
  request->GetDestAddr(destination);
  std::string name = className;
  // Tries the full class name first, then cuts the last '+' part on each pass: "A+B+C", then
  // "A+B", then "A". Only CZFWServiceHandler handlers take part.
  for (;;) {
    for (CServiceHandler* h : m_handlers) {
      auto* zfwHandler = dynamic_cast<CZFWServiceHandler*>(h);
      if (!zfwHandler || !zfwHandler->CanHandle(name, destination)) continue;
      // The first match is final: a false from HandleIncoming is answered as not understood, and
      // no other handler is tried.
      if (!h->HandleIncoming(block, request, zml)) SendFailure(*request, kZfwMessageNotUnderstood);
      return;
    }
    const size_t plus = name.rfind('+');
    if (plus == std::string::npos) break;
    name.erase(plus);
  }
  // The logged name is the last one tried, which is the text before the first '+'.
  QVN_LOG(kLogDebug, kLogMaskService, "Can't handle incoming ZYNTRA Service (%s) from %s!",
          PrintableText(name).c_str(),
          PrintableText(block ? block->GetSource().ToString() : "").c_str());
  SendFailure(*request, kZfwServiceNotSupported);
}

void CZMLHandler::SendFailure(CZFWRequest& request, ZfwCode code) {
  CZFWResponse response;
  // On success the block goes to the send, and every failure path deletes it.
  auto* block = new CZlbkitZlnBlock;
  if (!request.PrepareResponse(response) || !response.PrepareBlock(*block)) {
    delete block;
    return;
  }
  // Short-circuit order: the first type setter that succeeds is the one used.
  if (!response.SetTypeAcceptance() && !response.SetTypeTrying() &&
      !response.SetTypeCompletion()) {
    delete block;
    return;
  }
  response.SetCode(code);
  // Level 0 marks the block as an original send, not a reply, for OnBlockFinished.
  block->SetReplyLevel(0);
  if (!SendBlock(block, &response, nullptr)) {
    QVN_LOG(kLogDebug, kLogMaskService, "Error sending \"failure\"!");
    delete block;
  }
}

bool CZMLHandler::SendBlock(CZlbkitZlnBlock* block, CZFW* zfw, CZMLData* payload) {
  if (!block || !m_zfwHandler) return false;
  std::string text;
  // A null payload sends no ZML, but a payload that gives empty text is refused instead.
  if (payload) {
    text = payload->ToString();
    if (text.empty()) return false;
  }
  // SendZFW returns the block id, so 0 means nothing was sent and the caller keeps the block.
  return m_zfwHandler->SendZFW(block, zfw, text) != 0;
}

void CZMLHandler::OnBlockFailed(CZlbkitZlnBlock* block) { OnBlockFinished(block, false); }

void CZMLHandler::OnBlockDelivered(CZlbkitZlnBlock* block) { OnBlockFinished(block, true); }

void CZMLHandler::OnBlockFinished(CZlbkitZlnBlock* block, bool delivered) {
  if (!block) return;
  // The ZLN status is recorded on the service even when the block has no handler.
  auto* service = dynamic_cast<CService*>(block->GetService());
  if (service) service->SetLastZlnStatus(block->GetStatus());
  CServiceHandler* handler = block->GetServiceHandler();
  if (!handler) return;
  const int level = block->GetReplyLevel();
  // Level 0 reports the send itself, and any other level is passed on as the reply level.
  if (level == 0) {
    if (delivered)
      handler->OnSendSucceeded(service);
    else
      handler->OnSendFailed(service);
  } else if (delivered) {
    handler->OnReplySucceeded(service, level);
  } else {
    handler->OnReplyFailed(service, level);
  }
}

// ------------------------------------------------------------ CZYNTRAHandler

CZYNTRAHandler::~CZYNTRAHandler() {
  // Stops the thread before deleting what it uses: the ZFW handler first, since it points at the
  // transceiver.
  Stop();
  delete m_zfwHandler;
  delete m_transceiver;
}

bool CZYNTRAHandler::CreateStack(CSocketCommunication* communication, unsigned socketId,
                                 const std::string& name) {
  if (!communication) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "ZYNTRAHandler not initialized correctly!");
    return false;
  }
  if (socketId == 0) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Invalid socket id, port occupied?");
    return false;
  }
  // A second call fails without changing the stack.
  if (m_transceiver) return false;  // one stack per handler
  m_transceiver = new CZLNTransceiver(name);
  m_zfwHandler = new CZFWHandler;
  m_zfwHandler->SetTransceiver(m_transceiver);
  m_zfwHandler->SetZMLHandler(this);
  communication->AddHandler(m_transceiver);
  return true;
}

bool CZYNTRAHandler::OpenByPort(CSocketCommunication* communication, uint16_t port) {
  // With no communication, CreateStack logs the error and returns false.
  if (!communication) return CreateStack(nullptr, 0, "");
  const unsigned socketId = communication->OpenSocket(port);
  if (!CreateStack(communication, socketId, "")) return false;
  // The own address takes the port the socket reports, not the argument.
  return m_zfwHandler->SetOwnAddress(communication->GetPort(socketId));
}

bool CZYNTRAHandler::OpenByName(CSocketCommunication* communication, const char* serviceName) {
  if (!serviceName) return false;
  m_serviceName = serviceName;
  char servName[kPortsDefServNameMax + 1] = {0};
  const bool hasServName = GetPortsDefServName(serviceName, servName) && servName[0] != 0;
  const unsigned port = GetPortsDefPortNo(serviceName);
  if (port == 0 || !communication) return false;
  const unsigned socketId = communication->OpenSocket(static_cast<uint16_t>(port));
  if (!CreateStack(communication, socketId, hasServName ? servName : "")) return false;
  const uint16_t ownPort = communication->GetPort(socketId);
  char access[kHostInfoAccessMax + 1] = {0};
  if (!GetHostInfoAccess(serviceName, access)) return m_zfwHandler->SetOwnAddress(ownPort);
  // "Any" access needs a service name; without one the open fails after the stack was created.
  if (std::string(access) == "Any" && !hasServName) return false;
  return hasServName ? m_zfwHandler->SetOwnAddress(servName, ownPort)
                     : m_zfwHandler->SetOwnAddress(ownPort);
}

bool CZYNTRAHandler::SetDirectMode() {
  m_directMode = true;
  return true;
}

bool CZYNTRAHandler::SetEncryption(int type, const ZlnKey& key) {
  m_encryptionType = type;
  m_key = key;
  return true;
}

bool CZYNTRAHandler::Start() {
  if (!m_transceiver || !m_zfwHandler) return false;
  // An encryption failure stops the start before the thread runs.
  if (!m_transceiver->SetEncryption(m_encryptionType, m_key)) return false;
  if (m_directMode) m_transceiver->SetDirect(true);
  m_zfwHandler->SetThreaded(true);
  return m_zfwHandler->Start();
}

bool CZYNTRAHandler::Stop() {
  if (m_zfwHandler) m_zfwHandler->StopAndWait();
  return true;
}

bool CZYNTRAHandler::RequestKeepAlive() {
  // The thread calls OnAlive through OnWakeUp after its next pass.
  if (m_zfwHandler) m_zfwHandler->RequestWake();
  return true;
}

}  // namespace vlCommonClasses
