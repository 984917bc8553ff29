/*
 * Simulates a central unit on the far end of a serial line for tests. One thread polls the line
 * descriptor and an eventfd, feeds the bytes through TrvNextUnit, records each unit, acknowledges
 * frames and dispatches them by message id to a handler table, while test threads set the
 * identity, password, modules, rack of pagers and module memory, inject one-shot faults and wait
 * on the recorded units. Every write passes through WriteAll, which serializes it on m_writeMutex
 * and reports it to the observer. m_mutex guards the shared settings and records and is released
 * before a handler runs or bytes are written.
 */
#include "sim/central_unit.h"

#include <algorithm>
#include <list>

#include "pager_handler/IntelHex.h"
#include "pager_handler/TrvBlocks.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>

#include "pager_handler/TrvBlocks.h"
#include "pager_handler/TrvPassword.h"
#include "sim/line_rate.h"

namespace qvn::sim {

namespace {

std::string Encoded(const CTrvBaseBlock& block) {
  CCircularBuffer out(64);
  block.Encode(out);
  return out.PeekString(out.GetLength());
}

// Bytes that begin no unit: no EOT, ACK or NAK and no hex digit.
const char kGarbage[] = "\x7f~zz?\x10noise";

// An Intel hex data record of 0 bytes at `from`: well formed, continues the
// image, adds nothing to it.
std::string EmptyHexRecord(uint32_t from) {
  // The checksum is the two's complement of the byte sum of count, both address bytes and type;
  // count and type are 0 and only the low byte of the sum matters. Example: from 0x1234 sums 0x12
  // + 0x34 = 0x46, giving checksum 0xBA and the record :00123400BA.
  const unsigned sum = (from >> 8) + from;
  char record[16];
  // Only the low 16 address bits appear; the record is 11 characters and fits the 16-byte buffer.
  std::snprintf(record, sizeof record, ":00%04X00%02X", from & 0xFFFFu,
                static_cast<unsigned>(static_cast<uint8_t>(-sum)));
  return record;
}

}  // namespace

CentralUnitSim::CentralUnitSim(int fd) : m_fd(fd) {
  // Five handlers are installed by default; SetHandler replaces or removes any of them by message
  // id.
  m_handlers[CTrvSyncBlock::kId] = [](CentralUnitSim& s, const CTrvBaseBlock& b) {
    s.HandleSync(b);
  };
  m_handlers[CTrvReqBlock::kId] = [](CentralUnitSim& s, const CTrvBaseBlock& b) {
    s.HandleReq(b);
  };
  m_handlers[CTrvModuleReqBlock::kId] = [](CentralUnitSim& s, const CTrvBaseBlock& b) {
    s.HandleModuleReq(b);
  };
  m_handlers[CTrvMailBlock::kId] = [](CentralUnitSim& s, const CTrvBaseBlock& b) {
    s.HandleMail(b);
  };
  m_handlers[CTrvAbsentQuestionBlock::kId] = [](CentralUnitSim& s, const CTrvBaseBlock& b) {
    s.HandleAbsentQuestion(b);
  };
}

CentralUnitSim::~CentralUnitSim() { Stop(); }

bool CentralUnitSim::Start() {
  // Refuses a second start while the thread runs, and a start without a line descriptor.
  if (m_thread.joinable() || m_fd < 0) return false;
  m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wakeFd < 0) return false;
  m_stop = false;
  m_thread = std::thread(&CentralUnitSim::ThreadMain, this);
  return true;
}

void CentralUnitSim::Stop() {
  if (!m_thread.joinable()) return;
  m_stop = true;
  const uint64_t one = 1;
  // Writing to the eventfd wakes the poll so the thread sees m_stop at once; the write result is
  // ignored.
  if (write(m_wakeFd, &one, sizeof one) < 0) {
  }
  // The thread is joined before the eventfd is closed, so it never polls a closed descriptor.
  m_thread.join();
  close(m_wakeFd);
  m_wakeFd = -1;
}

void CentralUnitSim::SetPassword(const std::string& password) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_password = password;
}

void CentralUnitSim::SetIdentity(uint32_t moduleType, const std::string& version) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_moduleType = moduleType;
  m_version = version;
}

void CentralUnitSim::SetHandler(uint32_t messageId, Handler handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // An empty handler removes the entry, so frames of that id are still acknowledged but not
  // answered.
  if (handler) {
    m_handlers[messageId] = std::move(handler);
  } else {
    m_handlers.erase(messageId);
  }
}

void CentralUnitSim::InjectFault(Fault fault, int times) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Each call appends times copies; zero or a negative count adds nothing.
  for (int i = 0; i < times; ++i) m_faults.push_back(fault);
}

bool CentralUnitSim::TakeFault(Fault fault) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only the first matching entry is taken out, so queued faults of other kinds stay in place and
  // each injected fault acts once.
  for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
    if (*it == fault) {
      m_faults.erase(it);
      return true;
    }
  }
  return false;
}

void CentralUnitSim::StartStream(uint32_t messageId, int intervalMs) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streamId = messageId;
    // A non-positive interval is raised to 1 ms; StopStream uses 0 to turn streaming off.
    m_streamIntervalMs = intervalMs > 0 ? intervalMs : 1;
  }
  const uint64_t one = 1;
  // Wakes the thread so the first streamed frame goes out without waiting out the current poll
  // timeout; before Start there is no eventfd to write to.
  if (m_wakeFd >= 0 && write(m_wakeFd, &one, sizeof one) < 0) {
  }
}

void CentralUnitSim::StopStream() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_streamIntervalMs = 0;
}

void CentralUnitSim::SetObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_observer = std::move(observer);
}

// ---------------------------------------------------------------------------
// Sending

bool CentralUnitSim::WriteAll(const std::string& bytes) {
  // The observer is copied under m_mutex and called after all locks are released, so it may call
  // back into the simulator.
  Observer observer;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    observer = m_observer;
  }
  {
    std::lock_guard<std::mutex> lock(m_writeMutex);
    // Each write first waits on m_arrival, which OnBytes feeds with every received byte count
    // through Note, and then goes out at m_baud.
    m_arrival.Wait();
    // A failed write returns false without counting the bytes or telling the observer.
    if (!WriteToLine(m_fd, bytes, m_baud)) return false;
    m_bytesSent += bytes.size();
  }
  if (observer) observer(true, bytes);
  return true;
}

bool CentralUnitSim::Send(const CTrvBaseBlock& block) {
  std::string bytes = Encoded(block);
  if (!block.IsAckForm() && !block.IsNakForm()) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only data frames are kept for a NAK resend; an ACK or NAK sent in between does not replace
    // the frame to repeat.
    m_lastFrame = bytes;
  }
  // Faults are applied after the frame is stored, so a resend after the resulting NAK carries the
  // intact frame. The checksum fault inverts every bit of the final byte; the garbage fault puts
  // kGarbage in front.
  if (TakeFault(Fault::kBadChecksum) && !bytes.empty()) bytes.back() = static_cast<char>(~bytes.back());
  if (TakeFault(Fault::kGarbageBefore)) bytes.insert(0, kGarbage);
  return WriteAll(bytes);
}

bool CentralUnitSim::SendAck(uint8_t sequence) { return Send(CTrvAckBlock(sequence)); }

bool CentralUnitSim::SendNak() { return Send(CTrvNakBlock()); }

bool CentralUnitSim::SendRaw(const std::string& bytes) { return WriteAll(bytes); }

// ---------------------------------------------------------------------------
// Receiving

void CentralUnitSim::ThreadMain() {
  using Clock = std::chrono::steady_clock;
  // nextStream starts at thread start, so a stream turned on later sends its first frame on the
  // next pass.
  Clock::time_point nextStream = Clock::now();
  uint8_t buffer[4096];
  while (!m_stop) {
    int interval;
    uint32_t streamId;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      interval = m_streamIntervalMs;
      streamId = m_streamId;
    }
    int timeout = 1000;  // also lets kept bytes of a split ACK go
    if (interval > 0) {
      const auto now = Clock::now();
      if (now >= nextStream) {
        // A block built from the stream id alone is sent once per interval.
        Send(CTrvBaseBlock(streamId));
        nextStream = now + std::chrono::milliseconds(interval);
      }
      // The poll then waits only until the next streamed frame is due, and never a negative time.
      timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(nextStream - Clock::now())
              .count());
      if (timeout < 0) timeout = 0;
    }
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    const int r = poll(fds, 2, timeout);
    // A poll error other than an interrupted call ends the thread.
    if (r < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t value;
      // Reading drains the eventfd counter so the next poll does not wake again for the same
      // signal.
      if (read(m_wakeFd, &value, sizeof value) < 0) {
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = read(m_fd, buffer, sizeof buffer);
      if (n > 0) {
        OnBytes(buffer, static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The program's side is closed for now (a pseudo-terminal between
        // two openings): wait a little instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else if (r == 0) {
      // A poll timeout without input still runs the parser, so bytes held back in m_rx are looked
      // at again once the line stays quiet.
      OnBytes(nullptr, 0);
    }
  }
}

void CentralUnitSim::OnBytes(const uint8_t* data, size_t count) {
  if (count > 0) {
    Observer observer;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      observer = m_observer;
    }
    // The arrival is counted before parsing, so the write path waiting on m_arrival sees it.
    m_arrival.Note(count);
    if (observer) observer(false, std::string(reinterpret_cast<const char*>(data), count));
    m_rx.Append(data, static_cast<int>(count));
  }
  for (;;) {
    CTrvBaseBlock block;
    // The loop ends only when TrvNextUnit reports no further unit, so several units from one read
    // are all handled here.
    const TrvUnit unit = TrvNextUnit(m_rx, block, m_streamState);
    if (unit == TrvUnit::kNone) return;
    switch (unit) {
      case TrvUnit::kAck:
        Record(Unit::kAck, block);
        break;
      case TrvUnit::kNak: {
        Record(Unit::kNak, block);
        std::string again;
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          again = m_lastFrame;
        }
        // A NAK from the program repeats the last data frame, unless resending is off, the
        // simulator is silent or nothing was sent yet.
        if (m_resendOnNak && !m_silent && !again.empty()) WriteAll(again);
        break;
      }
      case TrvUnit::kBadFrame:
        Record(Unit::kBadFrame, block);
        break;
      case TrvUnit::kFrame:
        // A frame with a bad checksum is answered with a NAK and never reaches a handler.
        if (block.HasChecksumError()) {
          Record(Unit::kBadChecksum, block);
          if (!m_silent) SendNak();
        } else {
          OnFrame(block);
        }
        break;
      case TrvUnit::kNone:
        break;
    }
  }
}

void CentralUnitSim::OnFrame(const CTrvBaseBlock& block) {
  // A silent simulator only records frames, without acknowledging or answering them.
  if (m_silent) {
    Record(Unit::kFrame, block);
    return;
  }
  // NAK mode and a NAK fault both refuse the frame: nothing is acknowledged or handled.
  if (m_nakEveryFrame || TakeFault(Fault::kNakReceived)) {
    SendNak();
    Record(Unit::kFrame, block);
    return;
  }
  // An ignore fault records the frame with no answer at all.
  if (TakeFault(Fault::kIgnoreReceived)) {
    Record(Unit::kFrame, block);
    return;
  }
  // The ACK goes out before the handler's answer; a no-ACK fault suppresses it for one frame while
  // the handler still answers.
  if (m_autoAck && !TakeFault(Fault::kNoAckReceived)) SendAck(block.GetSequenceNumber());
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_handlers.find(block.GetMessageId());
    // The handler is copied out and run without m_mutex, since handlers send and Send locks
    // m_mutex again, which a non-recursive std::mutex does not allow.
    if (it != m_handlers.end()) handler = it->second;
  }
  if (handler) handler(*this, block);
  // Recorded after the answer went out, so a test that saw the frame can
  // rely on the answer being on its way.
  Record(Unit::kFrame, block);
}

void CentralUnitSim::HandleSync(const CTrvBaseBlock& block) {
  const CTrvSyncBlock sync(block);
  switch (sync.GetFunction()) {
    case CTrvSyncBlock::kSyncRequest: {
      // Every sync request is answered; a password request follows only when a password is set.
      Send(CTrvSyncBlock(CTrvSyncBlock::kSyncAnswer));
      std::string challenge;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With no password the break leaves the switch, so only the sync answer is sent.
        if (m_password.empty()) break;
        // A different challenge each time, printable and of varying length.
        ++m_challengeCount;
        // Example: the first challenge is 1000 + 7919 % 9000 = 8919, giving CH8919xQ; the second
        // is 1000 + 15838 % 9000 = 7838.
        m_challenge = "CH" + std::to_string(1000 + m_challengeCount * 7919 % 9000) + "xQ";
        challenge = m_challenge;
      }
      CTrvSyncBlock request(CTrvSyncBlock::kPasswordRequest);
      request.SetFieldString(CTrvSyncBlock::kPasswordKey, challenge);
      Send(request);
      break;
    }
    case CTrvSyncBlock::kPasswordAnswer: {
      bool right;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An answer counts only against an outstanding challenge, and the challenge is cleared
        // either way, so each challenge accepts one answer.
        right = !m_challenge.empty() &&
                block.GetFieldString(CTrvSyncBlock::kPasswordKey) ==
                    TrvPasswordResponse(m_challenge, m_password);
        m_challenge.clear();
      }
      m_passwordAccepted = right;
      // A right answer is accepted silently; only a wrong one gets a reply.
      if (!right) Send(CTrvSyncBlock(CTrvSyncBlock::kPasswordIncorrect));
      break;
    }
    default:
      break;
  }
}

void CentralUnitSim::HandleReq(const CTrvBaseBlock&) {
  CTrvBlock answer;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    answer.SetModuleType(m_moduleType);
    answer.SetVersion(m_version);
  }
  answer.SetKey66(1);
  Send(answer);
}

// ---------------------------------------------------------------------------
// Modules and the rack

void CentralUnitSim::AddModule(const std::string& address, uint32_t rawType,
                               const std::string& version) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_modules.push_back({address, rawType, version});
}

void CentralUnitSim::HandleModuleReq(const CTrvBaseBlock& block) {
  CTrvModuleBlock answer;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_modules.empty()) return;
    // Flow 1 restarts the listing at the first module; each later request returns the next module.
    if (CTrvModuleReqBlock(block).GetFlow() == "1") m_nextModule = 0;
    // Past the last module, requests go unanswered until a flow 1 restarts the list.
    if (m_nextModule >= m_modules.size()) return;
    const Module& m = m_modules[m_nextModule++];
    answer.SetFieldString(0x67, m.address);
    answer.SetFieldNumber(0x03, m.rawType);
    answer.SetFieldString(0x04, m.version);
    // 3 marks that more modules follow, 2 the last one. Example: with two modules the first answer
    // carries 3 and the second 2.
    answer.SetFieldString(0x1D, m_nextModule < m_modules.size() ? "3" : "2");
  }
  Send(answer);
}

std::string CentralUnitSim::PagerNumberOf(const std::string& image) {
  // An image shorter than 0x16 bytes has no number and gives an empty string.
  if (image.size() < 0x16) return std::string();
  std::string number = image.substr(0x12, 4);
  // The four bytes at 0x12 are stored low byte first; reversing them makes the hex text start from
  // the high byte. Example: bytes 45 23 01 00 give the hex of 00012345.
  std::reverse(number.begin(), number.end());
  CCircularBuffer b(8);
  b.Append(reinterpret_cast<const uint8_t*>(number.data()), 4);
  return b.ToHexString(false);
}

void CentralUnitSim::PlacePager(const std::string& rack, uint8_t position,
                                const std::string& image, bool report) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A pager placed at an occupied place replaces the image there.
    m_rack[{rack, position}] = image;
  }
  if (!report) return;
  CTrvAbsentAnswerBlock answer;
  // A placement reports the number under 0x0F, a removal under 0x21.
  answer.SetFieldString(0x0F, PagerNumberOf(image));
  answer.SetFieldString(0x67, rack);
  answer.SetFieldNumber(0x70, position);
  Send(answer);
}

void CentralUnitSim::RemovePager(const std::string& rack, uint8_t position, bool report) {
  std::string image;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_rack.find({rack, position});
    // Removing from an empty place does nothing and reports nothing.
    if (it == m_rack.end()) return;
    image = it->second;
    m_rack.erase(it);
  }
  if (!report) return;
  CTrvAbsentAnswerBlock answer;
  answer.SetFieldString(0x21, PagerNumberOf(image));
  answer.SetFieldString(0x67, rack);
  answer.SetFieldNumber(0x70, position);
  Send(answer);
}

void CentralUnitSim::HandleAbsentQuestion(const CTrvBaseBlock& block) {
  const std::string number = CTrvAbsentQuestionBlock(block).GetPagerNumber();
  if (number.empty()) return;
  CTrvAbsentAnswerBlock answer;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first placed pager in map order whose image gives the asked number answers; of two
    // pagers with the same number only the first is reported.
    auto it = std::find_if(m_rack.begin(), m_rack.end(), [&](const auto& placed) {
      return PagerNumberOf(placed.second) == number;
    });
    // A pager the unit does not see is not answered for.
    if (it == m_rack.end()) return;
    answer.SetFieldString(0x0F, number);
    answer.SetFieldString(0x67, it->first.first);
    answer.SetFieldNumber(0x70, it->first.second);
  }
  Send(answer);
}

std::string CentralUnitSim::PagerImage(const std::string& rack, uint8_t position) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_rack.find({rack, position});
  return it == m_rack.end() ? std::string() : it->second;
}

void CentralUnitSim::InjectPagerFault(PagerFault fault, int times) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (int i = 0; i < times; ++i) m_pagerFaults.push_back(fault);
}

void CentralUnitSim::HandleMail(const CTrvBaseBlock& block) {
  const CTrvMailBlock mail(block);
  const CTrvBaseBlock nestedBase = mail.GetNestedBlock();
  // The nested block's id picks the target: module memory and the test menu go to the module at
  // the destination address, mobile memory to the rack of that address; other mails are ignored.
  if (nestedBase.GetMessageId() == CTrvMemoryBlock::kId) {
    HandleModuleMemory(mail.GetDestinationAddress(), nestedBase);
    return;
  }
  if (nestedBase.GetMessageId() == CTrvTestMenuBlock::kId) {
    HandleTestMenu(mail.GetDestinationAddress(), nestedBase);
    return;
  }
  if (nestedBase.GetMessageId() != CTrvMobileMemoryBlock::kId) return;
  const CTrvMobileMemoryBlock request(nestedBase);
  const std::string rack = mail.GetDestinationAddress();
  const uint32_t control = request.GetControl();
  // A block with a rack position or data field is a request; one with neither is the program's
  // acknowledgement of a data block.
  const bool isRequest = request.HasField(0x70) || request.HasField(0x18);
  CTrvMobileMemoryBlock reply;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!isRequest) {
      // The program's acknowledgement of a data block: the end report follows.
      if (request.GetMessageStatus() != 0) return;
      reply.SetControl(CTrvMobileMemoryBlock::kControlEndOfTransfer);
    } else {
      const uint8_t position = static_cast<uint8_t>(request.GetRackPosition());
      std::string* image = nullptr;
      // Read and control 1 name the pager by position and remember it as the first character of
      // m_writeData; every other control, writes included, reuses that remembered place.
      if (control == CTrvMobileMemoryBlock::kControlRead || control == 1) {
        auto it = m_rack.find({rack, position});
        if (it != m_rack.end()) image = &it->second;
        // Remember the place for the data blocks that follow a preparation.
        m_writeData = std::string(1, static_cast<char>(position));
      } else if (!m_writeData.empty()) {
        auto it = m_rack.find({rack, static_cast<uint8_t>(m_writeData[0])});
        if (it != m_rack.end()) image = &it->second;
      }
      const bool read = control == CTrvMobileMemoryBlock::kControlRead;
      // A read takes any queued fault; other controls leave an empty-block or bare-end fault at
      // the front for the next read. Faults other than no-answer, empty block and bare end answer
      // with status 0x0E.
      if (!m_pagerFaults.empty() &&
          (read || (m_pagerFaults.front() != PagerFault::kEmptyBlock &&
                    m_pagerFaults.front() != PagerFault::kBareEnd))) {
        const PagerFault fault = m_pagerFaults.front();
        m_pagerFaults.pop_front();
        // The request is swallowed and no mail goes out.
        if (fault == PagerFault::kNoAnswer) return;
        if (fault == PagerFault::kEmptyBlock) {
          // A record of 0 bytes; the acknowledgement brings the end of
          // transfer.
          reply.SetMessageStatus(0);
          reply.SetData(EmptyHexRecord(request.GetStartAddress()));
        } else if (fault == PagerFault::kBareEnd) {
          reply.SetControl(CTrvMobileMemoryBlock::kControlEndOfTransfer);
        } else {
          reply.SetMessageStatus(0x0E);
          reply.SetBlockNumber(request.GetBlockNumber());
        }
      } else if (!image) {
        // No pager at the place, or no remembered place, gives status 0x13.
        reply.SetMessageStatus(0x13);
      } else if (control == CTrvMobileMemoryBlock::kControlRead) {
        const uint32_t start = request.GetStartAddress();
        const uint32_t count = request.GetByteCount();
        // Example: a 256-byte image allows start 0x10 with 16 bytes, since 0x20 is within 256, but
        // refuses start 0xF8 with 16 bytes, which ends at 0x108.
        if (start + count > image->size()) {
          reply.SetMessageStatus(0x0E);
        } else {
          CCircularBuffer bytes(64);
          bytes.Append(reinterpret_cast<const uint8_t*>(image->data()) + start,
                       static_cast<int>(count));
          CIntelHex hex;
          hex.AddBinary(start, bytes);
          std::list<std::string> lines;
          hex.GetLines(lines);
          lines.pop_back();  // the end-of-file record
          std::string text;
          // The data records are joined without separators into one string.
          for (const std::string& line : lines) text += line;
          reply.SetMessageStatus(0);
          reply.SetData(text);
        }
      } else if (control == 1) {
        // Control 1 and the end of transfer are answered with statuses 1 and 2 without touching
        // the image.
        reply.SetMessageStatus(1);
      } else if (control == CTrvMobileMemoryBlock::kControlEndOfTransfer) {
        reply.SetMessageStatus(2);
      } else {
        // Any other control is a write: the Intel hex data must parse and fit inside the image
        // before it replaces bytes there, otherwise the status is 0x0E; the block number is echoed
        // either way.
        CIntelHex hex;
        CCircularBuffer bytes(64);
        if (hex.Parse(request.GetData(), false) && hex.GetData(bytes, true) &&
            hex.GetStartAddress() + bytes.GetLength() <= image->size()) {
          const std::string data = bytes.PeekString(bytes.GetLength());
          image->replace(hex.GetStartAddress(), data.size(), data);
          reply.SetMessageStatus(0);
        } else {
          reply.SetMessageStatus(0x0E);
        }
        reply.SetBlockNumber(request.GetBlockNumber());
      }
    }
  }
  CTrvMailBlock out;
  // The reply travels as a mail from the rack, addressed to 0.
  out.SetDestinationAddress("0");
  out.SetReplyAddress(rack);
  out.SetNestedBlock(reply);
  Send(out);
}

// ---------------------------------------------------------------------------
// The modules' memory and test menu

void CentralUnitSim::SetModuleMemory(const std::string& address, uint32_t start,
                                     const std::string& bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ModuleMemoryArea& area = m_moduleMemory[address];
  area.start = start;
  area.bytes = bytes;
  // Clearing staged means a data transfer with bytes is refused until an allocation copies the
  // current bytes into it.
  area.staged.clear();
}

std::string CentralUnitSim::ModuleMemory(const std::string& address) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_moduleMemory.find(address);
  // An unknown address gives an empty string.
  return it == m_moduleMemory.end() ? std::string() : it->second.bytes;
}

void CentralUnitSim::SetModuleKeyNumber(const std::string& address, const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_keyNumbers[address] = key;
}

void CentralUnitSim::InjectModuleFault(ModuleFault fault, int times) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (int i = 0; i < times; ++i) m_moduleFaults.push_back(fault);
}

namespace {
// The answer travels in a mail from the module.
CTrvMailBlock FromModule(const std::string& address, const CTrvBaseBlock& answer) {
  CTrvMailBlock out;
  out.SetDestinationAddress("0");
  out.SetReplyAddress(address);
  out.SetNestedBlock(answer);
  return out;
}
}  // namespace

void CentralUnitSim::HandleModuleMemory(const std::string& address, const CTrvBaseBlock& block) {
  const CTrvMemoryBlock request(block);
  CTrvMemoryAnswerBlock answer;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_moduleMemory.find(address);
    if (it == m_moduleMemory.end()) return;
    ModuleMemoryArea& area = it->second;
    bool corrupt = false;
    bool empty = false;
    bool looseChecksum = false;
    const bool blockRead = request.GetOperation() == CTrvMemoryBlock::kOpReadBlock;
    // As with pagers, a block read takes any queued fault, while other operations leave an
    // empty-block or loose-checksum fault waiting for the next block read; a corrupt fault taken
    // by another operation is used up without effect.
    if (!m_moduleFaults.empty() &&
        (blockRead || (m_moduleFaults.front() != ModuleFault::kEmptyBlock &&
                       m_moduleFaults.front() != ModuleFault::kLooseChecksum))) {
      const ModuleFault fault = m_moduleFaults.front();
      m_moduleFaults.pop_front();
      // Reject answers with status 0x0E and the block number, and skips the operation below.
      if (fault == ModuleFault::kNoAnswer) return;
      if (fault == ModuleFault::kReject) {
        answer.SetFieldNumber(0x19, 0x0E);
        answer.SetFieldNumber(0x16, request.GetBlockNumber());
      }
      corrupt = fault == ModuleFault::kCorrupt;
      empty = fault == ModuleFault::kEmptyBlock;
      looseChecksum = fault == ModuleFault::kLooseChecksum;
    }
    // A rejected request already has its status field; every other answer gets its status after
    // the switch.
    if (!answer.HasField(0x19)) {
      uint32_t status = 0;
      switch (request.GetOperation()) {
        case CTrvMemoryBlock::kOpRequestArea:
          answer.SetFieldNumber(0x76, area.start);
          // The end address is inclusive. Example: start 0x8000 with 0x1000 bytes gives 0x8FFF.
          answer.SetFieldNumber(0x77, area.start + static_cast<uint32_t>(area.bytes.size()) - 1);
          break;
        case CTrvMemoryBlock::kOpReadBlock: {
          const uint32_t from = request.GetStartAddress();
          const uint32_t to = request.GetEndAddress();
          // from and to are both inclusive. Example: with the area at 0x8000 and 0x1000 bytes,
          // 0x8000 to 0x80FF is read, while a to of 0x9000 gives 0x1000, not below the size, and
          // status 0x0E.
          if (from < area.start || to < from || to - area.start >= area.bytes.size()) {
            status = 0x0E;
            break;
          }
          // An empty-block fault answers with a well-formed 0-byte record at the asked start
          // instead of the data.
          if (empty) {
            answer.SetFieldString(0x18, EmptyHexRecord(from));
            answer.SetFieldNumber(0x16, request.GetBlockNumber());
            break;
          }
          CCircularBuffer bytes(64);
          bytes.Append(reinterpret_cast<const uint8_t*>(area.bytes.data()) + (from - area.start),
                       static_cast<int>(to - from + 1));
          CIntelHex hex;
          hex.AddBinary(from, bytes);
          std::list<std::string> lines;
          hex.GetLines(lines);
          lines.pop_back();  // the end-of-file record
          std::string text;
          for (const std::string& line : lines) text += line;
          // A damaged address field: the record no longer continues the image.
          if (corrupt && text.size() > 3) text[3] = text[3] == 'F' ? '0' : 'F';
          // A loose-checksum fault changes the last hex digit, which belongs to the checksum of
          // the final record.
          if (looseChecksum && !text.empty()) text.back() = text.back() == 'F' ? '0' : 'F';
          answer.SetFieldString(0x18, text);
          answer.SetFieldNumber(0x16, request.GetBlockNumber());
          break;
        }
        case CTrvMemoryBlock::kOpAllocatePermission:
          status = 2;
          // Allocation copies the current bytes into staged; data transfers write only there.
          area.staged = area.bytes;
          break;
        case CTrvMemoryBlock::kOpPrepareDownload:
          status = 1;
          break;
        case CTrvMemoryBlock::kOpEndOfPreparation:
          status = 3;
          break;
        case CTrvMemoryBlock::kOpRequestResult:
          answer.SetFieldNumber(0x16, request.GetBlockNumber());
          break;
        case CTrvMemoryBlock::kOpDataTransfer: {
          answer.SetFieldNumber(0x16, request.GetBlockNumber());
          CIntelHex hex;
          CCircularBuffer bytes(64);
          if (!hex.Parse(request.GetData(), false) || !hex.GetData(bytes, true) ||
              hex.GetStartAddress() < area.start ||
              hex.GetStartAddress() - area.start + bytes.GetLength() > area.staged.size()) {
            status = 0x0E;
            break;
          }
          const std::string data = bytes.PeekString(bytes.GetLength());
          area.staged.replace(hex.GetStartAddress() - area.start, data.size(), data);
          break;
        }
        case CTrvMemoryBlock::kOpEndOfDownload:
          status = 5;
          // End of download commits staged, so written bytes show in ModuleMemory only from now
          // on.
          area.bytes = area.staged;
          break;
        default:
          status = 0x0E;
          break;
      }
      // Status 0 stays for a good block read, data transfer, area request or result request.
      answer.SetFieldNumber(0x19, status);
    }
  }
  Send(FromModule(address, answer));
}

void CentralUnitSim::HandleTestMenu(const std::string& address, const CTrvBaseBlock& block) {
  const CTrvTestMenuBlock request(block);
  std::string screen;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_keyNumbers.find(address);
    // A module without a key number never answers the test menu.
    if (it == m_keyNumbers.end()) return;
    bool bare = false;
    // The front module fault is used here; no-answer swallows the request, any other kind answers
    // with the bare title.
    if (!m_moduleFaults.empty()) {
      const ModuleFault fault = m_moduleFaults.front();
      m_moduleFaults.pop_front();
      if (fault == ModuleFault::kNoAnswer) return;
      bare = true;
    }
    if (bare) {
      screen = "Test menu";
    } else if (request.HasField(CTrvTestMenuBlock::kOpenCloseKey)) {
      // An open-close field of 1 opens the menu, any other value closes it.
      screen = request.GetFieldString(CTrvTestMenuBlock::kOpenCloseKey) == "1"
                   ? "Test menu\r\n1 Show Alarms\r\n6 Read Licence Code"
                   : "Closed";
    } else if (request.GetFieldString(CTrvTestMenuBlock::kScreenKey) == "6") {
      screen = "Licence\r\nModule Key Number: " + it->second + "\r\n";
    } else {
      screen = "Unknown item";
    }
  }
  Send(FromModule(address, CTrvTestMenuBlock(CTrvTestMenuBlock::kScreenKey, screen)));
}

// ---------------------------------------------------------------------------
// Observing

void CentralUnitSim::Record(Unit::Kind kind, const CTrvBaseBlock& block) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_received.push_back(Unit{kind, block});
  // Waiters in the Wait methods re-check their counts on every recorded unit.
  m_changed.notify_all();
}

std::vector<CentralUnitSim::Unit> CentralUnitSim::Received() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A copy is returned, so the caller can read it while the thread keeps recording.
  return m_received;
}

void CentralUnitSim::ClearReceived() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_received.clear();
}

namespace {
size_t CountIf(const std::vector<CentralUnitSim::Unit>& units,
               const std::function<bool(const CentralUnitSim::Unit&)>& pred) {
  size_t n = 0;
  for (const auto& u : units) n += pred(u) ? 1 : 0;
  return n;
}
}  // namespace

size_t CentralUnitSim::CountFrames(uint32_t messageId) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return CountIf(m_received, [&](const Unit& u) {
    return u.kind == Unit::kFrame && u.block.GetMessageId() == messageId;
  });
}

size_t CentralUnitSim::CountKind(Unit::Kind kind) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return CountIf(m_received, [&](const Unit& u) { return u.kind == kind; });
}

size_t CentralUnitSim::CountSync(uint32_t function) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return CountIf(m_received, [&](const Unit& u) {
    return u.kind == Unit::kFrame && u.block.GetMessageId() == CTrvSyncBlock::kId &&
           CTrvSyncBlock(u.block).GetFunction() == function;
  });
}

bool CentralUnitSim::WaitFrames(uint32_t messageId, size_t n, int timeoutMs,
                                CTrvBaseBlock* last) {
  std::unique_lock<std::mutex> lock(m_mutex);
  const CTrvBaseBlock* found = nullptr;
  // The predicate counts all matching frames on each wake; found points at the n-th one, which is
  // copied out while the lock is still held.
  const bool ok = m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    size_t count = 0;
    for (const auto& u : m_received) {
      if (u.kind == Unit::kFrame && u.block.GetMessageId() == messageId) {
        if (++count == n) found = &u.block;
      }
    }
    return count >= n;
  });
  // On a timeout false is returned and last is left untouched.
  if (ok && last && found) *last = *found;
  return ok;
}

bool CentralUnitSim::WaitKind(Unit::Kind kind, size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return CountIf(m_received, [&](const Unit& u) { return u.kind == kind; }) >= n;
  });
}

bool CentralUnitSim::WaitSync(uint32_t function, size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return CountIf(m_received, [&](const Unit& u) {
             return u.kind == Unit::kFrame && u.block.GetMessageId() == CTrvSyncBlock::kId &&
                    CTrvSyncBlock(u.block).GetFunction() == function;
           }) >= n;
  });
}

std::string SampleModuleMemory() {
  // 4096 bytes beginning with the text Central and with byte 0x20 set to 5; all others are zero.
  std::string bytes(0x1000, '\0');
  bytes.replace(0, 7, "Central");
  bytes[0x20] = 5;
  return bytes;
}

std::string SamplePagerMemory(uint32_t number) {
  std::string image(256, '\0');
  image[0x10] = 0x0C;
  image.replace(0x20, 16, std::string(16, '\xFF'));
  // The number is stored low byte first at 0x12, the layout PagerNumberOf reads back. Example:
  // 0x00012345 is stored as 45 23 01 00.
  for (int i = 0; i < 4; ++i) image[0x12 + i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  return image;
}

}  // namespace qvn::sim
