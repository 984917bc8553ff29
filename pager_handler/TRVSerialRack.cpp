// The serial engine once the central unit is identified: its module list and
// the supervision of the charging rack (availability subscription, absent
// questions, rack position scans and the one routine every presence report
// goes through).
#include <cstring>

#include "common/Clock.h"
#include "loggfunc/loggfunc.h"
#include "loggfunc/tracker.h"
#include "pager_handler/RackClassification.h"
#include "pager_handler/TRVSerialCommunication.h"
#include "pager_handler/TrvBlocks.h"

using vlCommonClasses::CCriticalSectionLock;

namespace {

// Pairs a fixed-device record with its known flag, as ClassifyRackArrival takes them; only the
// number, address and position are passed on.
KnownRackPager Known(bool known, const CTRVSerialCommunication::PagerRecord& pager) {
  return KnownRackPager{known, pager.number, pager.address, pager.position};
}

}  // namespace

// Every byte below 0x20 or from 0x7F upward becomes '?', so only printable ASCII is left and the
// length is unchanged; for example "A\tB" becomes "A?B". Text from received blocks passes through
// here before it is stored, logged or handed on.
std::string CTRVSerialCommunication::WireText(std::string text) {
  for (char& c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) c = '?';
  }
  return text;
}

// ---------------------------------------------------------------------------
// Module list

bool CTRVSerialCommunication::SendModuleRequest() {
  // When the send fails, nothing is reset and the state stays as it was, so the caller decides
  // what comes next.
  if (!SendBlock(CTrvModuleReqBlock("1"))) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send module req block (begin)");
    return false;
  }
  // A new list starts from scratch. Modules, queued reads, announced pagers and a parked read from
  // an earlier list are dropped together under the table lock, so the handler thread never sees
  // half of them cleared.
  CCriticalSectionLock table(m_tableLock);
  SetOperationState(kOpModuleListRequested);
  m_operationStepTime.store(GetPlatformTick());
  m_modules.clear();
  m_readQueue.clear();
  m_announced.clear();
  m_parkedRead.reset();
  return true;
}

// Each module block becomes one record keyed by its cleaned address; a second block with the same
// address replaces the first. The flow value decides what follows: "3" asks for the next block,
// "2" ends the list, and anything else is only logged.
void CTRVSerialCommunication::OnModuleBlock(const CTrvBaseBlock& block) {
  const CTrvModuleBlock module(block);
  ModuleRecord record;
  record.address = WireText(module.GetModuleAddress());
  record.type = module.GetModuleType();
  record.typeName = module.GetModuleTypeName();
  record.version = WireText(module.GetVersion());
  {
    CCriticalSectionLock table(m_tableLock);
    m_modules[record.address] = record;
  }
  // The step time is refreshed on every block, so the module-list time-out counts from the last
  // block received, not from the first request.
  m_operationStepTime.store(GetPlatformTick());
  const std::string flow = module.GetFlow();
  if (flow == "3") {
    if (!SendBlock(CTrvModuleReqBlock("3")))
      QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send module req block (continue)");
  } else if (flow == "2") {
    CCriticalSectionLock table(m_tableLock);
    SetOperationState(kOpModuleListComplete);
    m_moduleListComplete.store(true);
    // Resetting the attempts here gives a later list its one retry again.
    m_moduleListAttempts = 0;
  } else {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Unhandled flow info received");
  }
}

// A copy is returned under the lock, so the caller can walk it without holding the table lock.
std::map<std::string, CTRVSerialCommunication::ModuleRecord> CTRVSerialCommunication::GetModules()
    const {
  CCriticalSectionLock table(m_tableLock);
  return m_modules;
}

std::map<CTRVSerialCommunication::RackKey, CTRVSerialCommunication::PagerRecord>
CTRVSerialCommunication::GetAnnouncedPagers() const {
  CCriticalSectionLock table(m_tableLock);
  return m_announced;
}

// ---------------------------------------------------------------------------
// The tick's operation work

void CTRVSerialCommunication::TickOperations() {
  const int conn = m_connectionState.load();
  // The state without the lock chooses the work; each piece tests it again
  // under the lock before it acts.
  const int op = OperationStateUnlocked();
  // Only one kind of work starts per tick. A module request is sent only while identified, with no
  // complete list and nothing running; a finished list starts the key-number readout; after that,
  // supervision runs while idle or scanning.
  if (conn == kConnIdentified && !m_moduleListComplete.load() && op == kOpIdle) {
    SendModuleRequest();
  } else if (op == kOpModuleListComplete) {
    StartTestMenuReadout();
  } else if ((op == kOpIdle || op == kOpRackScan) && m_moduleListComplete.load()) {
    SupervisionStep();
  }

  // Time-outs.
  switch (OperationStateUnlocked()) {
    case kOpModuleListRequested:
      if (SincePlatformTick(m_operationStepTime.load()) >= kModuleListTimeoutMs) {
        // A unit that never completes its list would otherwise hold the
        // engine here until the connection is lost: ask once more, then
        // give up and let the tick begin a fresh list later. The request is
        // sent with the table lock held, as every other operation's step.
        CCriticalSectionLock table(m_tableLock);
        if (OperationState() != kOpModuleListRequested) break;
        // The count goes to 1 on the first time-out, which asks again, and to 2 on the second,
        // which gives up and resets it to 0. So the unit gets one retry per list.
        if (++m_moduleListAttempts < 2) {
          QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Module list timeout. Asking again.");
          // On success, SendModuleRequest has already put the state back to requested; on failure
          // the engine returns to idle and a later tick starts a fresh list.
          if (!SendModuleRequest()) SetOperationState(kOpIdle);
          m_operationStepTime.store(GetPlatformTick());
        } else {
          QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Module list timeout. Giving up.");
          m_moduleListAttempts = 0;
          SetOperationState(kOpIdle);
        }
      }
      break;
    case kOpRackScan:
      if (SincePlatformTick(m_operationStepTime.load()) >= kRackScanTimeoutMs) {
        QVN_LOGTS(kLogDebug, kLogMaskDetail, "Rack pos scan timeout.");
        CCriticalSectionLock table(m_tableLock);
        // Only an unfinished scan is ended; the next scan is started by SupervisionStep once its
        // interval has passed.
        if (OperationState() == kOpRackScan) SetOperationState(kOpIdle);
      }
      break;
    case kOpPagerRead:
    case kOpPagerWrite:
      TickPagerTransfer();
      break;
    case kOpUnitMemoryRead:
    case kOpUnitMemoryWrite:
      TickModuleTransfer();
      break;
    case kOpTestMenuOpen:
    case kOpTestMenuItem:
    case kOpTestMenuClose:
      TickTestMenu();
      break;
    default:
      break;
  }
}

void CTRVSerialCommunication::SupervisionStep() {
  // Priority order: a deferred write (only when idle), then queued reads, a parked read, a pending
  // read, the availability subscription, and last the periodic search.
  if (OperationStateUnlocked() == kOpIdle && StartDeferredWrite()) return;
  {
    CCriticalSectionLock table(m_tableLock);
    if (!m_readQueue.empty()) {
      // The tick looked at the state without the lock: a write the handler
      // thread began since then must not be ended here, or its request would
      // never hear of it again. The read waits for the next tick.
      if (!IdleOrScanningLocked()) return;
      // Setting idle ends a rack scan that may be running, because the read takes over the engine.
      // Reads are taken in RackKey order, not in order of arrival.
      SetOperationState(kOpIdle);
      const PagerRecord pager = m_readQueue.begin()->second;
      m_readQueue.erase(m_readQueue.begin());
      StartMobileDataReadLocked(pager);
      return;
    }
  }
  if (ResumeParkedRead()) return;
  bool pendingRead = false;
  if (StartPendingRead(pendingRead)) return;
  // The stored flag is the send result, so a failed subscription is tried again on a later tick.
  // It also waits while StartPendingRead reports a read that could not start yet.
  if (!pendingRead && !m_subscriptionSent.load()) {
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "Sending availability subscription.");
    m_subscriptionSent.store(SendAvailabilitySubscription());
    return;
  }
  const std::string number = GetPagerNumber();
  const std::string rack = GetRack();
  const uint32_t position = m_rackPosition.load();
  const uint32_t now = GetPlatformTick();
  // Search progress is shown only while neither fixed device is known. A nonzero report time means
  // a not-matching notice went out recently, and the search text is held back until
  // kSearchIntervalMs has passed. The time is then cleared, so later searches are no longer held
  // back.
  auto reportSearch = [&](bool withRack) {
    if (m_positionDeviceKnown.load() || m_numberDeviceKnown.load()) return;
    const uint32_t last = m_lastNotMatchingReportTime.load();
    if (last != 0 && now - last < kSearchIntervalMs) return;
    m_lastNotMatchingReportTime.store(0);
    if (!m_listener) return;
    if (withRack) {
      m_listener->OnProgressInfoFormat("STATUS_INFO_TRV_PAGER_SEARCH", " (%s : %u)", rack.c_str(),
                                       position);
    } else {
      m_listener->OnProgressInfoFormat("STATUS_INFO_TRV_PAGER_SEARCH", " (%s)", number.c_str());
    }
  };
  // The search by number comes first. Each search kind also needs kSearchGapMs since the other
  // kind, so the two alternate instead of going out in the same tick. The unsigned subtractions
  // stay correct when the platform tick wraps around.
  if (!number.empty() && now - m_lastAbsentQuestionTime.load() >= kSearchIntervalMs &&
      now - m_lastRackScanTime.load() >= kSearchGapMs) {
    reportSearch(false);
    QVN_LOGTS(kLogDebug, kLogMaskDetail,
              "Periodic send of absent question block for configured number '%s'.",
              number.c_str());
    SendAbsentQuestion(number);
    m_lastAbsentQuestionTime.store(now);
  } else if (!rack.empty() && now - m_lastRackScanTime.load() >= kSearchIntervalMs &&
             now - m_lastAbsentQuestionTime.load() >= kSearchGapMs) {
    reportSearch(true);
    QVN_LOGTS(kLogDebug, kLogMaskDetail,
              "Periodic scan of configured module address (%s) & rack pos (%u).", rack.c_str(),
              position);
    // StartRackPosRead sends the first read itself; the scan time is recorded afterwards for the
    // interval check above.
    StartRackPosRead();
    m_lastRackScanTime.store(now);
  }
}

bool CTRVSerialCommunication::SendAvailabilitySubscription() {
  if (SendBlock(CTrvSubscriptionBlock(CTrvSubscriptionBlock::kAvailability))) {
    QVN_LOG(kLogDebug, kLogMaskDetail, "Sent CTrvSubscriptionBlock (availability)");
    return true;
  }
  QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send CTrvSubscriptionBlock (availability)");
  return false;
}

bool CTRVSerialCommunication::SendAbsentQuestion(const std::string& number) {
  CTrvAbsentQuestionBlock question;
  question.SetPagerNumber(number);
  if (SendBlock(question)) return true;
  QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send absent req block (begin)");
  return false;
}

bool CTRVSerialCommunication::SendAbsentQuestion() {
  if (SendBlock(CTrvAbsentQuestionBlock(std::string("2")))) return true;
  QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send absent req block (begin)");
  return false;
}

// The block is wrapped in a mail block addressed to a module, which is how rack reads and
// test-menu keys reach the module named by the configured rack.
bool CTRVSerialCommunication::SendMailed(const std::string& address, const CTrvBaseBlock& block) {
  CTrvMailBlock mail;
  mail.SetDestinationAddress(address);
  mail.SetNestedBlock(block);
  return SendBlock(mail);
}

// ---------------------------------------------------------------------------
// Rack position scan

void CTRVSerialCommunication::StartRackPosRead() {
  {
    // The read image is reset to start at 0x12 and the state is set before the first request, so a
    // reply matched against the image finds it ready. The lock is released because
    // ContinueRackPosRead takes it itself.
    CCriticalSectionLock table(m_tableLock);
    m_readImage.Clear();
    m_readImage.SetStartAddress(0x12);
    m_retryCounter = 0;
    SetOperationState(kOpRackScan);
  }
  ContinueRackPosRead();
  m_operationStepTime.store(GetPlatformTick());
}

// Only a finished four-byte read reports a pager. It goes through UpdateRackDevice with no old
// number, after the lock is released, because that routine takes its own locks and calls the
// listener.
void CTRVSerialCommunication::ContinueRackPosRead() {
  std::string number;
  {
    CCriticalSectionLock table(m_tableLock);
    if (!ContinueRackPosReadLocked(number)) return;
  }
  QVN_LOG(kLogDebug, kLogMaskDetail, "Scan of selected rack pos completed. Mobile unit found.");
  UpdateRackDevice(number, "", GetRack(), static_cast<uint8_t>(m_rackPosition.load()));
}

bool CTRVSerialCommunication::ContinueRackPosReadLocked(std::string& number) {
  const uint32_t length = m_readImage.GetDataLength();
  QVN_LOG(kLogDebug, kLogMaskDetail, "ContinueRackPosRead - Read length = %u", length);
  // Only the missing bytes are asked for. At length 0 this reads 4 bytes from 0x12; if one byte
  // has arrived, it reads 3 bytes from 0x13. The length at the time of the request is kept in
  // m_requestedAtLength.
  if (length < 4) {
    CTrvMobileMemoryBlock request;
    request.SetControl(CTrvMobileMemoryBlock::kControlRead);
    request.SetRackPosition(m_rackPosition.load());
    request.SetRequestMarker();
    request.SetStartAddress(0x12 + length);
    request.SetByteCount(4 - length);
    m_requestedAtLength = length;
    if (!SendMailed(GetRack(), request)) {
      QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send CTrvMobileMemoryBlock (rack pos read)");
      SetOperationState(kOpIdle);
    }
    return false;
  }
  // With at least four bytes the scan ends either way; more than four bytes are thrown away and
  // nothing is reported.
  SetOperationState(kOpIdle);
  if (length > 4) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Unexpected length returned by device! Ignoring data!");
    return false;
  }
  CCircularBuffer data(8);
  m_readImage.GetData(data, true);
  const std::string bytes = data.PeekString(4);
  CCircularBuffer reversed(8);
  // The bytes are appended in reverse order, so bytes 01 02 03 04 are turned into the hex text of
  // 04 03 02 01.
  for (int i = 3; i >= 0; --i) reversed.Append(reinterpret_cast<const uint8_t*>(&bytes[i]), 1);
  number = reversed.ToHexString(false);
  return true;
}

// ---------------------------------------------------------------------------
// Presence reports

void CTRVSerialCommunication::OnAbsentAnswerBlock(const CTrvBaseBlock& block) {
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "CTrvAbsentAnswerBlock received.");
  const CTrvAbsentAnswerBlock report(block);
  // Answers and status reports are handled the same way: both go through UpdateRackDevice with
  // their text cleaned.
  UpdateRackDevice(WireText(report.GetPagerNumber()), WireText(report.GetOldPagerNumber()),
                   WireText(report.GetModuleAddress()), report.GetRackPosition());
}

void CTRVSerialCommunication::OnAbsentStatusBlock(const CTrvBaseBlock& block) {
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "CTrvAbsentStatusBlock received.");
  const CTrvAbsentStatusBlock report(block);
  UpdateRackDevice(WireText(report.GetPagerNumber()), WireText(report.GetOldPagerNumber()),
                   WireText(report.GetModuleAddress()), report.GetRackPosition());
}

CTRVSerialCommunication::PagerRecord CTRVSerialCommunication::PositionDevice() {
  // The copy is made under the mutex, so the caller never sees a record that is only half updated.
  qvn::platform::MutexLock lock(m_fixedDeviceMutex);
  return m_positionDevice;
}

CTRVSerialCommunication::PagerRecord CTRVSerialCommunication::NumberDevice() {
  qvn::platform::MutexLock lock(m_fixedDeviceMutex);
  return m_numberDevice;
}

void CTRVSerialCommunication::AbortTransferWithDeparted(const RackKey& key) {
  const int state = OperationState();
  // Only a pager transfer whose pager sits at the departed address and position is affected. The
  // caller holds the table lock.
  if (state != kOpPagerRead && state != kOpPagerWrite) return;
  if (m_transferPager.address != key.address || m_transferPager.position != key.position) return;
  if (state == kOpPagerRead) {
    if (m_listener) m_listener->OnStatusInfo("STATUS_INFO_TRV_PAGER_PARAMETER_ABORT");
    QVN_LOG(kLogDebug, kLogMaskDetail,
            "Aborting parameter read due to device removal from rack (or config change).");
    SetOperationState(kOpIdle);
    return;
  }
  // A write kept going would finish on the pager's return, after the device
  // handler has answered it as failed at the Logout: it ends here, failed,
  // before the removal is told, so it is answered once and while the device
  // is still known, and its remaining blocks are never sent.
  QVN_LOG(kLogDebug, kLogMaskGeneral,
          "Aborting parameter write due to device removal from rack (or config change).");
  FailMobileDataWrite();
}

// A non-empty number means a pager arrived, and an empty one means it left. The preferences are
// read once at the start, so the whole decision uses one consistent set.
void CTRVSerialCommunication::UpdateRackDevice(const std::string& number,
                                               const std::string& oldNumber,
                                               const std::string& address, uint8_t position) {
  RackPreferences preferences;
  preferences.pagerNumber = GetPagerNumber();
  preferences.rack = GetRack();
  preferences.rackPosition = m_rackPosition.load();
  const std::string& pagerNumber = preferences.pagerNumber;
  const std::string& rack = preferences.rack;
  const uint32_t rackPosition = preferences.rackPosition;
  // The number is left out of the status text when it is empty, as it is for a scan-only report.
  auto statusOf = [&](const char* name, const std::string& n, const std::string& a,
                      uint8_t p) {
    if (!m_listener) return;
    if (n.empty()) {
      m_listener->OnStatusInfoFormat(name, " (%s : %u)", a.c_str(), p);
    } else {
      m_listener->OnStatusInfoFormat(name, " (%s : %s : %u)", n.c_str(), a.c_str(), p);
    }
  };
  const RackKey key{address, position};

  if (!number.empty()) {
    const PagerRecord positionDevice = PositionDevice();
    const PagerRecord numberDevice = NumberDevice();
    const RackArrival arrival = ClassifyRackArrival(
        preferences, Known(m_positionDeviceKnown.load(), positionDevice),
        Known(m_numberDeviceKnown.load(), numberDevice), number, address, position);
    const bool matchesPosition = arrival.matchesPosition;
    const bool matchesNumber = arrival.matchesNumber;
    // The configured position held another known pager, and no removal was ever reported for it.
    // The call with an empty number takes the departure path for the old pager first: it clears
    // the old record, its queued read, its transfer and its announcement, and only then is the new
    // arrival handled. That call never recurses further.
    if (arrival.displaced == RackArrival::Displaced::kPositionPager) {
      statusOf("STATUS_INFO_TRV_PAGER_FOUND", number, address, position);
      QVN_LOG(kLogDebug, kLogMaskDetail,
              "Discovered new device at configured rack position. Got no notification of "
              "previous remove. Device number %s, module addr %s, rackpos %u.",
              number.c_str(), address.c_str(), position);
      m_positionDeviceKnown.store(false);
      UpdateRackDevice("", positionDevice.number, rack, static_cast<uint8_t>(rackPosition));
    } else if (arrival.displaced == RackArrival::Displaced::kMovedNumberPager) {
      statusOf("STATUS_INFO_TRV_PAGER_FOUND", number, address, position);
      QVN_LOG(kLogDebug, kLogMaskDetail,
              "Discovered device with configured number at new position (moved). Got no "
              "notification of previous remove. Device number %s, module addr %s, rackpos %u. "
              "(old values: %s, %s, %u)",
              number.c_str(), address.c_str(), position, pagerNumber.c_str(),
              numberDevice.address.c_str(), numberDevice.position);
      m_numberDeviceKnown.store(false);
      // The configured number turned up somewhere else, so its old position is reported as a
      // departure before the new one is recorded.
      UpdateRackDevice("", pagerNumber, numberDevice.address, numberDevice.position);
    }
    const PagerRecord record{address, number, position};
    // A pager that does not match is only remembered by its address and position. It is announced
    // once, and only when no fixed device is known and at least kNotMatchingQuietMs have passed
    // since connecting. The stored report time then holds back the search messages in
    // SupervisionStep.
    if (arrival.NotMatching()) {
      CCriticalSectionLock table(m_tableLock);
      if (m_notMatching.count(key) == 0) {
        m_notMatching[key] = record;
        QVN_LOG(kLogDebug, kLogMaskDetail,
                "New device in rack not matching preferences.Device number %s, module addr %s, "
                "rackpos %u. Preferences: %s, %s, %u.",
                number.c_str(), address.c_str(), position, pagerNumber.c_str(), rack.c_str(),
                rackPosition);
        const uint32_t connected = m_connectedTime.load();
        if (!m_positionDeviceKnown.load() && !m_numberDeviceKnown.load() && connected != 0 &&
            SincePlatformTick(connected) >= kNotMatchingQuietMs) {
          statusOf("STATUS_INFO_TRV_PAGER_FOUND_NOT_MATCHING_SETTINGS", number, address,
                   position);
          m_lastNotMatchingReportTime.store(GetPlatformTick());
        }
      } else {
        QVN_LOG(kLogDebug, kLogMaskDetail,
                "Re-discovery of device (already in rack) not matching preferences.Device "
                "number %s, module addr %s, rackpos %u. Preferences: %s, %s, %u.",
                number.c_str(), address.c_str(), position, pagerNumber.c_str(), rack.c_str(),
                rackPosition);
      }
      return;
    }
    {
      // The records are written before their known flags are raised.
      qvn::platform::MutexLock lock(m_fixedDeviceMutex);
      if (matchesPosition) m_positionDevice = record;
      if (matchesNumber) m_numberDevice = record;
    }
    if (matchesPosition) m_positionDeviceKnown.store(true);
    if (matchesNumber) m_numberDeviceKnown.store(true);
    CCriticalSectionLock table(m_tableLock);
    // A pager that is already queued or announced is not read again, so repeated presence reports
    // cost nothing. A pager that now matches is taken out of the not-matching set.
    if (m_readQueue.count(key) == 0 && m_announced.count(key) == 0) {
      m_readQueue[key] = record;
      QVN_LOG(kLogDebug, kLogMaskDetail,
              "New device in rack matching preferences. Parameters will be read...Device "
              "number %s, module addr %s, rackpos %u.",
              number.c_str(), address.c_str(), position);
      statusOf("STATUS_INFO_TRV_PAGER_FOUND", number, address, position);
      m_notMatching.erase(key);
    } else {
      QVN_LOG(kLogDebug, kLogMaskDetail,
              "Re-discovery of device (already in rack) matching preferences.Device number %s, "
              "module addr %s, rackpos %u.",
              number.c_str(), address.c_str(), position);
    }
    return;
  }

  // The pager has left.
  QVN_LOG(kLogDebug, kLogMaskDetail,
          "Device removed from rack! pager address = '%s', complete module address = '%s'",
          oldNumber.c_str(), address.c_str());
  // Both flags can be set, for a pager that was both at the configured position and carrying the
  // configured number; each clears its own record and shows its own removal status.
  const RackDeparture departure = ClassifyRackDeparture(preferences, oldNumber, address, position);
  if (departure.leavesPosition) {
    statusOf("STATUS_INFO_TRV_PAGER_REMOVED", oldNumber, address, position);
    qvn::platform::MutexLock lock(m_fixedDeviceMutex);
    m_positionDeviceKnown.store(false);
    m_positionDevice = PagerRecord();
  }
  if (departure.leavesNumber) {
    statusOf("STATUS_INFO_TRV_PAGER_REMOVED", oldNumber, address, position);
    qvn::platform::MutexLock lock(m_fixedDeviceMutex);
    m_numberDeviceKnown.store(false);
    m_numberDevice = PagerRecord();
  }
  std::string removedNumber;
  bool removed = false;
  {
    // The read queue, any running transfer, the announcement and the not-matching entry are all
    // cleared under one lock, so a read can no longer start for a pager that has gone.
    CCriticalSectionLock table(m_tableLock);
    m_readQueue.erase(key);
    AbortTransferWithDeparted(key);
    auto it = m_announced.find(key);
    if (it != m_announced.end()) {
      removedNumber = it->second.number;
      removed = true;
      m_announced.erase(it);
    }
    m_notMatching.erase(key);
  }
  // Only an announced pager is reported as removed, after the lock is released, under the number
  // it was announced with.
  if (removed && m_listener) m_listener->OnDeviceRemoved(removedNumber);
}
