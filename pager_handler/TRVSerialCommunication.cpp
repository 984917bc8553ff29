#include "pager_handler/TRVSerialCommunication.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/Clock.h"
#include "common/Registry.h"
#include "loggfunc/loggfunc.h"
#include "loggfunc/tracker.h"
#include "device_shared/Strtoul32.h"
#include "pager_handler/TrvBlocks.h"
#include "platform/clock.h"

using vlCommonClasses::CCriticalSectionLock;
using vlCommonClasses::CDataBlock;
using vlCommonClasses::CZKTThreadMessage;

namespace {


const char* const kControlNames[32] = {
    "[NULL]", "[SOH]", "[STX]", "[ETX]", "[EOT]", "[ENQ]", "[ACK]", "[BEL]",
    "[BS]",   "[HT]",  "[LF]",  "[VT]",  "[FF]",  "[CR]",  "[SO]",  "[SI]",
    "[DLE]",  "[XON]", "[DC2]", "[XOFF]", "[DC4]", "[NAK]", "[SYN]", "[ETB]",
    "[CAN]",  "[EM]",  "[SUB]", "[ESC]", "[FS]",  "[GS]",  "[RS]",  "[US]"};

}  // namespace

// ---------------------------------------------------------------------------
// Thread messages

CTRVSerialCommunication::CReceivedDataThreadMsg::CReceivedDataThreadMsg(const uint8_t* data,
                                                                        unsigned count) {
  m_data.SetData(data, static_cast<int>(count));
}

// Blocks this engine handles, by message id. The work once connected adds its
// rows here.
const CTRVSerialCommunication::DispatchEntry CTRVSerialCommunication::kDispatchTable[] = {
    {CTrvSyncBlock::kId, &CTRVSerialCommunication::OnSyncBlock, nullptr},
    {CTrvBlock::kId, &CTRVSerialCommunication::OnTrvBlock, nullptr},
    {CTrvReqBlock::kId, &CTRVSerialCommunication::OnReqBlock, nullptr},
    {CTrvModuleReqBlock::kId, nullptr, "Module req block received!"},
    {CTrvDbBlock::kId, nullptr, "Db Block received!"},
    {CTrvDbAnswerBlock::kId, nullptr, "Db Answer Block received!"},
    {CTrvMailBlock::kId, &CTRVSerialCommunication::OnMailBlock, nullptr},
    {CTrvMailAnswerBlock::kId, nullptr, "CTrvMailAnswerBlock received!"},
    {CTrvAbsentQuestionBlock::kId, nullptr, "CTrvAbsentQuestionBlock received!"},
    {CTrvModuleBlock::kId, &CTRVSerialCommunication::OnModuleBlock, nullptr},
    {CTrvAbsentAnswerBlock::kId, &CTRVSerialCommunication::OnAbsentAnswerBlock, nullptr},
    {CTrvAbsentStatusBlock::kId, &CTRVSerialCommunication::OnAbsentStatusBlock, nullptr},
    {CTrvMobileMemoryBlock::kId, &CTRVSerialCommunication::OnMobileMemoryBlock, nullptr},
    {CTrvMemoryAnswerBlock::kId, &CTRVSerialCommunication::OnMemoryAnswerBlock, nullptr},
    {CTrvTestMenuBlock::kId, &CTRVSerialCommunication::OnTestMenuBlock, nullptr},
};

// ---------------------------------------------------------------------------
// Life

CTRVSerialCommunication::CTRVSerialCommunication(ICommunicationListener* listener,
                                                 std::unique_ptr<qvn::platform::SerialPort> port)
    : m_listener(listener), m_port(std::move(port)) {
  Reset();
}

CTRVSerialCommunication::~CTRVSerialCommunication() {
  Stop(true);
  // A port started by a settings change after the thread ended (or without
  // it) is stopped here, while every member it reports to still lives.
  qvn::platform::MutexLock life(m_portLifeMutex);
  m_portAllowed = false;
  StopPortLocked();
}

void CTRVSerialCommunication::Start() {
  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Started!");
  // The port settings missing at a first start are created here, on the
  // caller's thread, before the program watches its settings: created later
  // by the engine thread, they would reach the watch as a change nobody made.
  ReadCommSettings();
  ReadPagerSettings();
  ReadPassword();
  CThread::Start(false);
  StartTickTimer();
}

void CTRVSerialCommunication::Run() {
  {
    qvn::platform::MutexLock life(m_portLifeMutex);
    m_portAllowed = true;
  }
  Initialize();
  CZKTTimerThread::Run();
  {
    qvn::platform::MutexLock life(m_portLifeMutex);
    m_portAllowed = false;
  }
  Shutdown();
}

void CTRVSerialCommunication::Initialize() {
  const CommSettings settings = ReadCommSettings();
  qvn::platform::MutexLock life(m_portLifeMutex);
  m_heldSettings = settings;
  const ComPortSettings portSettings{settings.portNumber, settings.baudRate, settings.parity};
  if (!m_portAllowed) {
    // Not running (yet, or any more): the thread's own start reads them again.
    m_port.SetSettings(portSettings);
    return;
  }
  if (settings.portNumber > 0) {
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "Initializing communication");
    if (m_listener) m_listener->OnProgressInfo("STATUS_INFO_TRV_COM_PORT_INIT");
    m_lastReceiveTime.store(GetPlatformTick());
    m_connectionState.store(kConnPortOpen);
    {
      CCriticalSectionLock table(m_tableLock);
      SetOperationState(kOpIdle);
    }
    m_port.Start(portSettings, this);
  } else {
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "Comm port not specified (0)");
    m_connectionState.store(kConnNoPort);
    m_port.SetSettings(portSettings);
  }
}

void CTRVSerialCommunication::Shutdown() {
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "Shutdown communication");
  qvn::platform::MutexLock life(m_portLifeMutex);
  StopPortLocked();
}

void CTRVSerialCommunication::StopPortLocked() {
  // The port thread may be inside a listener call that sends (port lock) or
  // posts; nothing of the engine is held here, so it can finish and end.
  m_port.Stop();
  m_connectionState.store(kConnNoPort);
}

void CTRVSerialCommunication::Reset() {
  {
    CCriticalSectionLock table(m_tableLock);
    CCriticalSectionLock port(m_portLock);
    ClearUnacknowledged();
    m_modules.clear();
    m_readQueue.clear();
    m_announced.clear();
    m_parkedRead.reset();
    m_retryCounter = 0;
    m_timeoutCounter = 0;
    m_pagerWriteStep = kPagerWriteSendingBlocks;
    m_moduleWriteStep = kModuleWriteSequenceResultAsked;
    m_pagerBlockCounter = 0;
    m_pagerTotalLines = 1;
    m_moduleListAttempts = 0;
  }
  {
    qvn::platform::MutexLock lock(m_fixedDeviceMutex);
    m_positionDevice = PagerRecord();
    m_numberDevice = PagerRecord();
  }
  const uint32_t now = GetPlatformTick();
  m_lastReceiveTime.store(now);
  m_connectionState.store(kConnNoPort);
  m_searching.store(false);
  m_moduleListComplete.store(false);
  {
    CCriticalSectionLock table(m_tableLock);
    SetOperationState(kOpIdle);
  }
  m_subscriptionSent.store(false);
  m_rackPosition.store(0);
  m_positionDeviceKnown.store(false);
  m_numberDeviceKnown.store(false);
  m_passwordConfigured.store(false);
  m_lastRackScanTime.store(now - 15000);
  m_lastAbsentQuestionTime.store(now - 15000);
  m_lastNotMatchingReportTime.store(0);
  m_connectedTime.store(0);
}

void CTRVSerialCommunication::OnConfigUpdate() {
  QVN_LOG(kLogDebug, kLogMaskGeneral, "Config update!");
  const CommSettings settings = ReadCommSettings();
  bool portChanged;
  {
    qvn::platform::MutexLock life(m_portLifeMutex);
    portChanged = settings != m_heldSettings;
  }
  if (portChanged) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Changed comm settings.");
    if (m_listener) m_listener->RemoveAllDevices();
    // Stopped without any engine lock held: the port thread may be sending or
    // posting received bytes right now.
    Shutdown();
    Reset();
    Initialize();
  }
  if (portChanged || PagerSettingsChanged()) {
    if (PagerSettingsChanged()) QVN_LOG(kLogDebug, kLogMaskGeneral, "Changed pager settings.");
    {
      CCriticalSectionLock table(m_tableLock);
      ForgetDeferredWrite(true);
    }
    LogOutFixedDevices();
    ReadPagerSettings();
  }
  ReadPassword();
}

// ---------------------------------------------------------------------------
// Settings

namespace {
int ReadDword(const char* name, int defaultValue) {
  CRegistry reg(HKEY_LOCAL_MACHINE, kTrvSettingsKey);
  return reg.GetDword(name, defaultValue);
}
}  // namespace

CTRVSerialCommunication::CommSettings CTRVSerialCommunication::ReadCommSettings() {
  CommSettings s;
  s.portNumber = ReadDword("ComPort", 0);
  s.baudRate = ReadDword("BaudRate", 19200);
  s.parity = ReadDword("Parity", 0);
  return s;
}

std::string CTRVSerialCommunication::ReadCheckedText(const char* name) {
  CRegistry reg(HKEY_LOCAL_MACHINE, kTrvSettingsKey);
  std::string text = reg.GetString(name);
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      // The value reaches frames and log lines; a control byte would corrupt
      // both. Its content is not shown.
      QVN_LOGTS(kLogError, kLogMaskGeneral,
                "Setting \"%s\" contains the control byte 0x%02X; read as empty.", name, c);
      return std::string();
    }
  }
  return text;
}

uint32_t CTRVSerialCommunication::ReadRackPosition() {
  CRegistry reg(HKEY_LOCAL_MACHINE, kTrvSettingsKey);
  const std::string pos = reg.GetString("RackPosStr");
  uint32_t position = 0;
  // Only a wholly decimal text is a position; signs and blanks are not.
  if (!pos.empty() && pos.find_first_not_of("0123456789") == std::string::npos)
    position = Strtoul32(pos.c_str(), nullptr, 10);
  return position;
}

void CTRVSerialCommunication::ReadPagerSettings() {
  m_rackPosition.store(ReadRackPosition());
  std::string rack = ReadCheckedText("Rack");
  std::string number = ReadCheckedText("PagerNumber");
  qvn::platform::MutexLock lock(m_settingsMutex);
  m_rack = std::move(rack);
  m_pagerNumber = std::move(number);
}

void CTRVSerialCommunication::ReadPassword() {
  CRegistry reg(HKEY_LOCAL_MACHINE, kTrvSettingsKey);
  std::string password = reg.GetString("Task");
  m_passwordConfigured.store(!password.empty());
  qvn::platform::MutexLock lock(m_settingsMutex);
  m_password = std::move(password);
}

bool CTRVSerialCommunication::PagerSettingsChanged() {
  // The position is compared as the engine holds it, parsed from its text.
  // The number setting "RackPos" is not written by installers that set the
  // text only; compared with it, every settings change (even one of the
  // password) would log the pager at the position out and in again.
  const uint32_t rackPos = ReadRackPosition();
  const std::string rack = ReadCheckedText("Rack");
  const std::string number = ReadCheckedText("PagerNumber");
  qvn::platform::MutexLock lock(m_settingsMutex);
  return number != m_pagerNumber || rack != m_rack || rackPos != m_rackPosition.load();
}

void CTRVSerialCommunication::ClearPagerSettings() {
  CRegistry reg(HKEY_LOCAL_MACHINE, kTrvSettingsKey);
  reg.SetString("Rack", "");
  reg.SetString("RackPosStr", "");
  reg.SetString("PagerNumber", "");
}

std::string CTRVSerialCommunication::GetPagerNumber() const {
  qvn::platform::MutexLock lock(m_settingsMutex);
  return m_pagerNumber;
}

std::string CTRVSerialCommunication::GetRack() const {
  qvn::platform::MutexLock lock(m_settingsMutex);
  return m_rack;
}

void CTRVSerialCommunication::LogOutFixedDevices() {
  if (m_positionDeviceKnown.load()) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Logging out device at old fix position!");
    UpdateRackDevice("", PositionDevice().number, GetRack(),
                     static_cast<uint8_t>(m_rackPosition.load()));
  }
  if (m_numberDeviceKnown.load()) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Logging out device with old fix number!");
    const PagerRecord device = NumberDevice();
    UpdateRackDevice("", GetPagerNumber(), device.address, device.position);
  }
}

void CTRVSerialCommunication::NotifyAllDevicesRemoved() {
  if (m_listener) m_listener->RemoveAllDevices();
}

// ---------------------------------------------------------------------------
// Sending

bool CTRVSerialCommunication::SendBlock(const CTrvBaseBlock& block) {
  return SendBlockInternal(block, true);
}

bool CTRVSerialCommunication::SendAck(const CTrvBaseBlock& received) {
  return SendBlock(CTrvAckBlock(received.GetSequenceNumber()));
}

bool CTRVSerialCommunication::SendSync(uint32_t function) {
  return SendBlock(CTrvSyncBlock(function));
}

bool CTRVSerialCommunication::SendBlockInternal(const CTrvBaseBlock& block, bool remember) {
  CCriticalSectionLock lock(m_portLock);
  CCircularBuffer out(16);
  block.Encode(out);
  const int length = out.GetLength();
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "Outgoing data. Buffer length: %u",
            static_cast<unsigned>(length));
  if (LogIsEnabled(kLogMaskDetail))
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "Outgoing data: %s",
              DataToText(TrvRedactForLog(out)).c_str());
  const uint8_t* bytes = out.GetData();
  bool written = false;
  for (int attempt = 0; attempt < kWriteAttempts && !written; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kWritePauseMs));
    written = m_port.Write(bytes, static_cast<unsigned>(length));
  }
  if (written && remember && !block.IsAckForm() && !block.IsNakForm()) {
    if (m_unacknowledged.size() >= kMaxUnacknowledged) {
      QVN_LOGTS(kLogError, kLogMaskGeneral,
                "No acknowledgement for %u blocks; forgetting the oldest (message id 0x%x)",
                static_cast<unsigned>(m_unacknowledged.size()),
                m_unacknowledged.front().GetMessageId());
      m_unacknowledged.pop_front();
      m_nakCount = 0;
    }
    if (m_unacknowledged.empty()) m_nakCount = 0;
    m_unacknowledged.push_back(block);
  }
  return written;
}

bool CTRVSerialCommunication::HasUnacknowledged() {
  CCriticalSectionLock lock(m_portLock);
  return !m_unacknowledged.empty();
}

void CTRVSerialCommunication::ClearUnacknowledged() {
  CCriticalSectionLock lock(m_portLock);
  m_unacknowledged.clear();
  m_nakCount = 0;
}

void CTRVSerialCommunication::OnAckReceived(uint8_t sequence) {
  CCriticalSectionLock lock(m_portLock);
  // The central unit acknowledges in the order it received. An ACK lost on
  // the line would otherwise leave its block at the front for good: no
  // keep-alive is sent while a block awaits its ACK, and a NAK would resend
  // that stale block. An ACK naming a later block acknowledges the ones
  // before it too; one naming none of them takes the oldest.
  const auto named = std::find_if(m_unacknowledged.begin(), m_unacknowledged.end(),
                                  [sequence](const CTrvBaseBlock& b) {
                                    return b.GetSequenceNumber() == sequence;
                                  });
  if (named != m_unacknowledged.end()) {
    m_unacknowledged.erase(m_unacknowledged.begin(), named + 1);
  } else if (!m_unacknowledged.empty()) {
    m_unacknowledged.pop_front();
  }
  m_nakCount = 0;
}

void CTRVSerialCommunication::OnNakReceived() {
  bool gaveUp = false;
  {
    CCriticalSectionLock lock(m_portLock);
    if (m_unacknowledged.empty()) {
      QVN_LOGTS(kLogDebug, kLogMaskDetail, "NAK received, no block awaits an acknowledgement");
      return;
    }
    if (m_nakCount == 0) {
      QVN_LOG(kLogDebug, kLogMaskGeneral, "NAK received, resending message");
      const CTrvBaseBlock oldest = m_unacknowledged.front();
      SendBlockInternal(oldest, false);
      m_nakCount = 1;
      return;
    }
    QVN_LOG(kLogDebug, kLogMaskGeneral, "NAK received again, giving up");
    m_unacknowledged.pop_front();
    m_nakCount = 0;
    gaveUp = true;
  }
  if (gaveUp) AbortOperationOnGiveUp();
}

void CTRVSerialCommunication::AbortOperationOnGiveUp() {
  // Only the pager transfers depend on a single block; they report their
  // failure to the listener with the pager's device id. The block given up
  // belongs to the transfer running now: one that ended meanwhile (a lost
  // connection, on the port thread) and any begun since are not this one's
  // to end, so the state is tested again under the lock.
  const SeenOperation seen = SeeOperationUnlocked();
  if (seen.state != kOpPagerRead && seen.state != kOpPagerWrite) return;
  PauseInLockGapForTest("give-up");
  CCriticalSectionLock table(m_tableLock);
  if (!StillAsSeen(seen)) {
    QVN_LOG(kLogDebug, kLogMaskGeneral,
            "Mobile transfer ended before the NAK's give-up; nothing aborted.");
    return;
  }
  if (seen.state == kOpPagerRead) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Mobile read aborted.");
    FailMobileDataRead();
  } else {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Mobile write aborted.");
    FailMobileDataWrite();
  }
}

void CTRVSerialCommunication::SetOperationState(int state) {
  if (!m_tableLock.HeldByCurrentThread()) {
    QVN_LOG(kLogError, 0, "Operation state %d set without the table lock", state);
    std::abort();
  }
  m_operationState.store(state);
  m_operationChanges.fetch_add(1);
}

// ---------------------------------------------------------------------------
// Receiving

void CTRVSerialCommunication::OnReceivedData(const uint8_t* data, unsigned count) {
  m_lastReceiveTime.store(GetPlatformTick());
  // Posted as urgent so the queue always admits it: bytes lost here would
  // cut a frame. The line's speed bounds how much can wait.
  PostThreadMsg(new CReceivedDataThreadMsg(data, count), true, kMessagePriority);
}

void CTRVSerialCommunication::OnReceiveHeld() { m_lastReceiveTime.store(GetPlatformTick()); }

void CTRVSerialCommunication::OnThreadMessage(CZKTThreadMessage* message) {
  // Only the engine thread takes its messages off the queue.
  m_engineThread.Assume();
  if (auto* received = dynamic_cast<CReceivedDataThreadMsg*>(message)) {
    OnIncomingData(received->Data());
  } else if (dynamic_cast<CCommThreadMsg*>(message)) {
    OnCommStep();
  } else if (dynamic_cast<CKeepAliveThreadMsg*>(message)) {
    OnTick();
  } else {
    CZKTTimerThread::OnThreadMessage(message);
  }
}

void CTRVSerialCommunication::OnIncomingData(const CDataBlock& data) {
  const int count = data.GetLength();
  m_receiveBuffer.Append(data.GetData(), count);
  if (LogIsEnabled(kLogMaskDetail)) {
    const CCircularBuffer shown =
        m_incomingRedactor.Redact(CCircularBuffer(data.GetData(), count));
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "Incoming data (%u bytes): %s",
              static_cast<unsigned>(count), DataToText(shown).c_str());
  } else {
    // Keep the redactor in step with the stream.
    m_incomingRedactor.Redact(CCircularBuffer(data.GetData(), count));
  }
  DecodeReceived();
}

void CTRVSerialCommunication::DecodeReceived() {
  for (;;) {
    CTrvBaseBlock block;
    switch (TrvNextUnit(m_receiveBuffer, block, m_streamState)) {
      case TrvUnit::kNone:
        return;
      case TrvUnit::kAck:
        OnAckReceived(block.GetSequenceNumber());
        break;
      case TrvUnit::kNak:
        OnNakReceived();
        break;
      case TrvUnit::kBadFrame:
        // Dropped without an answer; what follows it is still read.
        QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Received frame cannot be parsed; dropped");
        break;
      case TrvUnit::kFrame:
        if (block.HasChecksumError()) {
          QVN_LOGTS(kLogDebug, kLogMaskGeneral,
                    "Checksum error in received frame; sending NAK");
          SendBlock(CTrvNakBlock());
        } else {
          SendAck(block);
          DispatchBlock(block);
        }
        break;
    }
  }
}

void CTRVSerialCommunication::DispatchBlock(const CTrvBaseBlock& block) {
  const uint32_t id = block.GetMessageId();
  for (const DispatchEntry& entry : kDispatchTable) {
    if (entry.id != id) continue;
    if (entry.handler) {
      (this->*entry.handler)(block);
    } else {
      QVN_LOG(kLogDebug, kLogMaskDetail, "%s", entry.logText);
    }
    return;
  }
  QVN_LOG(kLogDebug, kLogMaskGeneral, "Unknown message received (message id: 0x%x)", id);
}

void CTRVSerialCommunication::OnMailBlock(const CTrvBaseBlock& block) {
  QVN_LOG(kLogDebug, kLogMaskDetail, "CTrvMailBlock received!");
  const CTrvMailBlock mail(block);
  const CTrvBaseBlock nested = mail.GetNestedBlock();
  // A mail inside a mail would recurse; its nested id is lost on unwrapping
  // anyway (key 58 is not passed on), so it ends as an unknown block.
  if (nested.GetMessageId() == CTrvMailBlock::kId) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Unknown message received (message id: 0x%x)",
            nested.GetMessageId());
    return;
  }
  DispatchBlock(nested);
}

// ---------------------------------------------------------------------------
// Port handler reports (port thread)

void CTRVSerialCommunication::OnComPortClosed() {
  m_searching.store(false);
  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Com port closed");
  if (m_listener) m_listener->OnStatusInfo("STATUS_INFO_TRV_COM_PORT_CLOSED");
}

void CTRVSerialCommunication::OnComPortFailed() {
  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Failed to open com port");
  if (m_listener) m_listener->OnStatusInfo("STATUS_INFO_TRV_COM_PORT_FAILED");
}

void CTRVSerialCommunication::OnConnect() {
  m_searching.store(true);
  QVN_LOGTS(kLogDebug, kLogMaskGeneral,
            "OnConnect(). Sending sync request (searching for central unit).");
  if (m_listener) m_listener->OnStatusInfo("STATUS_INFO_TRV_CU_UNIT_SEARCH");
  if (SendSync(CTrvSyncBlock::kSyncRequest)) {
    m_connectionState.store(kConnSyncSent);
  } else {
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Failed to send sync block request");
  }
}

void CTRVSerialCommunication::OnConnectionLost() {
  // The port thread and the tick may both find the silence at once; only the
  // first of them reports the loss.
  const char* status = nullptr;
  {
    qvn::platform::MutexLock lock(m_connectionLostMutex);
    if (m_searching.exchange(false)) {
      status = "STATUS_INFO_TRV_CU_UNIT_NOT_FOUND";
    } else if (m_connectionState.load() != kConnPortOpen) {
      status = "STATUS_INFO_TRV_CU_UNIT_LOST";
    }
    m_moduleListComplete.store(false);
    m_connectionState.store(kConnPortOpen);
    CCriticalSectionLock table(m_tableLock);
    SetOperationState(kOpIdle);
  }
  if (status && m_listener) m_listener->OnStatusInfo(status);
  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "OnConnectionLost()");
  ClearUnacknowledged();
  LogOutFixedDevices();
  if (m_listener) m_listener->RemoveAllDevices();
}

void CTRVSerialCommunication::OnTransmitComplete() {
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "OnTransmitComplete()");
}

// ---------------------------------------------------------------------------
// Synchronisation and identification

void CTRVSerialCommunication::OnSyncBlock(const CTrvBaseBlock& block) {
  const CTrvSyncBlock sync(block);
  switch (sync.GetFunction()) {
    case CTrvSyncBlock::kSyncRequest:
      if (m_connectionState.load() == kConnSyncSent) {
        QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Sync request received, expected a sync answer");
        return;
      }
      QVN_LOGTS(kLogDebug, kLogMaskDetail, "Sync request received.");
      if (!SendSync(CTrvSyncBlock::kSyncAnswer))
        QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Failed to send sync answer");
      return;
    case CTrvSyncBlock::kSyncAnswer: {
      const int state = m_connectionState.load();
      QVN_LOGTS(kLogDebug, kLogMaskDetail, "Sync answer received (%d).", state);
      if (state != kConnSyncSent) return;
      if (m_passwordConfigured.load()) {
        m_connectionState.store(kConnAwaitPassword);
      } else {
        OnConnected();
      }
      return;
    }
    case CTrvSyncBlock::kPasswordRequest: {
      QVN_LOGTS(kLogDebug, kLogMaskDetail, "Password request received.");
      CTrvSyncBlock answer(CTrvSyncBlock::kPasswordAnswer);
      std::string password;
      {
        qvn::platform::MutexLock lock(m_settingsMutex);
        password = m_password;
      }
      answer.MakePasswordAnswer(sync, password);
      if (!SendBlock(answer)) {
        QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Failed to send sync and password answer");
        OnConnectionLost();
        return;
      }
      int expected = kConnAwaitPassword;
      if (m_connectionState.compare_exchange_strong(expected, kConnSynchronised)) {
        // Connected as on the path without a password: the rack supervision's
        // quiet time for pagers that match no setting counts from here.
        m_connectedTime.store(GetPlatformTick());
        m_searching.store(false);
        StartCommTimer(kIdentifyDelayMs);
      }
      return;
    }
    case CTrvSyncBlock::kPasswordTimeout:
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Timeout on password request!");
      OnConnectionLost();
      return;
    case CTrvSyncBlock::kPasswordIncorrect:
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Incorrect password!");
      OnConnectionLost();
      return;
    default:
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Sync block with unknown function %u received.",
                static_cast<unsigned>(sync.GetFunction()));
      return;
  }
}

void CTRVSerialCommunication::OnConnected() {
  if (m_listener) m_listener->OnStatusInfo("STATUS_INFO_TRV_CU_UNIT_CONNECTED");
  const uint32_t now = GetPlatformTick();
  m_connectedTime.store(now);
  m_lastRackScanTime.store(now);
  m_lastAbsentQuestionTime.store(now);
  m_searching.store(false);
  m_connectionState.store(kConnSynchronised);
  PostThreadMsg(new CCommThreadMsg, false, kMessagePriority);
}

void CTRVSerialCommunication::OnCommStep() {
  const int state = m_connectionState.load();
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "CCommThreadMsg handled (%d)", state);
  if (state != kConnSynchronised && state != kConnReqReceived) return;
  if (SendBlock(CTrvReqBlock())) {
    m_connectionState.store(kConnReqSent);
  } else {
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Failed to send Trv Req Block");
    StartCommTimer(kIdentifyRetryMs);
  }
}

void CTRVSerialCommunication::OnReqBlock(const CTrvBaseBlock&) {
  CTrvBlock answer;
  answer.SetModuleType(kTrvModuleVox315);
  answer.SetVersion("2.0");
  if (!SendBlock(answer) && !SendBlock(answer))
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Failed to send Trv Block");
  if (m_connectionState.load() != kConnIdentified) {
    m_connectionState.store(kConnReqReceived);
    StartCommTimer(kIdentifyDelayMs);
  }
}

void CTRVSerialCommunication::OnTrvBlock(const CTrvBaseBlock& block) {
  const CTrvBlock trv(block);
  m_connectionState.store(kConnIdentified);
  const uint32_t type = trv.GetModuleType();
  if (type == kTrvModuleR410K) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Connected to a R410K");
  } else {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Unknown module type received (%u)", type);
  }
}

void CTRVSerialCommunication::StartCommTimer(uint32_t delay) {
  StartTimer(new CCommThreadMsg, delay, kMessagePriority);
}

void CTRVSerialCommunication::StartTickTimer() {
  StartTimer(new CKeepAliveThreadMsg, kTickMs, kMessagePriority);
}

// ---------------------------------------------------------------------------
// The tick

void CTRVSerialCommunication::OnTick() {
  // Bytes kept for an ACK form split over two reads are let go in time even
  // when nothing more arrives.
  DecodeReceived();
  if (m_connectionState.load() != kConnNoPort) {
    // One reading of the clock for both limits: read twice, a clock jump
    // between them (with the port thread reporting the loss meanwhile) would
    // take a silence too short for a loss as long enough for a reconnect.
    // A block received since counts as no silence at all.
    const uint32_t now = GetPlatformTick();
    const auto silence = [&] {
      return std::max<int32_t>(0, static_cast<int32_t>(now - m_lastReceiveTime.load()));
    };
    if (silence() >= static_cast<int32_t>(kLostMs)) {
      m_lastReceiveTime.store(now);
      OnConnectionLost();
    }
    TickOperations();
    if (m_port.IsOpen() && !HasUnacknowledged() &&
        silence() >= static_cast<int32_t>(kKeepAliveMs)) {
      if (m_connectionState.load() == kConnPortOpen) {
        QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Keep alive timeout. Reconnecting to central unit.");
        OnConnect();
      } else {
        QVN_LOGTS(kLogDebug, kLogMaskDetail, "Sending sync request.");
        SendSync(CTrvSyncBlock::kSyncRequest);
      }
    }
  }
  StartTickTimer();
}

// ---------------------------------------------------------------------------
// Log rendering

std::string CTRVSerialCommunication::ControlCharName(uint8_t byte) {
  if (byte < 32) return kControlNames[byte];
  if (byte >= 0x7F) {
    // Keeps the log line printable whatever the line delivers.
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", byte);
    return hex;
  }
  return std::string(1, static_cast<char>(byte));
}

std::string CTRVSerialCommunication::DataToText(const uint8_t* data, size_t count) {
  std::string text;
  text.reserve(count);
  for (size_t i = 0; i < count; ++i) text += ControlCharName(data[i]);
  return text;
}

std::string CTRVSerialCommunication::DataToText(const CCircularBuffer& bytes) {
  const std::string raw = bytes.PeekString(bytes.GetLength());
  return DataToText(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}
