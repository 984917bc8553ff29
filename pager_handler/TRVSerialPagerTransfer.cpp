// Reading and writing the parameter memory of a pager in the charging rack,
// through the central unit, block by block, with retries and time-outs.
#include <algorithm>

#include "common/Clock.h"
#include "loggfunc/loggfunc.h"
#include "loggfunc/tracker.h"
#include "pager_handler/TRVSerialCommunication.h"
#include "pager_handler/TrvBlocks.h"

using vlCommonClasses::CCriticalSectionLock;

// Two log lines keep their established text, whose "% x" carries a blank
// flag that the C library ignores for unsigned conversions.
#pragma GCC diagnostic ignored "-Wformat"

namespace {

// Hex-encodes a byte string through a CCircularBuffer sized for eight bytes. Every call in this
// file passes a four-byte slice.
std::string HexOf(const std::string& bytes) {
  CCircularBuffer buffer(8);
  buffer.Append(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  return buffer.ToHexString(false);
}

}  // namespace

// ---------------------------------------------------------------------------
// Answers of a pager (and of the rack position scan)

void CTRVSerialCommunication::OnMobileMemoryBlock(const CTrvBaseBlock& block) {
  const CTrvMobileMemoryBlock answer(block);
  const uint32_t status = answer.GetMessageStatus();
  const uint32_t control = answer.GetControl();
  // The state is read here without the table lock. OnMobileMemoryAnswer checks it again under the
  // lock before a read or write transfer uses the answer.
  const int state = OperationStateUnlocked();
  QVN_LOG(kLogDebug, kLogMaskDetail,
          "CTrvMobileMemoryBlock received! Message status: 0x%x. Control: 0x%x. m_state: 0x%x",
          status, control, static_cast<unsigned>(state));
  // Answers that arrive while no scan, read or write is running are logged and dropped.
  if (state != kOpRackScan && state != kOpPagerRead && state != kOpPagerWrite) return;
  OnMobileMemoryAnswer(answer, state);
  // Runs after the answer has been handled and the lock released. Any pager announcement that
  // CompleteMobileDataRead queued is delivered here, outside the table lock.
  AnnounceCompletedRead();
}

// Routes one pager answer by the state its caller saw. Read and write answers go, under the table
// lock, to OnMobileReadAnswer or OnMobileWriteAnswer. Rack-scan answers are handled below, taking
// the lock only in short sections.
void CTRVSerialCommunication::OnMobileMemoryAnswer(const CTrvMobileMemoryBlock& answer,
                                                   int state) {
  const uint32_t status = answer.GetMessageStatus();
  const uint32_t control = answer.GetControl();
  if (state != kOpRackScan) {
    CCriticalSectionLock table(m_tableLock);
    // The state was read without the lock: a transfer that ended since (or
    // gave way to another) takes no answer.
    if (OperationState() != state) return;
    // An answer of an earlier, abandoned transfer must not feed this one.
    const std::string reply = answer.GetReplyAddress();
    // Only answers that carry this field are compared with the module address of the running
    // transfer. Answers without it pass through.
    if (answer.HasField(0x57) && reply != m_transferPager.address) {
      QVN_LOG(kLogDebug, kLogMaskDetail,
              "CTrvMobileMemoryBlock from '%s' ignored; the transfer runs with '%s'.",
              reply.c_str(), m_transferPager.address.c_str());
      return;
    }
    // Refreshing the step time makes the tick's kPagerTimeoutMs count from the last answer
    // accepted for the transfer.
    m_operationStepTime.store(GetPlatformTick());
    if (state == kOpPagerRead) {
      OnMobileReadAnswer(answer);
    } else {
      OnMobileWriteAnswer(answer);
    }
    return;
  }
  // The rack position scan; presence changes are reported without the table
  // lock, so it is only taken around the image, the acknowledgement and the
  // state.
  m_operationStepTime.store(GetPlatformTick());
  // For the scan, status 1 only refreshes the step time; nothing else happens.
  if (status == 1) return;
  if (control == CTrvMobileMemoryBlock::kControlEndOfTransfer) {
    bool acknowledged;
    {
      CCriticalSectionLock table(m_tableLock);
      // An end of transfer is acknowledged with status 2. The acknowledgement goes to the reply
      // address, because the state is still the scan.
      acknowledged = SendMobileReadAck(answer, true, 2);
      // A read that ended the scan meanwhile keeps running.
      if (!acknowledged && OperationState() == kOpRackScan) SetOperationState(kOpIdle);
    }
    if (!acknowledged) {
      QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send mobile memory read response!");
      return;
    }
    {
      // An end that brought no byte would have the same bytes asked for
      // again without end: it counts as a failed attempt, and the scan ends
      // when they run out.
      CCriticalSectionLock table(m_tableLock);
      // Progress is measured against the length held when the last block was asked for. For
      // example, if the request went out at length 64 and the image is still 64 bytes at the end,
      // m_retryCounter goes up. Once it passes kPagerReadRetries, the scan ends.
      if (m_readImage.GetDataLength() == m_requestedAtLength &&
          ++m_retryCounter > kPagerReadRetries) {
        QVN_LOGTS(kLogDebug, kLogMaskDetail,
                  "Rack pos scan: %u ends of transfer without data. Giving up.",
                  m_retryCounter);
        if (OperationState() == kOpRackScan) SetOperationState(kOpIdle);
        return;
      }
    }
    // Continues the scan after the table lock has been released.
    ContinueRackPosRead();
    return;
  }
  if (status == 0) {
    const std::string data = answer.GetData();
    bool parsed;
    bool acknowledged = false;
    {
      CCriticalSectionLock table(m_tableLock);
      // Empty data is rejected without parsing. Only data that parses into the image is
      // acknowledged, with status 0.
      parsed = !data.empty() && m_readImage.Parse(data, true);
      if (parsed) {
        acknowledged = SendMobileReadAck(answer, true, 0);
        if (!acknowledged && OperationState() == kOpRackScan) SetOperationState(kOpIdle);
      }
    }
    if (parsed) {
      if (!acknowledged)
        QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send mobile memory read response!");
    } else {
      QVN_LOG(kLogDebug, kLogMaskGeneral,
              "Wrong address / error in received data. Ignoring, likely belonging to an old "
              "aborted / timed out request.");
    }
    return;
  }
  // For this status, any device recorded at the scanned rack position is passed to
  // UpdateRackDevice with an empty first argument.
  if (status == 0x13) {
    QVN_LOGTS(kLogDebug, kLogMaskDetail,
              "No pager found reply for configured module address & rack position.\n_"
              "                                    NOTE: It usually takes some time before new "
              "pager is seen.");
    const PagerRecord positionDevice = PositionDevice();
    if (!positionDevice.number.empty())
      UpdateRackDevice("", positionDevice.number, GetRack(),
                       static_cast<uint8_t>(m_rackPosition.load()));
  } else {
    QVN_LOGTS(kLogDebug, kLogMaskDetail,
              "Bad status(0x % x) / control(0x % x) code in received mobile memory block!\n",
              status, control);
  }
  // Moves the last scan stamp back by the interval minus the gap. A test that waits
  // kSearchIntervalMs from this stamp is therefore met kSearchGapMs from now. For example, with
  // 10000 and 2000, the stamp is now minus 8000, so the wait ends after 2000 ms.
  m_lastRackScanTime.store(GetPlatformTick() - (kSearchIntervalMs - kSearchGapMs));
  CCriticalSectionLock table(m_tableLock);
  // A read may have replaced the scan in the meantime; only a scan that is still running is set
  // idle.
  if (OperationState() == kOpRackScan) SetOperationState(kOpIdle);
}

// Builds the acknowledgement for a received block. Every call in this file passes accepted as
// true, so the status is the one given. The block number is copied only when it is not zero.
// Returns whether SendMailed succeeded.
bool CTRVSerialCommunication::SendMobileReadAck(const CTrvMobileMemoryBlock& received,
                                                bool accepted, uint32_t status) {
  CTrvMobileMemoryBlock ack;
  ack.SetMessageStatus(accepted ? status : 0x0E);
  if (received.GetBlockNumber() != 0) ack.SetBlockNumber(received.GetBlockNumber());
  // A transfer's acknowledgement goes to the module it runs with; only the
  // scan, which has no pager yet, answers the reply address.
  const std::string destination =
      OperationState() == kOpRackScan ? received.GetReplyAddress() : m_transferPager.address;
  if (SendMailed(destination, ack)) return true;
  QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send CTrvMobileMemoryBlock (read ack/nak)");
  return false;
}

// ---------------------------------------------------------------------------
// Pager read

bool CTRVSerialCommunication::StartMobileDataRead(const PagerRecord& pager) {
  // A read may start from idle or during a rack scan, taking the scan's place. A running read or
  // write refuses it, and the caller gets false.
  CCriticalSectionLock table(m_tableLock);
  const int state = OperationState();
  if (state != kOpIdle && state != kOpRackScan) return false;
  StartMobileDataReadLocked(pager);
  return true;
}

void CTRVSerialCommunication::StartMobileDataReadLocked(const PagerRecord& pager) {
  m_transferPager = pager;
  m_readImage.Clear();
  m_retryCounter = 0;
  // A pager whose key is already announced gets no transfer. The listener receives the image just
  // cleared, with false, and the operation state is left as it was.
  if (m_announced.count(pager.Key())) {
    if (m_listener) m_listener->OnParameters(pager.number, m_readImage, false);
    return;
  }
  if (m_listener) m_listener->OnProgressInfo("STATUS_INFO_TRV_PAGER_PARAMETER_READ");
  SetOperationState(kOpPagerRead);
  // A failed first send ends in FailMobileDataRead, which sets the state idle. The step time is
  // stored in either case.
  ContinueMobileDataRead();
  m_operationStepTime.store(GetPlatformTick());
}

// Asks for the next block from the current image length, at most 64 bytes. For example, with 200
// bytes held and an image size of 256, it asks for 56 bytes from address 200. A full image
// completes the read instead.
void CTRVSerialCommunication::ContinueMobileDataRead() {
  const uint32_t length = m_readImage.GetDataLength();
  if (length >= kPagerImageSize) {
    CompleteMobileDataRead();
    return;
  }
  CTrvMobileMemoryBlock request;
  request.SetControl(CTrvMobileMemoryBlock::kControlRead);
  request.SetRackPosition(m_transferPager.position);
  request.SetRequestMarker();
  request.SetStartAddress(length);
  request.SetByteCount(std::min<uint32_t>(64, kPagerImageSize - length));
  // Recorded so that an end of transfer can tell whether this request added any bytes.
  m_requestedAtLength = length;
  if (!SendMailed(m_transferPager.address, request)) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send CTrvMobileMemoryBlock (read prep)");
    FailMobileDataRead();
  }
}

// Returns to idle first, then tells the listener about the failure under the transfer's pager
// number.
void CTRVSerialCommunication::FailMobileDataRead() {
  SetOperationState(kOpIdle);
  if (!m_listener) return;
  m_listener->OnStatusInfo("STATUS_INFO_TRV_PAGER_PARAMETER_READ_FAILED");
  m_listener->OnParametersFailed(m_transferPager.number);
}

// Runs with the table lock held, from ContinueMobileDataRead. The listener's status call is made
// here, but the device announcement is only queued.
void CTRVSerialCommunication::CompleteMobileDataRead() {
  const uint32_t length = m_readImage.GetDataLength();
  if (m_listener) m_listener->OnStatusInfo("STATUS_INFO_TRV_PAGER_PARAMETER_READ_SUCCESS");
  QVN_LOG(kLogDebug, kLogMaskDetail, "Parameter read from mobile unit (%u bytes) has completed!",
          length);
  CCircularBuffer data(kPagerImageSize);
  m_readImage.GetData(data, true);
  const std::string bytes = data.PeekString(data.GetLength());
  // The identity is the hex text of the last four bytes, from offset 252 up to 256.
  const std::string identity = HexOf(bytes.substr(252, 4));
  PagerRecord pager = m_transferPager;
  if (pager.number.empty()) {
    // When no number was given, it comes from the four bytes at 0x12, reversed before hex
    // encoding, so the byte stored last comes first.
    std::string number = bytes.substr(0x12, 4);
    std::reverse(number.begin(), number.end());
    pager.number = HexOf(number);
  }
  SetOperationState(kOpIdle);
  std::string replaced;
  bool announce = false;
  // m_announced is keyed by pager.Key(). A new key is announced. The same key with another number
  // records the old number as replaced and overwrites the entry. The same number announces
  // nothing.
  auto it = m_announced.find(pager.Key());
  if (it == m_announced.end()) {
    m_announced[pager.Key()] = pager;
    announce = true;
  } else if (it->second.number != pager.number) {
    replaced = it->second.number;
    it->second = pager;
    announce = true;
  }
  if (!announce) return;
  // Told once the table lock is released (AnnounceCompletedRead); the image
  // is a copy, as a new transfer may start meanwhile.
  m_announcement.reset(new Announcement{pager, replaced, identity, m_readImage});
}

// Swapping under the lock takes the announcement out, so each one is delivered once. The listener
// is then called without the lock held: removal of a replaced number first, then the addition with
// the copied image.
void CTRVSerialCommunication::AnnounceCompletedRead() {
  std::unique_ptr<Announcement> done;
  {
    CCriticalSectionLock table(m_tableLock);
    done.swap(m_announcement);
  }
  if (!done || !m_listener) return;
  if (!done->replaced.empty()) m_listener->OnDeviceRemoved(done->replaced);
  m_listener->OnDeviceAddedWithImage(done->pager.number, "57x", "N/A", "1.1", done->pager.number,
                                     done->identity, done->image);
}

// Called under the table lock with the state already checked to be a read. Status 1 is ignored.
// Progress resets the retry count. An end without new bytes, or any other status besides 0, costs
// one retry.
void CTRVSerialCommunication::OnMobileReadAnswer(const CTrvMobileMemoryBlock& answer) {
  const uint32_t status = answer.GetMessageStatus();
  const uint32_t control = answer.GetControl();
  if (status == 1) return;
  const bool endOfTransfer = control == CTrvMobileMemoryBlock::kControlEndOfTransfer;
  if (endOfTransfer) {
    // On a failed acknowledgement the read goes idle without the listener being told.
    if (!SendMobileReadAck(answer, true, 2)) {
      SetOperationState(kOpIdle);
      QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send mobile memory read response!");
      return;
    }
    // Bytes arrived since the request, so the attempt counter starts over and the next block is
    // asked for.
    if (m_readImage.GetDataLength() > m_requestedAtLength) {
      m_retryCounter = 0;
      ContinueMobileDataRead();
      return;
    }
    // An end that brought no byte (no data, or a record of none) would have
    // the same block asked for again without end: it counts as a failed
    // attempt, as a bad status does.
  } else if (status == 0) {
    const std::string data = answer.GetData();
    // Unparsable data counts no retry. If nothing better arrives, the tick's time-out retries the
    // block.
    if (data.empty() || !m_readImage.Parse(data, true)) {
      QVN_LOG(kLogDebug, kLogMaskGeneral,
              "Wrong address / error in received data. Ignoring, likely belonging to an old "
              "aborted / timed out request.");
      return;
    }
    // A failed acknowledgement sets the state idle, so the progress report below is skipped.
    if (!SendMobileReadAck(answer, true, 0)) {
      SetOperationState(kOpIdle);
      QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send mobile memory read response!");
    }
    if (OperationState() == kOpPagerRead) {
      const uint32_t length = m_readImage.GetDataLength();
      if (m_listener)
        m_listener->OnProgressInfoFormat("STATUS_INFO_TRV_PAGER_PARAMETER_READ", " (%u%%)",
                                         (length * 100) >> 8);
      QVN_LOGTS(kLogDebug, kLogMaskDetail, "Length read so far: %u bytes", length);
    }
    return;
  }
  ++m_retryCounter;
  // Allows kPagerReadRetries repeats after the first attempt. That is why the logs count attempt
  // m_retryCounter + 1 of kPagerReadRetries + 1.
  if (m_retryCounter <= kPagerReadRetries) {
    if (m_listener)
      m_listener->OnProgressInfoFormat("STATUS_INFO_TRV_PAGER_PARAMETER_READ_RETRYING",
                                       " (%u/%u)", m_retryCounter, kPagerReadRetries);
    if (endOfTransfer) {
      QVN_LOGTS(kLogDebug, kLogMaskDetail,
                "End of transfer without data (received: %u bytes).\n"
                "Retrying (attempt %u of %u).",
                m_readImage.GetDataLength(), m_retryCounter + 1, kPagerReadRetries + 1);
    } else {
      QVN_LOGTS(kLogDebug, kLogMaskDetail,
                "Bad status(0x % x) / control(0x % x) code in received mobile memory block!\n"
                "Retrying (attempt %u of %u).",
                status, control, m_retryCounter + 1, kPagerReadRetries + 1);
    }
    // The image length has not changed, so the same start address is asked for again.
    ContinueMobileDataRead();
    return;
  }
  if (endOfTransfer) {
    QVN_LOG(kLogDebug, kLogMaskGeneral,
            "End of transfer without data (received: %u bytes).\n"
            "All attempts to read mobile data failed. Giving up!\n",
            m_readImage.GetDataLength());
  } else {
    QVN_LOG(kLogDebug, kLogMaskGeneral,
            "Bad status (0x%x) / control (0x%x) code in received mobile memory block!\n"
            "All attempts to read mobile data failed. Giving up!\n",
            status, control);
  }
  // The device handler waits for an answer to its read; it hears of the end.
  FailMobileDataRead();
}

// ---------------------------------------------------------------------------
// Pager write

bool CTRVSerialCommunication::StartMobileDataWrite(const PagerRecord& pager,
                                                   const CIntelHex& image) {
  // A write starts only from idle; unlike a read, it does not replace a running rack scan.
  CCriticalSectionLock table(m_tableLock);
  if (OperationState() != kOpIdle) return false;
  StartMobileDataWriteLocked(pager, image);
  return true;
}

void CTRVSerialCommunication::StartMobileDataWriteLocked(const PagerRecord& pager,
                                                         const CIntelHex& image) {
  m_retryCounter = 0;
  m_timeoutCounter = 0;
  m_transferPager = pager;
  SetOperationState(kOpPagerWrite);
  m_recordLines.clear();
  // The image's last line is taken as the end-of-file line and removed from the queue. The
  // remaining lines are kept in m_pagerLines, so that every retry can start again from the first
  // block.
  image.GetLines(m_recordLines);
  m_pagerTotalLines = static_cast<uint32_t>(m_recordLines.size());
  if (m_listener)
    m_listener->OnProgressInfoFormat("STATUS_INFO_TRV_PAGER_PARAMETER_WRITE", " %u",
                                     m_retryCounter + 1);
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "Starting write to number '%s', module addr '%s', rackpos %u",
            pager.number.c_str(), pager.address.c_str(), pager.position);
  for (const std::string& line : m_recordLines)
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "%s - %u bytes, '%s'.",
              "CTRVSerialCommunication::StartMobileDataWrite",
              static_cast<unsigned>(line.size()), line.c_str());
  m_endOfFileLine.clear();
  if (!m_recordLines.empty()) {
    m_endOfFileLine = m_recordLines.back();
    m_recordLines.pop_back();
  }
  m_pagerLines = m_recordLines;
  PrepareMobileDataWrite();
}

// Refills the queue from m_pagerLines and restarts block numbering, then sends the write
// preparation. An answer with status 1 then triggers the first block, and a retry repeats the
// whole sequence.
void CTRVSerialCommunication::PrepareMobileDataWrite() {
  m_recordLines = m_pagerLines;
  m_pagerWriteStep = kPagerWriteSendingBlocks;
  m_pagerBlockCounter = 0;
  CTrvMobileMemoryBlock request;
  request.SetControl(CTrvMobileMemoryBlock::kControlWritePrepare);
  request.SetRackPosition(m_transferPager.position);
  request.SetRequestMarker();
  if (SendMailed(m_transferPager.address, request)) {
    m_operationStepTime.store(GetPlatformTick());
    return;
  }
  QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send CTrvMobileMemoryBlock (write prep)");
  FailMobileDataWrite();
}

void CTRVSerialCommunication::FailMobileDataWrite() {
  SetOperationState(kOpIdle);
  if (m_listener)
    m_listener->OnParametersSetFailed(m_transferPager.number,
                                      "STATUS_INFO_TRV_PAGER_PARAMETER_WRITE_FAILED");
}

// Sends the next queued line as a numbered block. Once the queue is empty it sends one end of
// transfer. An acknowledgement arriving after that completes the write.
void CTRVSerialCommunication::ContinueMobileDataWrite() {
  if (OperationState() != kOpPagerWrite) {
    QVN_LOG(kLogError, 0, "%s - Unexpected call", "CTRVSerialCommunication::ContinueMobileDataWrite");
    return;
  }
  // An image holding only its end-of-file line goes straight from the preparation to the end of
  // transfer.
  if (m_recordLines.empty()) {
    if (m_pagerWriteStep != kPagerWriteSendingBlocks) {
      QVN_LOG(kLogDebug, kLogMaskDetail, "Parameter write successful.");
      SetOperationState(kOpIdle);
      if (m_listener)
        m_listener->OnParametersSet(m_transferPager.number,
                                    "STATUS_INFO_TRV_PAGER_PARAMETER_WRITE_SUCCESS");
      return;
    }
    QVN_LOG(kLogDebug, kLogMaskDetail,
            "All data blocks have been sent. Sending 'End of data transfer'.");
    m_pagerWriteStep = kPagerWriteEndSent;
  }
  CTrvMobileMemoryBlock block;
  if (m_pagerWriteStep == kPagerWriteEndSent) {
    block.SetControl(CTrvMobileMemoryBlock::kControlEndOfTransfer);
  } else {
    // Block numbers start at 1 after each preparation.
    ++m_pagerBlockCounter;
    block.SetBlockNumber(m_pagerBlockCounter);
    // Each data line travels with the end-of-file line appended. For lines A, B and E, the blocks
    // are A+E and B+E, followed by the end of transfer.
    block.SetData(m_recordLines.front() + m_endOfFileLine);
    m_recordLines.pop_front();
  }
  // A successful send returns without refreshing the step time, so the write time-out keeps
  // counting from the last accepted answer.
  if (SendMailed(m_transferPager.address, block)) return;
  QVN_LOG(kLogDebug, kLogMaskGeneral,
          "Failed to send CTrvMobileMemoryBlock (write writeState=%u, block number=%u)",
          static_cast<unsigned>(m_pagerWriteStep), m_pagerBlockCounter);
  FailMobileDataWrite();
}

// Called under the table lock during a write. Status 1 means prepared, 0 means a block was
// received, and 2 means stored. Any other status costs a retry and restarts the write from the
// preparation.
void CTRVSerialCommunication::OnMobileWriteAnswer(const CTrvMobileMemoryBlock& answer) {
  const uint32_t status = answer.GetMessageStatus();
  switch (status) {
    case 1:
      if (m_listener)
        m_listener->OnProgressInfoFormat("STATUS_INFO_TRV_PAGER_PARAMETER_WRITE", " %u",
                                         m_retryCounter + 1);
      QVN_LOG(kLogDebug, kLogMaskDetail, "Mobile unit prepared for write. Sending first block.");
      ContinueMobileDataWrite();
      return;
    case 0:
      if (m_listener)
        m_listener->OnProgressInfoFormat("STATUS_INFO_TRV_PAGER_PARAMETER_WRITE", " %u (%u%%)",
                                         m_retryCounter + 1,
                                         m_pagerBlockCounter * 100 / std::max(1u, m_pagerTotalLines));
      QVN_LOG(kLogDebug, kLogMaskDetail, "Mobile unit has received block %u. Sending next block.",
              m_pagerBlockCounter);
      ContinueMobileDataWrite();
      return;
    case 2:
      QVN_LOG(kLogDebug, kLogMaskDetail, "Data successfully stored.");
      SetOperationState(kOpIdle);
      if (m_listener)
        m_listener->OnParametersSet(m_transferPager.number,
                                    "STATUS_INFO_TRV_PAGER_PARAMETER_WRITE_SUCCESS");
      return;
    default:
      break;
  }
  ++m_retryCounter;
  // A rejection restarts the whole write from the preparation; blocks already sent are sent again.
  if (m_retryCounter <= kPagerWriteRetries) {
    QVN_LOG(kLogDebug, kLogMaskGeneral,
            "Write rejected by mobile unit (status: 0x%x, blocknr: %u). Retrying (attempt %u of "
            "%u).",
            status, answer.GetBlockNumber(), m_retryCounter + 1, kPagerWriteRetries + 1);
    if (m_listener)
      m_listener->OnProgressInfoFormat("STATUS_INFO_TRV_PAGER_PARAMETER_WRITE_RETRYING", " (%u)",
                                       m_retryCounter + 1);
    PrepareMobileDataWrite();
    return;
  }
  QVN_LOG(kLogDebug, kLogMaskGeneral,
          "Write rejected by mobile unit (status: 0x%x, blocknr: %u). All attempts failed. "
          "Giving up!",
          status, answer.GetBlockNumber());
  FailMobileDataWrite();
}

// ---------------------------------------------------------------------------
// Time-outs (tick)

void CTRVSerialCommunication::TickPagerTransfer() {
  // The timed part runs under the lock. An announcement it may have queued, when a retried read
  // finds the image full, is delivered afterwards without the lock.
  TickPagerTransferLocked();
  AnnounceCompletedRead();
}

void CTRVSerialCommunication::TickPagerTransferLocked() {
  CCriticalSectionLock table(m_tableLock);
  const int state = OperationState();
  // Nothing happens until kPagerTimeoutMs has passed since the last step. In idle or scan states
  // nothing happens even then.
  if (SincePlatformTick(m_operationStepTime.load()) < kPagerTimeoutMs) return;
  if (state == kOpPagerRead) {
    ++m_retryCounter;
    // Time-outs share m_retryCounter with bad answers and ends without data. Progress through a
    // new block resets that counter.
    if (m_retryCounter > kPagerReadRetries) {
      QVN_LOGTS(kLogDebug, kLogMaskDetail, "All attempts to read mobile data failed. Giving up!");
      FailMobileDataRead();
      return;
    }
    if (m_listener)
      m_listener->OnProgressInfoFormat("STATUS_INFO_TRV_PAGER_PARAMETER_READ_RETRYING",
                                       " (%u/%u)", m_retryCounter, kPagerReadRetries);
    QVN_LOGTS(kLogDebug, kLogMaskDetail,
              "Timeout waiting for mobile data or 'end of transfer' report (received: %u, "
              "expected: %u bytes)\n                         Retrying block (attempt %u of %u).",
              m_readImage.GetDataLength(), kPagerImageSize, m_retryCounter + 1,
              kPagerReadRetries + 1);
    // The step time restarts so that the next time-out is measured from this retry.
    m_operationStepTime.store(GetPlatformTick());
    ContinueMobileDataRead();
  } else if (state == kOpPagerWrite) {
    ++m_retryCounter;
    ++m_timeoutCounter;
    // Either limit ends the write. m_timeoutCounter counts only time-outs and is reset only when a
    // write starts, while m_retryCounter also counts rejections.
    if (m_retryCounter > kPagerWriteRetries || m_timeoutCounter > kPagerWriteTimeouts) {
      QVN_LOG(kLogDebug, kLogMaskGeneral,
              "Timeout waiting for write ack. All attempts failed.Giving up!");
      FailMobileDataWrite();
      return;
    }
    QVN_LOG(kLogDebug, kLogMaskGeneral,
            "Timeout waiting for write ack. Retrying (attempt %u of %u (%u of %u at timeout)).",
            m_retryCounter + 1, kPagerWriteRetries + 1, m_timeoutCounter + 1,
            kPagerWriteTimeouts + 1);
    if (m_listener)
      m_listener->OnProgressInfoFormat("STATUS_INFO_TRV_PAGER_PARAMETER_WRITE_RETRYING", " (%u)",
                                       m_retryCounter + 1);
    m_operationStepTime.store(GetPlatformTick());
    // The write starts again from the preparation and the first block, with the queue refilled.
    PrepareMobileDataWrite();
  }
}
