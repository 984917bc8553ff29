#include "handset_handler/MXKSerialCommunication.h"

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
  Reports reports;
  {
    // Whatever was asked is cut with the port; whoever answers on the port
    // reopened confirms its id first. The device handler has logged the
    // handset out already.
    qvn::platform::MutexLock lock(m_sendLock);
    ApplyLocked(m_question.Lost(), qvn::platform::TickCount(), reports);
    m_identity.Forget();
  }
  Report(reports);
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
  if (code <= kLastPendingCommand && m_question.Pending() == kMXKNone) {
    m_question.Asked(code, qvn::platform::TickCount(), m_connection.load());
    if (code == kMXKId) m_identity.IdAsked();
  }
  return true;
}

bool CMXKSerialCommunication::SendLine(const std::string& line) {
  qvn::platform::MutexLock lock(m_sendLock);
  return WriteLocked(line);
}

bool CMXKSerialCommunication::RequestAppVersion() {
  qvn::platform::MutexLock lock(m_sendLock);
  // Asked once at a time: a question already asked ends first (the device
  // handler asks again with the next identification while it has no
  // version).
  if (m_question.Pending() == kMXKAppVersion) return true;
  if (m_question.Pending() != kMXKNone) return false;
  return SendCommandLocked(kMXKAppVersion);
}

int CMXKSerialCommunication::GetPendingCommand() const {
  qvn::platform::MutexLock lock(m_sendLock);
  return m_question.Pending();
}

int CMXKSerialCommunication::GetLinkState() const {
  qvn::platform::MutexLock lock(m_sendLock);
  if (m_question.LoadPending())
    return m_question.GetStage() == HandsetQuestion::Stage::kEndRecord ? kMXKLinkEndSent
                                                                       : kMXKLinkDataLoad;
  if (m_question.Pending() == kMXKId || !m_identity.Candidate().empty()) return kMXKLinkIdRequested;
  return kMXKLinkIdle;
}

bool CMXKSerialCommunication::ReadyLocked(uint32_t now) const {
  return m_question.Pending() == kMXKNone && m_identity.Candidate().empty() &&
         m_identity.Fresh(now);
}

bool CMXKSerialCommunication::AskIdLocked() {
  return m_question.Pending() == kMXKNone && SendCommandLocked(kMXKId);
}

bool CMXKSerialCommunication::RequestGeneration(uint32_t* generation) {
  qvn::platform::MutexLock lock(m_sendLock);
  if (!m_identity.HasHandset() || m_question.TransferPending()) return false;
  *generation = m_identity.Generation();
  return true;
}

// The analysis cannot follow a lock taken in a loop and kept on one way out;
// the callers are checked against the declaration.
bool CMXKSerialCommunication::LockWhenReady(uint32_t generation) QVN_NO_THREAD_SAFETY_ANALYSIS {
  const uint64_t deadline = qvn::platform::MonotonicMs() + kIdleWaitMs;
  for (;;) {
    if (m_stopping) return false;
    m_sendLock.Lock();
    const uint32_t now = qvn::platform::TickCount();
    // Lost or replaced meanwhile: the request was meant for the one before.
    if (m_identity.Generation() != generation || !m_identity.HasHandset()) {
      m_sendLock.Unlock();
      return false;
    }
    if (ReadyLocked(now)) return true;
    // Back-to-back requests leave the keep-alive no turn, and a handset
    // swapped meanwhile would take them: one that has not named itself for
    // a keep-alive period is asked first, at most once a deadline.
    if (m_question.Pending() == kMXKNone && m_identity.Candidate().empty() &&
        m_question.MayAskId(now))
      AskIdLocked();
    m_sendLock.Unlock();
    if (qvn::platform::MonotonicMs() >= deadline) return false;
    m_stopEvent.Wait(kIdlePollMs);
  }
}

void CMXKSerialCommunication::QueueRecordsLocked(const CIntelHex& records) {
  records.GetLines(m_outgoingRecords);
  m_totalRecords = static_cast<uint32_t>(m_outgoingRecords.size());
  m_lastLine.clear();
}

void CMXKSerialCommunication::ClearIncomingLocked() {
  m_incomingRecords.Clear();
  m_incomingBytes = 0;
}

void CMXKSerialCommunication::ClearOutgoingLocked() {
  m_outgoingRecords.clear();
  m_lastLine.clear();
}

size_t CMXKSerialCommunication::GetIncomingRecordBytes() {
  qvn::platform::MutexLock lock(m_sendLock);
  return m_incomingRecords.GetStoredTextSize();
}

bool CMXKSerialCommunication::StartTransfer(int command, const CIntelHex* records) {
  uint32_t generation = 0;
  if (!RequestGeneration(&generation) || !LockWhenReady(generation)) return false;
  const bool started = SendCommandLocked(command);
  if (started) {
    if (records)
      QueueRecordsLocked(*records);
    else
      ClearIncomingLocked();
    m_identity.TransferStarted(qvn::platform::TickCount());
  }
  m_sendLock.Unlock();
  return started;
}

bool CMXKSerialCommunication::RequestDataDump() { return StartTransfer(kMXKDataDump, nullptr); }

bool CMXKSerialCommunication::StartDataLoad(const CIntelHex& records) {
  return StartTransfer(kMXKDataLoad, &records);
}

bool CMXKSerialCommunication::StartAppLoad(const CIntelHex& records) {
  return StartTransfer(kMXKAppLoad, &records);
}

// --- one step's writes and reports ---

namespace {

void Merge(HandsetIdentity::Effects& into, const HandsetIdentity::Effects& more) {
  if (more.gone) into.gone = more.gone;
  if (more.added) into.added = true;
  if (more.askingAgain) {
    into.askingAgain = true;
    into.before = more.before;
  }
}

}  // namespace

void CMXKSerialCommunication::ApplyLocked(const HandsetQuestion::Effects& effects, uint32_t now,
                                          Reports& reports) {
  using Line = HandsetQuestion::Line;
  QuestionReport report{effects, m_question.Pending(), m_question.GetStage(), -1};
  if (effects.recordAnswer != kMXKNone) SendCommandLocked(effects.recordAnswer);
  if (effects.command != kMXKNone) {
    if (effects.command == kMXKDataDump) ClearIncomingLocked();  // the dump starts again
    WriteLocked(std::string(kCommandTexts[effects.command - 1]) + '\r');
  }
  switch (effects.line) {
    case Line::kNone:
      break;
    case Line::kAgain:
      WriteLocked(m_lastLine);
      break;
    case Line::kNext:
      if (m_question.Pending() == kMXKAppLoad && m_totalRecords > 0) {
        // Computed before the record is taken off, so the first report is 0.
        const uint64_t left = m_outgoingRecords.size();
        report.progress = static_cast<int>((m_totalRecords - left) * 100 / m_totalRecords);
      }
      m_lastLine = m_outgoingRecords.front();
      m_outgoingRecords.pop_front();
      WriteLocked(m_lastLine);
      break;
    case Line::kEndRecord:
      m_outgoingRecords.clear();
      m_lastLine = kEndRecord;
      WriteLocked(m_lastLine);
      break;
  }
  if (effects.ended == kMXKId && !effects.answered) {
    if (effects.why == HandsetQuestion::Why::kWrongAnswer)
      Merge(reports.identity, m_identity.Unreadable(now));
    else
      m_identity.IdUnanswered();
  }
  if (effects.ended == kMXKDataDump) ClearIncomingLocked();
  if (HandsetQuestion::IsLoad(effects.ended)) ClearOutgoingLocked();
  reports.questions.push_back(report);
}

void CMXKSerialCommunication::LoseLocked(HandsetLoss why, uint32_t now, Reports& reports) {
  ApplyLocked(m_question.Lost(), now, reports);
  reports.before = m_identity.Id();
  Merge(reports.identity, m_identity.Gone(why));
}

void CMXKSerialCommunication::Report(const Reports& reports) {
  using Why = HandsetQuestion::Why;
  for (const QuestionReport& report : reports.questions) {
    const HandsetQuestion::Effects& q = report.effects;
    const int asked = q.ended != kMXKNone ? q.ended : report.pending;
    // What was asked, as the log names it.
    const auto subject = [&] {
      return report.stage == HandsetQuestion::Stage::kCommand || !HandsetQuestion::IsTransfer(asked)
                 ? CommandName(asked)
                 : "a record of " + CommandName(asked);
    };
    switch (q.why) {
      case Why::kResentAfterOk:
        QVN_LOGTS(kLogDebug, kLogMaskGeneral,
                  "Resending command (%d) after finishing MXK download.", asked);
        break;
      case Why::kResentAfterRecords:
        QVN_LOGTS(kLogDebug, kLogMaskGeneral,
                  "Resending command (%d) after reading all incoming MXK records.", asked);
        break;
      case Why::kAskedAgain:
        QVN_LOGTS(kLogDebug, kLogMaskGeneral, "No answer to %s in time: asked again",
                  subject().c_str());
        break;
      case Why::kOkUnknown:
        QVN_LOGTS(kLogError, 0, "Received @OK for unknown command (%d)", kMXKNone);
        break;
      case Why::kRefusedTooOften:
        if (asked == kMXKDataDump)
          QVN_LOGTS(kLogError, 0, "Giving up the dump after %d refused records in a row",
                    kNakLimit);
        else
          QVN_LOGTS(kLogError, 0, "Giving up the load after %d NAKs for one record", kNakLimit);
        break;
      case Why::kNoAnswer:
        // "$ID" is asked again by the keep-alive; a version question is asked
        // again by the device handler; a transfer fails its request.
        if (HandsetQuestion::IsTransfer(asked))
          QVN_LOGTS(kLogError, 0, "No answer to %s after its re-asks: given up", subject().c_str());
        else if (asked != kMXKId)
          QVN_LOGTS(kLogDebug, kLogMaskGeneral, "No answer to %s after its re-asks: given up",
                    subject().c_str());
        break;
      default:
        break;
    }
    if (report.progress >= 0 && m_listener) m_listener->OnFirmwareProgress(report.progress);
    if (q.ended == kMXKNone || !m_listener) continue;
    switch (q.ended) {
      case kMXKDataDump:
        if (!q.answered) m_listener->OnParametersFailed();  // an answered one reports its image
        break;
      case kMXKDataLoad:
        if (q.answered)
          m_listener->OnParametersSet();
        else
          m_listener->OnParametersSetFailed();
        break;
      case kMXKAppLoad:
        if (q.answered) {
          m_listener->OnFirmwareUpdate();
          RequestAppVersion();  // so that the new version is reported
        } else {
          m_listener->OnFirmwareUpdateFailed();
        }
        break;
      case kMXKAppVersion:
        if (!q.answered) m_listener->OnAppVersionFailed();
        break;
      default:
        break;
    }
  }
  const HandsetIdentity::Effects& who = reports.identity;
  if (who.askingAgain) {
    if (who.before.empty()) {
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Handset identified as %s: asking again",
                PrintableText(reports.deviceId).c_str());
    } else {
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Handset %s identified as %s: asking again",
                PrintableText(who.before).c_str(), PrintableText(reports.deviceId).c_str());
    }
  }
  if (who.gone) {
    if (*who.gone == HandsetLoss::kReplaced) {
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Handset %s replaced by %s",
                PrintableText(reports.before).c_str(), PrintableText(reports.deviceId).c_str());
    }
    if (m_listener) m_listener->RemoveAllDevices(*who.gone);
  }
  if (who.added && reports.reportAdded && m_listener)
    m_listener->OnDeviceAdded(reports.deviceId, reports.bootVersion);
}

// --- port thread ---

void CMXKSerialCommunication::OnConnect() {
  m_connection.fetch_add(1);
  Reports reports;
  {
    qvn::platform::MutexLock lock(m_sendLock);
    // A question asked on the opening before cannot be answered on this one;
    // a transfer ends with the identification of this opening, or its
    // deadline.
    ApplyLocked(m_question.Connected(), qvn::platform::TickCount(), reports);
    SendCommandLocked(kMXKId);
  }
  Report(reports);
}

void CMXKSerialCommunication::OnConnectionLost() {
  Reports reports;
  {
    // Lost and the link freed in one step under the lock: a request waiting
    // for the link finds the handset gone, and writes nothing to it. Whatever
    // was asked (a question, a dump, a load) can no longer be answered; its
    // request is answered as failed now, and once.
    qvn::platform::MutexLock lock(m_sendLock);
    LoseLocked(HandsetLoss::kSilent, qvn::platform::TickCount(), reports);
  }
  if (m_lossReportSeam) m_lossReportSeam();
  // The request ends before the handset is logged out.
  Report(reports);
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
  Reports reports;
  {
    qvn::platform::MutexLock lock(m_sendLock);
    // The tick first: bytes arriving in between only make it younger than now.
    const uint32_t lastReceive = m_receiveTick.load();
    const uint32_t now = qvn::platform::TickCount();
    if (now - lastReceive >= kLinkResetSilenceMs) {
      m_receiveTick = now;
      LoseLocked(m_port.IsOpen() ? HandsetLoss::kSilent : HandsetLoss::kPortLost, now, reports);
    }
    // A question past its deadline is asked again, or ends.
    ApplyLocked(m_question.Tick(now, m_connection.load()), now, reports);
    // An id waiting to be confirmed is asked for too, though requests are
    // held from the link meanwhile: only the answer to a question of its own
    // can confirm it, and this is the only one it gets until the next tick.
    if (m_question.Pending() == kMXKNone && !AskIdLocked()) {
      // Refused only because an earlier write is still draining: the handset
      // is not gone; it is asked again on the next tick.
      if (!m_port.IsOpen() || !m_port.IsWritePending()) LoseLocked(HandsetLoss::kPortLost, now, reports);
    }
  }
  Report(reports);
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
  Reports reports;
  {
    qvn::platform::MutexLock lock(m_sendLock);
    const uint32_t now = qvn::platform::TickCount();
    ApplyLocked(m_question.Nak(now), now, reports);
  }
  Report(reports);
}

bool CMXKSerialCommunication::HandleOk() {
  Reports reports;
  HandsetQuestion::Why why;
  {
    qvn::platform::MutexLock lock(m_sendLock);
    const uint32_t now = qvn::platform::TickCount();
    const size_t left = m_outgoingRecords.size();
    const bool nextIsEnd = left > 0 && m_outgoingRecords.front() == kEndRecord;
    const HandsetQuestion::Effects effects = m_question.Ok(left, nextIsEnd, now);
    why = effects.why;
    ApplyLocked(effects, now, reports);
  }
  Report(reports);
  // Asked again at once, or asked nothing: the lines behind this "@OK" wait
  // for the next received bytes.
  return why != HandsetQuestion::Why::kResentAfterOk && why != HandsetQuestion::Why::kOkUnknown;
}

void CMXKSerialCommunication::HandleError(const std::string& line) {
  const std::vector<std::string> pieces = NonEmptyPieces(line, ":");
  const std::string code = pieces.size() >= 2 ? pieces[1] : std::string();
  QVN_LOG(kLogError, 0, "Error received: %s", PrintableText(code).c_str());
  if (code == "e") {
    SendCommand(kMXKIOK);
  } else if (code == "F" || code == "E") {
    Reports reports;
    {
      qvn::platform::MutexLock lock(m_sendLock);
      const uint32_t now = qvn::platform::TickCount();
      ApplyLocked(m_question.Abort(now), now, reports);
    }
    Report(reports);
  }
}

void CMXKSerialCommunication::HandleAppVersion(const std::string& line) {
  const std::optional<std::string> reply = ParseAppVersionReply(line);
  if (!reply) return;  // no version in it
  const std::string& version = *reply;
  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "App Version: %s", version.c_str());
  Reports reports;
  {
    qvn::platform::MutexLock lock(m_sendLock);
    ApplyLocked(m_question.Version(), qvn::platform::TickCount(), reports);
  }
  Report(reports);
  if (m_listener) m_listener->OnAppVersion(version);
}

void CMXKSerialCommunication::HandleIdentification(const std::string& line) {
  const std::optional<MXKIdentification> identity = ParseIdentificationReply(line);
  if (!identity) {
    HandleUnreadableAnswer();
    return;
  }
  Reports reports;
  reports.deviceId = identity->deviceId;
  reports.bootVersion = identity->bootVersion;
  {
    // What is asked and who the handset is change in one step: a request
    // waiting for the link may start the moment both allow it.
    qvn::platform::MutexLock lock(m_sendLock);
    const uint32_t now = qvn::platform::TickCount();
    reports.before = m_identity.Id();
    const bool itself = m_identity.HasHandset() && identity->deviceId == reports.before;
    const int asked = m_question.Pending();
    const HandsetQuestion::Effects effects = m_question.Identification(itself, m_bufferConnection);
    // Named unasked while a transfer or version question goes on: nothing
    // to report, the handset is already known as itself.
    reports.reportAdded = !(asked != kMXKNone && asked != kMXKId && effects.ended == kMXKNone);
    ApplyLocked(effects, now, reports);
    Merge(reports.identity, m_identity.Identified(identity->deviceId, now));
  }
  Report(reports);
}

void CMXKSerialCommunication::HandleUnreadableAnswer() {
  Reports reports;
  {
    qvn::platform::MutexLock lock(m_sendLock);
    ApplyLocked(m_question.Unreadable(), qvn::platform::TickCount(), reports);
  }
  Report(reports);
}

void CMXKSerialCommunication::HandleRecord(const std::string& line) {
  Reports reports;
  bool dumped = false;
  CIntelHex dump;
  dump.SetPlaceAtAddress(true);
  {
    qvn::platform::MutexLock lock(m_sendLock);
    const uint32_t now = qvn::platform::TickCount();
    m_incomingBytes += line.size();
    if (m_incomingBytes > kIncomingRecordsLimit) {
      // Records that never reach an end record must not pile up for good.
      QVN_LOGTS(kLogError, 0, "Discarding %u bytes of MXK records without end record",
                static_cast<unsigned>(m_incomingBytes - line.size()));
      ClearIncomingLocked();
      m_incomingBytes = line.size();
    }
    const bool parsed = m_incomingRecords.Parse(line);
    const bool endOfFile = m_incomingRecords.IsEndOfFile();
    const HandsetQuestion::Effects effects = m_question.Record(parsed, endOfFile, now);
    if (effects.ended == kMXKDataDump && effects.answered) {
      std::swap(dump, m_incomingRecords);
      m_incomingBytes = 0;
      dumped = true;
    } else if (endOfFile) {
      ClearIncomingLocked();  // records that end no dump asked
    }
    ApplyLocked(effects, now, reports);
  }
  Report(reports);
  if (dumped && m_listener) m_listener->OnParameters(dump);
}

}  // namespace handset
