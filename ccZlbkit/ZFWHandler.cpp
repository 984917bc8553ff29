#include "ccZlbkit/ZFWHandler.h"

#include <cstdlib>
#include <memory>

#include "ccSocket/SocketCommunication.h"
#include "ccZlbkit/ZMLHandler.h"
#include "common/StringUtil.h"
#include "loggfunc/loggfunc.h"
#include "zlb_util/zfw_msgdoc.h"
#include "zlb_util/zfw_util.h"

namespace vlCommonClasses {

namespace {

// A heap text of the message-document library as a string (and freed).
std::string TakeText(char* text) {
  if (!text) return "";
  std::string s(text);
  std::free(text);
  return s;
}

const char* TextOrNone(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

// ------------------------------------------------------- CZfwMessageDocument

CZfwMessageDocument::CZfwMessageDocument(const std::string& zfw, const std::string& zml)
    : m_doc(ZFWcreateMessageDoc(TextOrNone(zfw), TextOrNone(zml))) {}

CZfwMessageDocument::CZfwMessageDocument(const std::string& received)
    : m_doc(ZFWcreateMessageDoc(nullptr, nullptr)) {
  if (m_doc && ZFWsetMessageDocReceived(m_doc, received.data(),
                                        static_cast<int32_t>(received.size()), nullptr) == 0)
    ZFWdestroyMessageDoc(&m_doc);
}

CZfwMessageDocument::~CZfwMessageDocument() { ZFWdestroyMessageDoc(&m_doc); }

std::string CZfwMessageDocument::GetText() const {
  const char* text = ZFWgetMessageDocText(m_doc);
  return text ? std::string(text, static_cast<size_t>(ZFWgetMessageDocLength(m_doc))) : "";
}

std::string CZfwMessageDocument::GetContentType() const {
  const char* type = ZFWgetMessageDocContentType(m_doc);
  return type ? type : "";
}

std::string CZfwMessageDocument::GetZfwPart() const { return TakeText(ZFWextractZfwPart(m_doc)); }

std::string CZfwMessageDocument::GetZmlPart() const { return TakeText(ZFWextractZmlPart(m_doc)); }

bool IsRequestText(const std::string& zfw) { return ZFWisResponseText(zfw.c_str()) == 0; }

// ----------------------------------------------------------- CZLNDataHandler

CZLNDataHandler::~CZLNDataHandler() { Stop(true); }

bool CZLNDataHandler::SetTransceiver(CZLNTransceiver* transceiver) {
  if (!transceiver || m_transceiver) return false;
  m_transceiver = transceiver;
  return true;
}

bool CZLNDataHandler::Start() {
  if (!m_transceiver) return false;
  m_stop = false;
  if (m_threaded) return CThread::Start();
  Run();
  return true;
}

void CZLNDataHandler::RequestStop() {
  // The wake flag goes up before the stop flag: whichever the thread sees
  // first, it answers the stop with exactly one wake-up call, in its last
  // pass or on the way out. The event comes last so a waiting thread sees both.
  if (m_transceiver) m_transceiver->RaiseWakeFlag();
  m_stop = true;
  if (m_transceiver) m_transceiver->SignalWake();
}

void CZLNDataHandler::Run() {
  while (!m_stop.load()) {
    CZlnBlock* block = nullptr;
    std::string text;
    int kind = 0;
    if (m_transceiver->PopIncoming(block, text, kind)) {
      switch (kind) {
        case CZLNTransceiver::kReceived:
          OnData(block, text);
          break;
        case CZLNTransceiver::kDelivered:
          OnBlockDelivered(block);
          break;
        default:
          OnBlockFailed(block);
          break;
      }
      delete block;
    }
    if (m_transceiver->TakeWake()) OnWakeUp();
  }
  if (m_transceiver->TakeWake()) OnWakeUp();
}

// --------------------------------------------------------------- CZFWHandler

CZFWHandler::~CZFWHandler() { StopAndWait(); }

bool CZFWHandler::SetZMLHandler(CZMLHandler* handler) {
  if (!handler || m_zmlHandler) return false;
  m_zmlHandler = handler;
  handler->SetZFWHandler(this);
  return true;
}

CZfwAddress CZFWHandler::GetOwnAddress() const {
  std::lock_guard<std::mutex> lock(m_addressMutex);
  return m_ownAddress;
}

bool CZFWHandler::SetOwnAddress(uint16_t port) { return SetOwnAddress("", port); }

bool CZFWHandler::SetOwnAddress(const std::string& applicationName, uint16_t port) {
  CZfwAddress address;
  if (!address.Set("", CSocketCommunication::GetHostAddress(), 0, applicationName, port)) {
    QVN_LOG(kLogDebug, kLogMaskService, "Error setting own ZYNTRA address");
    return false;
  }
  std::lock_guard<std::mutex> lock(m_addressMutex);
  m_ownAddress = address;
  return true;
}

unsigned CZFWHandler::SendZFW(CZlnBlock* block, CZFW* zfw, const std::string& zml) {
  CZLNTransceiver* transceiver = GetTransceiver();
  if (!block || !transceiver) return 0;
  std::string zfwText;
  if (zfw) {
    CZfwAddress origin;
    if (!zfw->GetOrigSender(origin) || origin.ToString().size() < 5)
      zfw->SetOrigSender(GetOwnAddress());
    CZfwAddress destination;
    if (zfw->GetDestAddr(destination) && zfw->GetOrigSender(origin)) {
      // The originator names the address the destination can answer to. The
      // frame's sender address is the same route's when the message travels
      // to the same ip, so the block keeps the answer for its own sending.
      const std::string destinationIp = destination.GetIp();
      const std::string source =
          CSocketCommunication::GetLocalAddressFor(destinationIp, m_routes);
      origin.SetIp(source);
      zfw->SetOrigSender(origin);
      block->SetRouteSource(destinationIp, source);
    }
    zfwText = zfw->ToXml();
    if (zfwText.empty()) return 0;
  }
  CZfwMessageDocument document(zfwText, zml);
  const std::string text = document.GetText();
  if (text.empty()) return 0;
  block->SetContentType(document.GetContentType());
  return transceiver->SendBlock(block, text);
}

void CZFWHandler::RequestWake() {
  if (CZLNTransceiver* transceiver = GetTransceiver()) transceiver->RaiseWake();
}

void CZFWHandler::OnData(CZlnBlock* block, const std::string& text) {
  const auto length = static_cast<int32_t>(text.size());
  if (ZFWcheckMessageDoc(text.c_str(), length) == 0 ||
      ZFWcheckMessageDocVersion(text.c_str(), length) == 0)
    return;
  CZfwMessageDocument document(text);
  const std::string zfwText = document.GetZfwPart();
  std::unique_ptr<CZFW> zfw;
  if (!zfwText.empty()) {
    if (IsRequestText(zfwText)) {
      // Frames typed as answers pass a full queue; a request must not ride
      // in on that label. At other times the label means nothing: a request
      // without payload is typed as an answer by its own document builder.
      if (block && block->IsTakenAsAnswer()) {
        QVN_LOG(kLogError, kLogMaskGeneral, "Request received as %s from %s dropped",
                kZfwDocResponseType, PrintableText(block->GetSource().ToString()).c_str());
        return;
      }
      zfw = std::make_unique<CZFWRequest>();
    } else
      zfw = std::make_unique<CZFWResponse>();
    if (!zfw->FromReceived(zfwText)) return;
    if (m_keepText.load()) zfw->SetKeptText(zfwText);
  }
  const std::string zml = document.GetZmlPart();
  if (m_zmlHandler) m_zmlHandler->OnServiceReceived(block, zfw.get(), zml);
}

void CZFWHandler::OnBlockFailed(CZlnBlock* block) {
  auto* zlbkit = dynamic_cast<CZlbkitZlnBlock*>(block);
  if (zlbkit && m_zmlHandler) m_zmlHandler->OnBlockFailed(zlbkit);
}

void CZFWHandler::OnBlockDelivered(CZlnBlock* block) {
  auto* zlbkit = dynamic_cast<CZlbkitZlnBlock*>(block);
  if (zlbkit && m_zmlHandler) m_zmlHandler->OnBlockDelivered(zlbkit);
}

void CZFWHandler::OnWakeUp() {
  if (m_zmlHandler) m_zmlHandler->OnAlive();
}

}  // namespace vlCommonClasses
