#include "handset_handler/MXKSerialCommunication.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/Registry.h"
#include "common/StringUtil.h"
#include "handset_handler/MXKReplies.h"
#include "loggfunc/loggfunc.h"
#include "loggfunc/tracker.h"
#include "platform/clock.h"

namespace handset {

const char* const CMXKSerialCommunication::kSettingsKey = "SOFTWARE\\KORL\\Quorvane\\MXKSerial";

namespace {

const char* const kCommandTexts[] = {
    "$ID",     "$DataDump", "$DataLoad", "$AppDump", "$AppLoad", "$AppVersion",
    "$IOK",    "$INAK",     "$SerNo",    "$UnitId",  "$PrDate",  "$PCBA",
};
constexpr int kCommandCount = static_cast<int>(sizeof kCommandTexts / sizeof kCommandTexts[0]);
// The commands that await an answer and so may become the pending one.
constexpr int kLastPendingCommand = kMXKAppVersion;

constexpr int kIdlePollMs = 10;

}  // namespace

CMXKSerialCommunication::CMXKSerialCommunication(ICommunicationListener* listener,
                                                 std::unique_ptr<qvn::platform::SerialPort> port)
    : m_listener(listener), m_receiveTick(qvn::platform::TickCount()), m_port(std::move(port)) {
  m_incomingRecords.SetPlaceAtAddress(true);
}

CMXKSerialCommunication::~CMXKSerialCommunication() {
  Stop();
  // The port thread calls into this object: it ends before any member goes.
  qvn::platform::MutexLock life(m_portLifeLock);
  m_port.Stop();
}

bool CMXKSerialCommunication::Start() {
  m_stopping = false;
  m_stopEvent.Reset();
  if (!CThread::Start(false)) return false;
  StartTimer(new CKeepAliveThreadMsg, kKeepAliveMs, kMessagePriority);
  return true;
}

void CMXKSerialCommunication::Stop() { CThread::Stop(true); }

void CMXKSerialCommunication::RequestStop() {
  m_stopping = true;
  m_stopEvent.Set();
  CZKTTimerThread::RequestStop();
}

void CMXKSerialCommunication::Run() {
  {
    qvn::platform::MutexLock life(m_portLifeLock);
    Initialize();
  }
  CZKTTimerThread::Run();
  qvn::platform::MutexLock life(m_portLifeLock);
  Shutdown();
}

void CMXKSerialCommunication::Initialize() {
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "Initializing communication");
  CRegistry settings(HKEY_LOCAL_MACHINE, kSettingsKey);
  const int portNumber = settings.GetDword("ComPort", 0);
  if (portNumber > 0) m_port.Start(portNumber, this);
}

void CMXKSerialCommunication::Shutdown() {
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "Shutdown communication");
  // Not under the send lock: the port thread may be waiting for it.
  m_port.Stop();
}

void CMXKSerialCommunication::OnConfigUpdate() {
  qvn::platform::MutexLock life(m_portLifeLock);
  Shutdown();
  {
    // The device handler has forgotten the handset; whoever answers on the
    // port reopened is identified afresh.
    qvn::platform::MutexLock lock(m_sendLock);
    ForgetIdentitiesLocked();
  }
  Initialize();
}

std::string CMXKSerialCommunication::CommandName(int code) {
  if (code == kMXKNone) return "-";
  if (code < 1 || code > kCommandCount) return "??";
  return kCommandTexts[code - 1];
}

bool CMXKSerialCommunication::WriteLocked(const std::string& text) {
  if (text.empty()) return false;
  return m_port.Write(text.data(), static_cast<unsigned>(text.size()));
}

bool CMXKSerialCommunication::SendCommand(int code) {
  qvn::platform::MutexLock lock(m_sendLock);
  return SendCommandLocked(code);
}

bool CMXKSerialCommunication::SendCommandLocked(int code) {
  if (code < 1 || code > kCommandCount) return false;
  if (!WriteLocked(std::string(kCommandTexts[code - 1]) + '\r')) return false;
  if (code <= kLastPendingCommand) {
    int none = kMXKNone;
    // Asked afresh: one "@OK" or end record to it may have it sent again at
    // once (ResendOnceLocked); "$ID", asked every second, only after an
    // identification.
    if (m_pendingCommand.compare_exchange_strong(none, code) && code != kMXKId)
      m_resendSpent = false;
  }
  return true;
}

bool CMXKSerialCommunication::SendLine(const std::string& line) {
  qvn::platform::MutexLock lock(m_sendLock);
  return SendLineLocked(line);
}

bool CMXKSerialCommunication::SendLineLocked(const std::string& line) { return WriteLocked(line); }

bool CMXKSerialCommunication::LoadRunningLocked() const {
  const int pending = m_pendingCommand.load();
  const int state = m_linkState.load();
  return pending == kMXKDataLoad || pending == kMXKAppLoad || state == kMXKLinkDataLoad ||
         state == kMXKLinkEndSent;
}

bool CMXKSerialCommunication::IdleLocked() const {
  return m_pendingCommand.load() == kMXKNone && m_linkState.load() == kMXKLinkIdle;
}

// The analysis cannot follow a lock taken in a loop and kept on one way out;
// the callers are checked against the declaration.
bool CMXKSerialCommunication::LockWhenIdle() QVN_NO_THREAD_SAFETY_ANALYSIS {
  const uint64_t deadline = qvn::platform::MonotonicMs() + kIdleWaitMs;
  for (;;) {
    if (m_stopping) return false;
    m_sendLock.Lock();
    if (IdleLocked()) return true;
    m_sendLock.Unlock();
    if (qvn::platform::MonotonicMs() >= deadline) return false;
    m_stopEvent.Wait(kIdlePollMs);
  }
}

void CMXKSerialCommunication::QueueRecordsLocked(const CIntelHex& records) {
  records.GetLines(m_outgoingRecords);
  m_totalRecords = static_cast<uint32_t>(m_outgoingRecords.size());
  m_lastLine.clear();
  m_nakCount = 0;
  m_loadAborted = false;
}

void CMXKSerialCommunication::TransferStartedLocked() {
  m_transferConnection = m_connection.load();
  // The transfer shows whether the handset is there.
  if (!m_knownDeviceId.empty()) m_oddRun = false;
}

void CMXKSerialCommunication::ClearIncomingLocked() {
  m_incomingRecords.Clear();
  m_incomingBytes = 0;
  m_dumpNakCount = 0;
}

size_t CMXKSerialCommunication::GetIncomingRecordBytes() {
  qvn::platform::MutexLock lock(m_sendLock);
  return m_incomingRecords.GetStoredTextSize();
}

bool CMXKSerialCommunication::RequestDataDump() {
  const uint32_t swaps = m_handsetSwaps.load();
  {
    qvn::platform::MutexLock check(m_sendLock);
    if (LoadRunningLocked()) return false;
  }
  if (!LockWhenIdle()) return false;
  const bool started = m_handsetSwaps.load() == swaps && SendCommandLocked(kMXKDataDump);
  if (started) {
    ClearIncomingLocked();
    TransferStartedLocked();
  }
  m_sendLock.Unlock();
  return started;
}

bool CMXKSerialCommunication::StartDataLoad(const CIntelHex& records) {
  const uint32_t swaps = m_handsetSwaps.load();
  if (!m_handsetKnown) return false;
  {
    qvn::platform::MutexLock check(m_sendLock);
    if (LoadRunningLocked()) return false;
  }
  if (!LockWhenIdle()) return false;
  bool started = false;
  // The wait may have ended because the handset was declared lost, or
  // another one was found in its place.
  if (m_handsetKnown && m_handsetSwaps.load() == swaps) {
    m_linkState = kMXKLinkDataLoad;
    started = SendCommandLocked(kMXKDataLoad);
    if (started) {
      QueueRecordsLocked(records);
      TransferStartedLocked();
    } else
      m_linkState = kMXKLinkIdle;  // nothing went out: the link is as idle as it was
  }
  m_sendLock.Unlock();
  return started;
}

bool CMXKSerialCommunication::StartAppLoad(const CIntelHex& records) {
  const uint32_t swaps = m_handsetSwaps.load();
  {
    qvn::platform::MutexLock check(m_sendLock);
    if (LoadRunningLocked()) return false;
  }
  if (!LockWhenIdle()) return false;
  const bool started = m_handsetSwaps.load() == swaps && SendCommandLocked(kMXKAppLoad);
  if (started) {
    QueueRecordsLocked(records);
    TransferStartedLocked();
  }
  m_sendLock.Unlock();
  return started;
}

// --- port thread ---

void CMXKSerialCommunication::OnConnect() {
  m_connection.fetch_add(1);
  RequestId();
}

void CMXKSerialCommunication::OnConnectionLost() {
  LoadEnd dropped;
  {
    qvn::platform::MutexLock lock(m_sendLock);
    // Lost before the link is freed, in one step under the lock: a request
    // waiting for the link finds it free only with the handset gone, and
    // writes nothing to it.
    m_handsetKnown = false;
    // Nothing asked of the handset can be answered any more: a question, a
    // dump or a load. Left pending, it would keep the keep-alive from asking
    // again, so a handset put back would wait for the keep-alive's own
    // silence rule; a load's request is answered as failed now, and once.
    dropped = DropPendingLocked();
    m_linkState = kMXKLinkIdle;
  }
  if (m_lossReportSeam) m_lossReportSeam();
  // The request ends before the handset is logged out.
  ReportLoadEnd(dropped);
  ReportConnectionLost();
}

void CMXKSerialCommunication::DropOpenQuestionLocked() {
  // An identification or version question that can no longer be answered
  // (the port closed under it). Left pending, it would keep the keep-alive
  // from asking again, so a returning handset would wait for the keep-alive's
  // silence rule and a vanished one would not be reported until then.
  int pending = m_pendingCommand.load();
  if (pending != kMXKId && pending != kMXKAppVersion) return;
  if (!m_pendingCommand.compare_exchange_strong(pending, kMXKNone)) return;
  int asked = kMXKLinkIdRequested;
  m_linkState.compare_exchange_strong(asked, kMXKLinkIdle);
}

void CMXKSerialCommunication::OnReceivedData(const uint8_t* data, unsigned count) {
  auto* message = new CReceivedDataThreadMsg;
  message->m_data.SetData(data, static_cast<int>(count));
  message->m_tick = qvn::platform::TickCount();
  message->m_connection = m_connection.load();
  m_receiveTick = message->m_tick;
  PostThreadMsg(message, false, kMessagePriority);
}

void CMXKSerialCommunication::OnTransmitComplete() {}

// The start of a line waiting for its end still keeps the keep-alive's
// silence watch quiet.
void CMXKSerialCommunication::OnReceiveHeld() { m_receiveTick = qvn::platform::TickCount(); }

void CMXKSerialCommunication::ReportConnectionLost() {
  {
    qvn::platform::MutexLock lock(m_sendLock);
    ForgetIdentitiesLocked();
  }
  m_handsetKnown = false;
  if (m_listener) m_listener->RemoveAllDevices();
}

void CMXKSerialCommunication::ForgetIdentitiesLocked() {
  m_knownDeviceId.clear();
  m_candidateDeviceId.clear();
  m_candidateAsked = false;
  m_oddRun = false;
  m_askAgainLogged.clear();
  m_resendSpent = false;
}

void CMXKSerialCommunication::ReportHandsetUnanswered() {
  // The line still answers, so neither silence rule will ever see this
  // handset gone. Whoever answers next still has to confirm its id: the run
  // of odd answers and the candidate stay.
  if (m_listener) m_listener->RemoveAllDevices();
}

void CMXKSerialCommunication::ReportLoadEnd(LoadEnd end) {
  if (!m_listener) return;
  if (end == LoadEnd::kDumpFailed) m_listener->OnParametersFailed();
  if (end == LoadEnd::kParametersFailed) m_listener->OnParametersSetFailed();
  if (end == LoadEnd::kFirmwareFailed) m_listener->OnFirmwareUpdateFailed();
}

CMXKSerialCommunication::LoadEnd CMXKSerialCommunication::DropPendingLocked() {
  const int pending = m_pendingCommand.exchange(kMXKNone);
  if (pending == kMXKDataDump) {
    // A dump cut short: its records so far will never be completed.
    ClearIncomingLocked();
    return LoadEnd::kDumpFailed;
  }
  if (pending != kMXKDataLoad && pending != kMXKAppLoad) return LoadEnd::kNone;
  m_outgoingRecords.clear();
  m_lastLine.clear();
  m_loadAborted = false;
  return pending == kMXKDataLoad ? LoadEnd::kParametersFailed : LoadEnd::kFirmwareFailed;
}

// --- engine thread ---

void CMXKSerialCommunication::OnThreadMessage(vlCommonClasses::CZKTThreadMessage* message) {
  if (auto* received = dynamic_cast<CReceivedDataThreadMsg*>(message)) {
    OnReceivedBytes(*received);
    return;
  }
  if (dynamic_cast<CKeepAliveThreadMsg*>(message)) {
    OnKeepAlive();
    return;
  }
  CZKTTimerThread::OnThreadMessage(message);
}

void CMXKSerialCommunication::OnKeepAlive() {
  bool silent = false;
  bool idRefused = false;
  LoadEnd dropped = LoadEnd::kNone;
  {
    qvn::platform::MutexLock lock(m_sendLock);
    // The tick first: bytes arriving in between only make it younger than now.
    const uint32_t lastReceive = m_receiveTick.load();
    const uint32_t now = qvn::platform::TickCount();
    if (now - lastReceive >= kLinkResetSilenceMs) {
      m_receiveTick = now;
      silent = true;
      // Lost before the link is freed, as on the port's silence.
      m_handsetKnown = false;
      dropped = DropPendingLocked();
      m_linkState = kMXKLinkIdle;
    }
    if (!m_port.IsOpen()) DropOpenQuestionLocked();
    // An identity to be confirmed is asked for again even though the link is
    // held from requests meanwhile; this question is the only one it gets
    // until the next tick, and only its answer can confirm it.
    if (m_pendingCommand.load() == kMXKNone &&
        (m_linkState.load() == kMXKLinkIdle || !m_candidateDeviceId.empty())) {
      m_linkState = kMXKLinkIdRequested;
      if (SendCommandLocked(kMXKId)) {
        if (!m_candidateDeviceId.empty()) m_candidateAsked = true;
      } else {
        if (m_port.IsOpen() && m_port.IsWritePending()) {
          // Refused only because an earlier write is still draining: the
          // handset is not gone; ask again on the next tick.
          if (m_candidateDeviceId.empty()) m_linkState = kMXKLinkIdle;
        } else {
          idRefused = true;
        }
      }
    }
  }
  // A load's request ends before the handset is logged out, as on the
  // port's silence.
  ReportLoadEnd(dropped);
  if (silent) ReportConnectionLost();
  if (idRefused) ReportConnectionLost();
  StartTimer(new CKeepAliveThreadMsg, kKeepAliveMs, kMessagePriority);
}

void CMXKSerialCommunication::OnReceivedBytes(const CReceivedDataThreadMsg& received) {
  if (!m_lineBuffer.IsEmpty() &&
      (received.m_connection != m_bufferConnection ||
       received.m_tick - m_bufferTick >= CComPortHandler::kHandsetLostSilenceMs)) {
    // The start of a line that was never finished, before the port was
    // reopened or the line fell silent: joined to new bytes it would corrupt
    // the next answer (an identification would carry a garbled device id).
    const int length = m_lineBuffer.GetLength();
    const std::string dropped = m_lineBuffer.GetString(length);
    QVN_LOGTS(kLogError, 0, "Unkown data received: %d %s", length,
              PrintableText(dropped).c_str());
  }
  m_bufferTick = received.m_tick;
  m_bufferConnection = received.m_connection;
  m_lineBuffer.Append(received.m_data.GetData(), received.m_data.GetLength());
  for (;;) {
    const int cr = m_lineBuffer.Find('\r');
    if (cr < 0) {
      if (m_lineBuffer.GetLength() > kLineBufferLimit) {
        const int length = m_lineBuffer.GetLength();
        const std::string dropped = m_lineBuffer.GetString(length);
        QVN_LOGTS(kLogError, 0, "Unkown data received: %d %s", length,
                  PrintableText(dropped).c_str());
      }
      return;
    }
    std::string line = Trim(m_lineBuffer.GetString(cr + 1), "\r");
    const size_t mark = line.find_first_of("@:");
    if (mark != std::string::npos && mark > 0) line.erase(0, mark);
    if (!HandleLine(line, cr)) return;
  }
}

bool CMXKSerialCommunication::HandleLine(const std::string& line, int crPosition) {
  if (line == "@OK") return HandleOk();
  if (line == "@NAK") {
    HandleNak();
    return true;
  }
  if (StartsWith(line, "@Error")) {
    HandleError(line);
  } else if (StartsWith(line, "@App Version")) {
    HandleAppVersion(line);
  } else if (StartsWith(line, "@KWEL")) {
    HandleIdentification(line);
  } else if (StartsWith(line, "@")) {
    // Answers this program does not use; one that comes while "$ID" waits
    // is its answer all the same.
    HandleUnreadableAnswer();
  } else if (StartsWith(line, ":")) {
    HandleRecord(line);
  } else {
    QVN_LOGTS(kLogError, 0, "Unkown data received: %d %s", crPosition,
              PrintableText(line).c_str());
  }
  return true;
}

void CMXKSerialCommunication::HandleNak() {
  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "NAK received");
  LoadEnd dropped = LoadEnd::kNone;
  {
    qvn::platform::MutexLock lock(m_sendLock);
    if (m_lastLine.empty() || ++m_nakCount <= kNakLimit) {
      SendLineLocked(m_lastLine);
      return;
    }
    // A handset that refuses the same line over and over would keep the load
    // running for good: it is given up and reported failed.
    QVN_LOGTS(kLogError, 0, "Giving up the load after %d NAKs for one record", kNakLimit);
    dropped = DropPendingLocked();
    m_outgoingRecords.clear();
    m_lastLine.clear();
    m_nakCount = 0;
    m_loadAborted = false;
    m_linkState = kMXKLinkIdle;
  }
  ReportLoadEnd(dropped);
}

bool CMXKSerialCommunication::HandleOk() {
  m_sendLock.Lock();
  m_lastLine.clear();
  m_nakCount = 0;
  if (!m_outgoingRecords.empty()) {
    bool progress = false;
    int percent = 0;
    if (m_pendingCommand.load() == kMXKAppLoad && m_totalRecords > 0) {
      const uint64_t left = m_outgoingRecords.size();
      percent = static_cast<int>((m_totalRecords - left) * 100 / m_totalRecords);
      progress = true;
    }
    m_lastLine = m_outgoingRecords.front();
    m_outgoingRecords.pop_front();
    SendLineLocked(m_lastLine);
    if (m_lastLine == kEndRecord) m_linkState = kMXKLinkEndSent;
    m_sendLock.Unlock();
    if (progress && m_listener) m_listener->OnFirmwareProgress(percent);
    return true;
  }

  const int pending = m_pendingCommand.load();
  if (pending == kMXKDataLoad || pending == kMXKAppLoad) {
    m_pendingCommand = kMXKNone;
    int endSent = kMXKLinkEndSent;
    m_linkState.compare_exchange_strong(endSent, kMXKLinkIdle);
    const bool aborted = m_loadAborted;
    m_loadAborted = false;
    m_sendLock.Unlock();
    if (!m_listener) return true;
    if (pending == kMXKDataLoad) {
      if (aborted)
        m_listener->OnParametersSetFailed();
      else
        m_listener->OnParametersSet();
    } else if (aborted) {
      m_listener->OnFirmwareUpdateFailed();
    } else {
      m_listener->OnFirmwareUpdate();
      RequestAppVersion();
    }
    return true;
  }
  if (pending == kMXKNone) {
    QVN_LOGTS(kLogError, 0, "Received @OK for unknown command (%d)", pending);
    m_sendLock.Unlock();
    return false;
  }
  QuestionEnd end;
  const bool resent = ResendOnceLocked(pending, false, &end);
  m_sendLock.Unlock();
  ReportQuestionEnd(end);
  return !resent;
}

void CMXKSerialCommunication::HandleError(const std::string& line) {
  const std::vector<std::string> pieces = NonEmptyPieces(line, ":");
  const std::string code = pieces.size() >= 2 ? pieces[1] : std::string();
  QVN_LOG(kLogError, 0, "Error received: %s", PrintableText(code).c_str());
  if (code == "e") {
    SendCommand(kMXKIOK);
  } else if (code == "F" || code == "E") {
    qvn::platform::MutexLock lock(m_sendLock);
    m_outgoingRecords.clear();
    const int pending = m_pendingCommand.load();
    if (pending == kMXKDataLoad || pending == kMXKAppLoad) m_loadAborted = true;
    SendLineLocked(kEndRecord);
    m_linkState = kMXKLinkEndSent;
  }
}

void CMXKSerialCommunication::HandleAppVersion(const std::string& line) {
  const std::optional<std::string> reply = ParseAppVersionReply(line);
  if (!reply) return;  // no version in it
  const std::string& version = *reply;
  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "App Version: %s", version.c_str());
  LoadEnd dropped;
  {
    qvn::platform::MutexLock lock(m_sendLock);
    dropped = DropPendingLocked();
  }
  ReportLoadEnd(dropped);
  if (m_listener) m_listener->OnAppVersion(version);
}

void CMXKSerialCommunication::HandleIdentification(const std::string& line) {
  const std::optional<MXKIdentification> identity = ParseIdentificationReply(line);
  if (!identity) {
    HandleUnreadableAnswer();
    return;
  }
  const std::string& deviceId = identity->deviceId;
  LoadEnd dropped = LoadEnd::kNone;
  std::string before;
  bool logOdd = false;
  bool replaced = false;
  bool unanswered = false;
  bool report = true;  // the id is the handset's in the link now
  {
    // Pending command and link state change together: a request waiting for
    // an idle link may start the moment both are clear, and its state must
    // not be overwritten afterwards.
    qvn::platform::MutexLock lock(m_sendLock);
    before = m_knownDeviceId;
    const bool itself = !before.empty() && deviceId == before;
    const int pending = m_pendingCommand.load();
    if (itself && (pending == kMXKDataDump || LoadRunningLocked()) &&
        m_bufferConnection == m_transferConnection) {
      // The handset in the link names itself unasked while it sends or takes
      // records: what it is doing goes on, and no question was open. On a
      // port opened again since, it answers the question of the opening,
      // and the transfer was cut.
      m_candidateDeviceId.clear();
      m_candidateAsked = false;
      m_oddRun = false;
      report = false;
    } else {
      dropped = DropPendingLocked();
      m_resendSpent = false;
      if (itself || (before.empty() && !m_oddRun)) {
        // The handset known keeps the identity it was first known by, as the
        // device handler keeps it. A handset swapped in a cradle whose cable
        // stays in (no silence, no reopened port) and one swapped at once
        // behind a reopened port both show here, as another device id.
        m_knownDeviceId = deviceId;
        m_candidateDeviceId.clear();
        m_candidateAsked = false;
        m_oddRun = false;
        m_linkState = kMXKLinkIdle;
        m_handsetKnown = true;
      } else if (deviceId == m_candidateDeviceId && m_candidateAsked) {
        // Said again in answer to a question of its own. Not idle yet: a
        // request waiting for the handset before must not reach this one
        // while it is being reported gone.
        replaced = true;
        m_candidateDeviceId.clear();
        m_candidateAsked = false;
        m_oddRun = false;
        m_askAgainLogged.clear();
        m_linkState = kMXKLinkIdRequested;
      } else {
        // Another id, or the candidate said again before it was asked for
        // (a burst of noise cannot confirm itself). The link is held from
        // requests until an answer tells; the keep-alive asks.
        if (deviceId != m_candidateDeviceId) {
          m_candidateDeviceId = deviceId;
          m_candidateAsked = false;
          if (m_askAgainLogged.size() < kAskAgainLogLimit &&
              std::find(m_askAgainLogged.begin(), m_askAgainLogged.end(), deviceId) ==
                  m_askAgainLogged.end()) {
            m_askAgainLogged.push_back(deviceId);
            logOdd = true;
          }
        }
        m_linkState = kMXKLinkIdRequested;
        unanswered = NoteOddAnswerLocked();
        report = false;
      }
    }
  }
  ReportLoadEnd(dropped);
  if (logOdd) {
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Handset %s identified as %s: asking again",
              PrintableText(before).c_str(), PrintableText(deviceId).c_str());
  }
  if (unanswered) ReportHandsetUnanswered();
  if (!report) return;
  if (replaced) {
    if (!before.empty()) {
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Handset %s replaced by %s",
                PrintableText(before).c_str(), PrintableText(deviceId).c_str());
    }
    ReportHandsetReplaced(deviceId, !before.empty());
  }
  if (m_listener) m_listener->OnDeviceAdded(deviceId, identity->bootVersion);
}

void CMXKSerialCommunication::HandleUnreadableAnswer() {
  bool unanswered = false;
  {
    qvn::platform::MutexLock lock(m_sendLock);
    unanswered = EndIdQuestionLocked();
  }
  if (unanswered) ReportHandsetUnanswered();
}

bool CMXKSerialCommunication::EndIdQuestionLocked() {
  int asked = kMXKId;
  if (!m_pendingCommand.compare_exchange_strong(asked, kMXKNone)) return false;
  // Left pending, the question would keep the keep-alive from asking again,
  // and the line would fall silent under a handset that answers.
  m_candidateAsked = false;
  if (m_candidateDeviceId.empty()) {
    int requested = kMXKLinkIdRequested;
    m_linkState.compare_exchange_strong(requested, kMXKLinkIdle);
  }
  return NoteOddAnswerLocked();
}

bool CMXKSerialCommunication::ResendOnceLocked(int pending, bool afterRecords, QuestionEnd* end) {
  // A load goes on through its own ends (its records, its "@NAK"s, silence).
  const bool paced = pending != kMXKDataLoad && pending != kMXKAppLoad;
  if (paced && m_resendSpent) {
    // A line that answers every question so would be asked again at once
    // for good, and the question would never end while the line answers:
    // from the second such answer on, it ends as an unanswered one does.
    if (pending == kMXKId)
      end->unanswered = EndIdQuestionLocked();
    else
      end->dropped = DropPendingLocked();
    return false;
  }
  if (afterRecords) {
    QVN_LOGTS(kLogDebug, kLogMaskGeneral,
              "Resending command (%d) after reading all incoming MXK records.", pending);
  } else {
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Resending command (%d) after finishing MXK download.",
              pending);
  }
  SendCommandLocked(pending);
  if (paced) m_resendSpent = true;
  return true;
}

void CMXKSerialCommunication::ReportQuestionEnd(const QuestionEnd& end) {
  ReportLoadEnd(end.dropped);
  if (end.unanswered) ReportHandsetUnanswered();
}

bool CMXKSerialCommunication::NoteOddAnswerLocked() {
  // Before any handset is known, the first id read is taken as it comes.
  if (m_knownDeviceId.empty() && !m_oddRun) return false;
  const uint32_t now = qvn::platform::TickCount();
  if (!m_oddRun) {
    m_oddRun = true;
    m_oddSince = now;
  }
  if (m_knownDeviceId.empty() || now - m_oddSince < CComPortHandler::kHandsetLostSilenceMs)
    return false;
  // Gone as on the port's silence; the run goes on without it.
  m_knownDeviceId.clear();
  m_handsetKnown = false;
  m_handsetSwaps.fetch_add(1);
  return true;
}

void CMXKSerialCommunication::ReportHandsetReplaced(const std::string& deviceId, bool wasKnown) {
  if (wasKnown) ReportConnectionLost();
  qvn::platform::MutexLock lock(m_sendLock);
  if (wasKnown) m_handsetSwaps.fetch_add(1);
  m_knownDeviceId = deviceId;
  int asked = kMXKLinkIdRequested;
  m_linkState.compare_exchange_strong(asked, kMXKLinkIdle);
  m_handsetKnown = true;
}

void CMXKSerialCommunication::HandleRecord(const std::string& line) {
  QuestionEnd end;
  bool dumped = false;
  CIntelHex dump;
  dump.SetPlaceAtAddress(true);
  {
    qvn::platform::MutexLock lock(m_sendLock);
    m_incomingBytes += line.size();
    if (m_incomingBytes > kIncomingRecordsLimit) {
      // Records that never reach an end record must not pile up for good.
      QVN_LOGTS(kLogError, 0, "Discarding %u bytes of MXK records without end record",
                static_cast<unsigned>(m_incomingBytes - line.size()));
      ClearIncomingLocked();
      m_incomingBytes = line.size();
    }
    const bool parsed = m_incomingRecords.Parse(line);
    const int pending = m_pendingCommand.load();
    if (pending == kMXKDataDump && !parsed && ++m_dumpNakCount > kNakLimit) {
      // A handset that sends a bad record after every "$INAK" keeps the line
      // busy, so the silence rule never ends the dump, and the read would run
      // for good: it is given up and reported failed.
      QVN_LOGTS(kLogError, 0, "Giving up the dump after %d refused records in a row", kNakLimit);
      end.dropped = DropPendingLocked();
    } else {
      if (parsed) m_dumpNakCount = 0;
      SendCommandLocked(parsed ? kMXKIOK : kMXKINAK);
      if (m_incomingRecords.IsEndOfFile()) {
        if (pending == kMXKDataDump) {
          m_pendingCommand = kMXKNone;
          std::swap(dump, m_incomingRecords);
          m_incomingBytes = 0;
          dumped = true;
        } else {
          ClearIncomingLocked();
          if (pending != kMXKNone) ResendOnceLocked(pending, true, &end);
        }
      }
    }
  }
  ReportQuestionEnd(end);
  if (dumped && m_listener) m_listener->OnParameters(dump);
}

}  // namespace handset
