// The device handler's parameter requests (read and write of a central-unit
// module or of an announced pager, with the pending reads and the write
// deferred behind a rack scan) and the central-unit module memory transfers.
#include <algorithm>

#include "common/Clock.h"
#include "common/StringUtil.h"
#include "loggfunc/loggfunc.h"
#include "loggfunc/tracker.h"
#include "pager_handler/TRVSerialCommunication.h"
#include "pager_handler/TrvBlocks.h"

using vlCommonClasses::CCriticalSectionLock;

namespace {

constexpr const char* kGetParameters = "CTRVSerialCommunication::GetParameters";
constexpr const char* kSetParameters = "CTRVSerialCommunication::SetParameters";
constexpr const char* kReadStatus = "STATUS_INFO_TRV_CU_PARAMETER_READ";
constexpr const char* kWriteStatus = "STATUS_INFO_TRV_CU_PARAMETER_WRITE";
constexpr const char* kWriteFailed = "STATUS_INFO_TRV_CU_PARAMETER_WRITE_FAILED";
// The highest address a module's memory can have: an area may end exactly
// at the end of the 64 KiB space.
constexpr uint32_t kLastAddress = 0xFFFF;

// Transfer statuses that only say the module is still at work.
bool IsWaitStatus(uint32_t status) { return (status >= 1 && status <= 9) || status == 0x14; }

using Engine = CTRVSerialCommunication;

// Which block counter a step of the module write applies to.
enum class Blocks { kAny, kNone, kSome };

// What a step of the module write does once the module answered as expected.
enum class StepSend {
  kPrepare,            // the preparation request, to the module's address
  kRequest,            // a bare request with the step's operation
  kNextBlockOrResult,  // the next data block or a request for the result
  kDataBlock,          // the next data block
  kNothing,            // the write has succeeded
};

// One step of the module write: in this write step (and for this block
// counter), the module answers with the expected transfer status; the step's
// block goes out and the write moves on to the next step. Any other status
// ends the write with the failure line.
struct ModuleWriteStep {
  int step;
  Blocks blocks;
  uint32_t expected;
  StepSend send;
  uint32_t operation;  // of a kRequest or kPrepare block
  const char* log;     // logged before the block is sent
  int next;            // kRequest and kPrepare; the others choose their own
  bool checksBlock;    // a differing block number in the answer is logged
  const char* failure;
};

constexpr int kStepChosenBySend = -1;

constexpr ModuleWriteStep kModuleWriteSteps[] = {
    {Engine::kModuleWritePermissionAsked, Blocks::kAny, 2, StepSend::kPrepare,
     CTrvMemoryBlock::kOpPrepareDownload,
     "Sending CTrvMemoryBlock (Prepare for download to module address %s)",
     Engine::kModuleWritePreparationAsked, false,
     "Permission not granted (transfer status = 0x%x)."},
    {Engine::kModuleWritePreparationAsked, Blocks::kAny, 1, StepSend::kRequest,
     CTrvMemoryBlock::kOpEndOfPreparation, "Sending CTrvMemoryBlock (End of preparation)",
     Engine::kModuleWriteBlockSent, false,
     "Preparation request rejected (transfer status = 0x%x)."},
    {Engine::kModuleWriteBlockSent, Blocks::kNone, 3, StepSend::kNextBlockOrResult, 0, nullptr,
     kStepChosenBySend, false, "Preparation failed (transfer status = 0x%x)."},
    {Engine::kModuleWriteBlockSent, Blocks::kSome, 0, StepSend::kNextBlockOrResult, 0, nullptr,
     kStepChosenBySend, true, "Data transfer failed (transfer status = 0x%x)."},
    {Engine::kModuleWriteSequenceResultAsked, Blocks::kAny, 0, StepSend::kDataBlock, 0, nullptr,
     kStepChosenBySend, false, "Transfer error (transfer status = 0x%x)."},
    {Engine::kModuleWriteResultAsked, Blocks::kAny, 0, StepSend::kRequest,
     CTrvMemoryBlock::kOpEndOfDownload, "Sending CTrvMemoryBlock (End of Download)",
     Engine::kModuleWriteEndOfDownloadSent, false, "Transfer error (transfer status = 0x%x)."},
    {Engine::kModuleWriteEndOfDownloadSent, Blocks::kAny, 5, StepSend::kNothing, 0, nullptr,
     kStepChosenBySend, false,
     "Error in downloaded data / download failed (transfer status = 0x%x)."},
};

// The failure line of a write step that has no row.
constexpr const char* kUnknownStepFailure = "Transfer error (transfer status = 0x%x).";

const ModuleWriteStep* FindModuleWriteStep(int step, uint32_t blockCounter) {
  for (const ModuleWriteStep& row : kModuleWriteSteps) {
    if (row.step != step) continue;
    if (row.blocks == Blocks::kNone && blockCounter != 0) continue;
    if (row.blocks == Blocks::kSome && blockCounter == 0) continue;
    return &row;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parameter requests

bool CTRVSerialCommunication::GetParameters(const std::string& deviceId) {
  CCriticalSectionLock table(m_tableLock);
  if (!FreeForRequestLocked()) {
    // A pager announced with its image needs no line: it is answered from
    // that image now, as when the engine is idle, unless what runs is a
    // write to it, whose end changes what it holds.
    const bool beingWritten =
        OperationState() == kOpPagerWrite && m_transferPager.number == deviceId;
    for (const auto& entry : m_announced) {
      if (entry.second.number != deviceId || beingWritten) continue;
      if (m_listener) m_listener->OnParameters(deviceId, CIntelHex(), false);
      return true;
    }
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "%s - Busy, can't read.", kGetParameters);
    return QueuePendingRead(deviceId);
  }
  const auto module = m_modules.find(deviceId);
  if (module != m_modules.end()) {
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "%s - Found module '%s'.", kGetParameters,
              PrintableText(deviceId).c_str());
    if (module->second.type != kTrvModuleR410K) {
      QVN_LOGTS(kLogDebug, kLogMaskDetail, "Type (%u) of module %s not supported",
                module->second.type, PrintableText(deviceId).c_str());
      return false;
    }
    ModuleRecord copy = module->second;
    copy.deviceId = deviceId;
    StartModuleDataRead(copy);
    return true;
  }
  for (const auto& entry : m_announced) {
    if (entry.second.number != deviceId) continue;
    const PagerRecord copy = entry.second;
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "%s - Found mobile unit '%s'.", kGetParameters,
              PrintableText(deviceId).c_str());
    StartMobileDataReadLocked(copy);
    return true;
  }
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "%s - Did not find device '%s'.", kGetParameters,
            PrintableText(deviceId).c_str());
  return false;
}

bool CTRVSerialCommunication::QueuePendingRead(const std::string& deviceId) {
  // One slot that a second read replaced would leave the first request,
  // already reported as started, without an answer: the reads queue up.
  if (std::find(m_pendingReads.begin(), m_pendingReads.end(), deviceId) !=
      m_pendingReads.end()) {
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "Read of '%s' is already waiting.",
              PrintableText(deviceId).c_str());
    return true;
  }
  if (m_pendingReads.size() >= kMaxPendingReads) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "%u reads are waiting already; read of '%s' refused.",
              static_cast<unsigned>(m_pendingReads.size()), PrintableText(deviceId).c_str());
    return false;
  }
  m_pendingReads.push_back(deviceId);
  return true;
}

std::deque<std::string> CTRVSerialCommunication::GetPendingReads() const {
  CCriticalSectionLock table(m_tableLock);
  return m_pendingReads;
}

bool CTRVSerialCommunication::SetParameters(const std::string& deviceId, const CIntelHex& image) {
  return TrySetParameters(deviceId, image) == WriteStartResult::kStarted;
}

ITRVSerialEngine::WriteStartResult CTRVSerialCommunication::TrySetParameters(
    const std::string& deviceId, const CIntelHex& image) {
  CCriticalSectionLock table(m_tableLock);
  switch (SetParametersLocked(deviceId, image)) {
    case WriteStart::kStarted:
    case WriteStart::kDeferred:
      return WriteStartResult::kStarted;
    case WriteStart::kBusy:
      return WriteStartResult::kBusy;
    case WriteStart::kRefusedReported:
    case WriteStart::kRefusedSilently:
      break;
  }
  return WriteStartResult::kRefused;
}

CTRVSerialCommunication::WriteStart CTRVSerialCommunication::SetParametersLocked(
    const std::string& deviceId, const CIntelHex& image) {
  const int state = OperationState();
  if (FreeForRequestLocked()) {
    // A write still deferred here belongs to another request, which would
    // otherwise never hear of it again.
    ForgetDeferredWrite(true);
    const auto module = m_modules.find(deviceId);
    if (module != m_modules.end()) {
      QVN_LOGTS(kLogDebug, kLogMaskDetail, "%s - Found module '%s'.", kSetParameters,
                PrintableText(deviceId).c_str());
      if (module->second.type != kTrvModuleR410K) {
        QVN_LOGTS(kLogDebug, kLogMaskDetail, "Type (%u) of module %s not supported",
                  module->second.type, PrintableText(deviceId).c_str());
        return WriteStart::kRefusedSilently;
      }
      ModuleRecord copy = module->second;
      copy.deviceId = deviceId;
      StartModuleDataWrite(copy, image);
      // A first send that failed has reported the failure already.
      return OperationState() == kOpUnitMemoryWrite ? WriteStart::kStarted
                                                           : WriteStart::kRefusedReported;
    }
    for (const auto& entry : m_announced) {
      if (entry.second.number != deviceId) continue;
      const PagerRecord copy = entry.second;
      StartMobileDataWriteLocked(copy, image);
      return OperationState() == kOpPagerWrite ? WriteStart::kStarted
                                                      : WriteStart::kRefusedReported;
    }
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "%s - Did not find device '%s'.", kSetParameters,
              PrintableText(deviceId).c_str());
    return WriteStart::kRefusedSilently;
  }
  if (state == kOpRackScan && !m_deferredHeld) {
    QVN_LOGTS(kLogDebug, kLogMaskDetail,
              "Ongoing rack pos scan. Parameters will be written in a little while...");
    m_deferredId = deviceId;
    m_deferredImage = image;
    m_deferredHeld = true;
    return WriteStart::kDeferred;
  }
  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "%s - Busy, can't write.", kSetParameters);
  if (m_listener) m_listener->OnParametersSetFailed(deviceId, kWriteFailed);
  return WriteStart::kBusy;
}

void CTRVSerialCommunication::ForgetDeferredWrite(bool report) {
  if (!m_deferredHeld) return;
  const std::string id = m_deferredId;
  m_deferredHeld = false;
  m_deferredId.clear();
  m_deferredImage.Clear();
  if (!report) return;
  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Deferred parameter write for '%s' dropped.",
            PrintableText(id).c_str());
  if (m_listener) m_listener->OnParametersSetFailed(id, kWriteFailed);
}

bool CTRVSerialCommunication::StartDeferredWrite() {
  CCriticalSectionLock table(m_tableLock);
  if (!m_deferredHeld) return false;
  const std::string id = m_deferredId;
  const CIntelHex image = m_deferredImage;
  ForgetDeferredWrite(false);
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "Starting defered parameter write...");
  // The device handler was told this write had started; a device that has
  // gone meanwhile must still end it.
  if (SetParametersLocked(id, image) == WriteStart::kRefusedSilently && m_listener)
    m_listener->OnParametersSetFailed(id, kWriteFailed);
  return true;
}

bool CTRVSerialCommunication::StartPendingRead(bool& started) {
  std::string id;
  {
    CCriticalSectionLock table(m_tableLock);
    started = !m_pendingReads.empty();
    if (!started) return false;
    // As in the supervision step: a write begun since the tick looked keeps
    // running, and the read waits for the next tick.
    if (!IdleOrScanningLocked()) return true;
    id = m_pendingReads.front();
    m_pendingReads.pop_front();
    // Ends a rack position scan that is running.
    SetOperationState(kOpIdle);
    // Reported as started when it was queued: a device gone since then ends
    // it with a failure.
    if (!GetParameters(id) && m_listener) m_listener->OnParametersFailed(id);
  }
  return OperationStateUnlocked() != kOpIdle;
}

// ---------------------------------------------------------------------------
// Central-unit memory read

bool CTRVSerialCommunication::SendModuleMemoryBlock(const CTrvBaseBlock& block) {
  if (!SendMailed(m_transferModule.address, block)) return false;
  m_operationStepTime.store(GetPlatformTick());
  return true;
}

void CTRVSerialCommunication::StartModuleDataRead(const ModuleRecord& module) {
  if (m_listener) m_listener->OnProgressInfo(kReadStatus);
  m_transferModule = module;
  m_areaStart = 0;
  m_areaEnd = 0;
  m_blockCounter = 0;
  m_unitRepeats = 0;
  SetOperationState(kOpUnitMemoryRead);
  m_readImage.Clear();
  if (!SendModuleReadRequest()) {
    QVN_LOG(kLogDebug, kLogMaskGeneral,
            "Failed to send CTrvMemoryBlock (Request for parameter memory area)");
    FailModuleDataRead(nullptr);
  }
}

bool CTRVSerialCommunication::SendModuleReadRequest() {
  CTrvMemoryBlock request;
  request.SetModuleAddress(m_transferModule.address);
  if (m_blockCounter == 0) {
    request.SetOperation(CTrvMemoryBlock::kOpRequestArea);
    return SendModuleMemoryBlock(request);
  }
  const uint32_t size = m_areaEnd - m_areaStart + 1;
  const uint32_t length = m_readImage.GetDataLength();
  request.SetOperation(CTrvMemoryBlock::kOpReadBlock);
  request.SetBlockNumber(m_blockCounter);
  request.SetStartAddress(m_areaStart + length);
  request.SetEndAddress(m_areaStart + length + std::min<uint32_t>(size - length, 64) - 1);
  return SendModuleMemoryBlock(request);
}

void CTRVSerialCommunication::FailModuleDataRead(const char* reason) {
  if (reason) QVN_LOG(kLogDebug, kLogMaskGeneral, "%s", reason);
  if (m_listener) m_listener->OnStatusInfo("STATUS_INFO_TRV_CU_PARAMETER_READ_FAILURE");
  SetOperationState(kOpIdle);
  if (m_listener) m_listener->OnParametersFailed(m_transferModule.deviceId);
}

bool CTRVSerialCommunication::RepeatModuleReadRequest(const char* why) {
  if (m_unitRepeats < kUnitReadRepeats) {
    ++m_unitRepeats;
    QVN_LOG(kLogDebug, kLogMaskGeneral, "%s from module %s (block %u). Asking again (%u of %u).",
            why, m_transferModule.address.c_str(), m_blockCounter, m_unitRepeats,
            kUnitReadRepeats);
    if (!SendModuleReadRequest()) FailModuleDataRead("Failed to send CTrvMemoryBlock (read)");
    return true;
  }
  QVN_LOG(kLogDebug, kLogMaskGeneral, "%s from module %s (block %u). Read failed.", why,
          m_transferModule.address.c_str(), m_blockCounter);
  FailModuleDataRead(nullptr);
  return false;
}

void CTRVSerialCommunication::ContinueModuleDataRead() {
  const uint32_t size = m_areaEnd - m_areaStart + 1;
  const uint32_t length = m_readImage.GetDataLength();
  if (length < size) {
    ++m_blockCounter;
    m_unitRepeats = 0;
    QVN_LOG(kLogDebug, kLogMaskDetail, "%s - Requesting read of next block (%u).",
            "CTRVSerialCommunication::ContinueModuleDataRead", m_blockCounter);
    if (m_listener)
      m_listener->OnProgressInfoFormat(kReadStatus, " (%u%%)",
                                       static_cast<unsigned>(uint64_t{length} * 100 / size));
    if (!m_readQueue.empty() && !m_parkedRead) {
      ParkModuleRead();
      return;
    }
    if (!SendModuleReadRequest()) {
      QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send CTrvMemoryBlock (read)");
      SetOperationState(kOpIdle);
      if (m_listener) m_listener->OnParametersFailed(m_transferModule.deviceId);
    }
    return;
  }
  if (m_listener) m_listener->OnStatusInfo("STATUS_INFO_TRV_CU_PARAMETER_READ_SUCCESS");
  QVN_LOG(kLogDebug, kLogMaskDetail, "%s - Read completed. Telling listener",
          "CTRVSerialCommunication::ContinueModuleDataRead");
  SetOperationState(kOpIdle);
  if (m_listener) m_listener->OnParameters(m_transferModule.deviceId, m_readImage, false);
  // The rack supervision resumes at the next tick.
  m_lastRackScanTime.store(GetPlatformTick() - kSearchIntervalMs);
  m_lastAbsentQuestionTime.store(GetPlatformTick() - kSearchIntervalMs);
}

void CTRVSerialCommunication::ParkModuleRead() {
  auto parked = std::make_unique<ParkedModuleRead>();
  parked->module = m_transferModule;
  parked->areaStart = m_areaStart;
  parked->areaEnd = m_areaEnd;
  parked->blockCounter = m_blockCounter;
  parked->image = m_readImage;
  m_parkedRead = std::move(parked);
  QVN_LOG(kLogDebug, kLogMaskDetail,
          "Read of module %s set aside before block %u: a pager in the rack is read first.",
          m_transferModule.address.c_str(), m_blockCounter);
  SetOperationState(kOpIdle);
}

bool CTRVSerialCommunication::ResumeParkedRead() {
  CCriticalSectionLock table(m_tableLock);
  if (!m_parkedRead) return false;
  // As in the supervision step: what began since the tick looked runs on.
  if (!IdleOrScanningLocked()) return true;
  const std::unique_ptr<ParkedModuleRead> parked = std::move(m_parkedRead);
  m_transferModule = parked->module;
  m_areaStart = parked->areaStart;
  m_areaEnd = parked->areaEnd;
  m_blockCounter = parked->blockCounter;
  m_unitRepeats = 0;
  m_readImage = parked->image;
  QVN_LOG(kLogDebug, kLogMaskDetail, "Read of module %s goes on with block %u.",
          m_transferModule.address.c_str(), m_blockCounter);
  SetOperationState(kOpUnitMemoryRead);
  if (!SendModuleReadRequest()) FailModuleDataRead("Failed to send CTrvMemoryBlock (read)");
  return true;
}

void CTRVSerialCommunication::OnMemoryAnswerBlock(const CTrvBaseBlock& block) {
  const CTrvMemoryAnswerBlock answer(block);
  const uint32_t status = answer.GetTransferStatus();
  CCriticalSectionLock table(m_tableLock);
  const int state = OperationState();
  QVN_LOG(kLogDebug, kLogMaskDetail, "CTrvMemoryAnswerBlock received! state=%u, transfer status=0x%x",
          static_cast<unsigned>(state), status);
  if (state != kOpUnitMemoryRead && state != kOpUnitMemoryWrite) {
    QVN_LOG(kLogDebug, kLogMaskDetail, "Memory answer block not expected at current state (%u)",
            static_cast<unsigned>(state));
    return;
  }
  // An answer from another module (or of an abandoned transfer) must not
  // feed this one.
  const std::string reply = answer.GetFieldString(0x57);
  if (answer.HasField(0x57) && reply != m_transferModule.address) {
    QVN_LOG(kLogDebug, kLogMaskDetail, "CTrvMemoryAnswerBlock from '%s' ignored; the transfer runs with '%s'.",
            PrintableText(reply).c_str(), m_transferModule.address.c_str());
    return;
  }
  if (state == kOpUnitMemoryWrite) {
    ContinueModuleDataWrite(status, answer.GetBlockNumber());
    return;
  }
  if (m_blockCounter == 0) {
    if (status == 0) {
      const uint32_t start = answer.GetAreaStart();
      const uint32_t end = answer.GetAreaEnd();
      if (end <= start) {
        FailModuleDataRead("Module reports zero or negative size on parameter memory area");
        return;
      }
      if (end > kLastAddress) {
        QVN_LOG(kLogDebug, kLogMaskGeneral,
                "Parameter memory area 0x%x-0x%x lies outside the 64 KiB address space", start,
                end);
        FailModuleDataRead(nullptr);
        return;
      }
      m_areaStart = start;
      m_areaEnd = end;
      QVN_LOG(kLogDebug, kLogMaskDetail,
              "Parameter memory area found, start address = 0x%x, stop address = 0x%x, starting "
              "actual read...",
              start, end);
      m_readImage.SetStartAddress(start);
      ContinueModuleDataRead();
    } else if (IsWaitStatus(status)) {
      QVN_LOG(kLogDebug, kLogMaskDetail, "Doing nothing for this status code");
    } else {
      QVN_LOG(kLogDebug, kLogMaskGeneral,
              "Request for parameter memory area failed, bad answer status 0x%x", status);
      FailModuleDataRead(nullptr);
    }
    return;
  }
  // A block asked for again may still be answered the first time: the late
  // answer of an earlier block is not data for this one.
  if (answer.HasField(0x16) && answer.GetBlockNumber() < m_blockCounter) {
    QVN_LOG(kLogDebug, kLogMaskDetail, "Answer for block %u ignored; block %u is awaited.",
            answer.GetBlockNumber(), m_blockCounter);
    return;
  }
  if (status == 0) {
    const std::string data = answer.GetData();
    const uint32_t before = m_readImage.GetDataLength();
    if (data.empty() || !m_readImage.Parse(data, true) ||
        uint64_t{m_readImage.GetStartAddress()} + m_readImage.GetDataLength() >
            uint64_t{m_areaEnd} + 1) {
      FailModuleDataRead("Bad hex data.");
      return;
    }
    if (m_readImage.GetDataLength() == before) {
      // A block that adds no byte would have the next request ask for the
      // same bytes again without end: it counts as an answer that did not
      // come, and the same block is asked again until the repeats run out.
      RepeatModuleReadRequest("Empty block");
      return;
    }
    ContinueModuleDataRead();
  } else if (IsWaitStatus(status)) {
    QVN_LOG(kLogDebug, kLogMaskDetail, "Doing nothing for this status code");
  } else {
    QVN_LOG(kLogDebug, kLogMaskGeneral,
            "Request for parameter memory area failed, bad answer status 0x%x", status);
    FailModuleDataRead(nullptr);
  }
}

// ---------------------------------------------------------------------------
// Central-unit memory write

void CTRVSerialCommunication::StartModuleDataWrite(const ModuleRecord& module,
                                                   const CIntelHex& image) {
  m_transferModule = module;
  m_areaStart = 0;
  m_areaEnd = 0;
  m_blockCounter = 0;
  SetOperationState(kOpUnitMemoryWrite);
  m_moduleWriteStep = kModuleWritePermissionAsked;
  m_recordLines.clear();
  image.GetLines(m_recordLines);
  for (const std::string& line : m_recordLines)
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "%s - %u bytes, '%s'.",
              "CTRVSerialCommunication::StartModuleDataWrite",
              static_cast<unsigned>(line.size()), line.c_str());
  m_totalLines = static_cast<uint32_t>(m_recordLines.size());
  if (m_listener) m_listener->OnProgressInfo(kWriteStatus);
  m_endOfFileLine.clear();
  if (!m_recordLines.empty()) {
    m_endOfFileLine = m_recordLines.back();
    m_recordLines.pop_back();
  }
  QVN_LOG(kLogDebug, kLogMaskDetail, "Sending CTrvMemoryBlock (Allocate permission for download)");
  CTrvMemoryBlock request;
  request.SetOperation(CTrvMemoryBlock::kOpAllocatePermission);
  if (!SendModuleMemoryBlock(request)) {
    QVN_LOG(kLogDebug, kLogMaskGeneral,
            "Failed to send CTrvMemoryBlock (Allocate permission for download)!");
    FailModuleDataWrite();
  }
}

void CTRVSerialCommunication::FailModuleDataWrite() {
  SetOperationState(kOpIdle);
  if (m_listener) m_listener->OnParametersSetFailed(m_transferModule.deviceId, kWriteFailed);
}

void CTRVSerialCommunication::ContinueModuleDataWrite(uint32_t status, uint32_t blockNumber) {
  if (OperationState() != kOpUnitMemoryWrite) {
    QVN_LOG(kLogError, 0, "%s - Unexpected call (state: %u, write state: %u)",
            "CTRVSerialCommunication::ContinueModuleDataWrite",
            static_cast<unsigned>(OperationState()),
            static_cast<unsigned>(m_moduleWriteStep));
    return;
  }
  const ModuleWriteStep* step = FindModuleWriteStep(m_moduleWriteStep, m_blockCounter);
  if (!step || status != step->expected) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, step ? step->failure : kUnknownStepFailure, status);
    FailModuleDataWrite();
    return;
  }
  if (step->checksBlock && blockNumber != m_blockCounter)
    QVN_LOG(kLogDebug, kLogMaskGeneral,
            "The reported block nr (%u) in answer from module is not same as the last sent "
            "(%u)!",
            blockNumber, m_blockCounter);
  bool sent = true;
  switch (step->send) {
    case StepSend::kPrepare: {
      QVN_LOG(kLogDebug, kLogMaskDetail, step->log, m_transferModule.address.c_str());
      CTrvMemoryBlock request;
      request.SetOperation(step->operation);
      request.SetPrepareFlag();
      request.SetModuleAddress(m_transferModule.address);
      m_moduleWriteStep = step->next;
      sent = SendModuleMemoryBlock(request);
      break;
    }
    case StepSend::kRequest:
      sent = SendModuleWriteStep(step->log, step->operation, step->next);
      break;
    case StepSend::kNextBlockOrResult:
      NextModuleWriteStep();
      return;
    case StepSend::kDataBlock:
      sent = SendModuleDataBlock();
      break;
    case StepSend::kNothing:
      QVN_LOG(kLogDebug, kLogMaskGeneral, "Parameter write successful.");
      SetOperationState(kOpIdle);
      if (m_listener)
        m_listener->OnParametersSet(m_transferModule.deviceId,
                                    "STATUS_INFO_TRV_CU_PARAMETER_WRITE_SUCCESS");
      return;
  }
  if (!sent) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send CTrvMemoryBlock!");
    FailModuleDataWrite();
  }
}

bool CTRVSerialCommunication::SendModuleWriteStep(const char* log, uint32_t operation,
                                                  int nextState) {
  QVN_LOG(kLogDebug, kLogMaskDetail, "%s", log);
  CTrvMemoryBlock request;
  request.SetOperation(operation);
  m_moduleWriteStep = nextState;
  return SendModuleMemoryBlock(request);
}

void CTRVSerialCommunication::NextModuleWriteStep() {
  bool sent;
  if (m_recordLines.empty() || m_blockCounter % 5 == 0) {
    CTrvMemoryBlock request;
    request.SetOperation(CTrvMemoryBlock::kOpRequestResult);
    request.SetBlockNumber(m_blockCounter);
    if (m_recordLines.empty()) {
      QVN_LOG(kLogDebug, kLogMaskDetail,
              "All data blocks have been sent. Sending CTrvMemoryBlock (Request For Result)");
      m_moduleWriteStep = kModuleWriteResultAsked;
    } else {
      QVN_LOG(kLogDebug, kLogMaskDetail,
              "Complete sequence have been sent. Sending CTrvMemoryBlock (Request For Result)");
      m_moduleWriteStep = kModuleWriteSequenceResultAsked;
    }
    sent = SendModuleMemoryBlock(request);
  } else {
    if (m_totalLines > 0 && m_listener)
      m_listener->OnProgressInfoFormat(kWriteStatus, " (%u%%)",
                                       m_blockCounter * 100 / m_totalLines);
    sent = SendModuleDataBlock();
  }
  if (!sent) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send CTrvMemoryBlock!");
    FailModuleDataWrite();
  }
}

bool CTRVSerialCommunication::SendModuleDataBlock() {
  if (m_recordLines.empty()) return false;
  ++m_blockCounter;
  CTrvMemoryBlock block;
  block.SetOperation(CTrvMemoryBlock::kOpDataTransfer);
  block.SetBlockNumber(m_blockCounter);
  const bool fits = block.SetData(m_recordLines.front() + m_endOfFileLine);
  m_recordLines.pop_front();
  m_moduleWriteStep = kModuleWriteBlockSent;
  QVN_LOG(kLogDebug, kLogMaskDetail, "Sending CTrvMemoryBlock (Data transfer sequence, block %u)",
          m_blockCounter);
  return fits && SendModuleMemoryBlock(block);
}

// ---------------------------------------------------------------------------
// Time-outs (tick)

void CTRVSerialCommunication::TickModuleTransfer() {
  CCriticalSectionLock table(m_tableLock);
  const int state = OperationState();
  if (SincePlatformTick(m_operationStepTime.load()) < kUnitTimeoutMs) return;
  if (state == kOpUnitMemoryRead) {
    // A module that does not answer would keep the engine busy until the
    // connection is lost: the request is asked again, then the read ends.
    if (RepeatModuleReadRequest("No answer")) m_operationStepTime.store(GetPlatformTick());
  } else if (state == kOpUnitMemoryWrite) {
    // The steps of a write build on each other; one without an answer ends it.
    QVN_LOG(kLogDebug, kLogMaskGeneral,
            "No answer from module %s (write state %u, block %u). Write failed.",
            m_transferModule.address.c_str(), static_cast<unsigned>(m_moduleWriteStep),
            m_blockCounter);
    FailModuleDataWrite();
  }
}
