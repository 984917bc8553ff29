/*
 * Runs the simulated handset on its own thread: Loop reads the pseudo-terminal's master, cuts the
 * bytes into CR-ended lines and hands each to HandleLine, which records it, consults the injected
 * faults and scripted answers, and either answers at once or drives a dump (SendDumpRecord,
 * advanced by "$IOK") or a load (HandleLoadRecord for each record line). All test-facing setters
 * and getters share m_mutex with that thread. Answer must be called with m_mutex released, because
 * it takes the lock itself and may sleep while writing.
 */
#include "sim/handset.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace qvn::sim {

namespace {

// Sent as the last line of every dump; at 11 characters it is also short enough to escape the
// data-byte damage in SendDumpRecord.
const char* const kEndRecord = ":00000001FF";

// Only the low byte is written, so Hex2(0x1A3) gives "A3"; DataRecord relies on this for the
// address's low byte and for a checksum of 0x100.
std::string Hex2(unsigned value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

// Yields 0 past the end; ReadRecord checks the length before reading any field.
unsigned HexAt(const std::string& text, size_t at) {
  if (at + 2 > text.size()) return 0;
  return static_cast<unsigned>(std::strtoul(text.substr(at, 2).c_str(), nullptr, 16));
}

// A data or end record read strictly: length, checksum and hex digits must
// all agree. False for anything else.
bool ReadRecord(const std::string& line, unsigned* type, uint32_t* address,
                std::vector<uint8_t>* data) {
  // 11 is the shortest record: ':' plus two digits each of count and type, four of address and two
  // of checksum.
  if (line.size() < 11 || line[0] != ':') return false;
  if (line.find_first_not_of("0123456789ABCDEFabcdef", 1) != std::string::npos) return false;
  const unsigned count = HexAt(line, 1);
  // The count must match the actual data digits; e.g. a count of 0x20 needs 11 + 64 = 75
  // characters.
  if (line.size() != 11 + 2 * static_cast<size_t>(count)) return false;
  unsigned sum = 0;
  // Every byte pair after ':', the checksum included, is summed; for ":00000001FF" that is 0x01 +
  // 0xFF = 0x100, whose low byte is 0.
  for (size_t i = 1; i + 1 < line.size(); i += 2) sum += HexAt(line, i);
  if ((sum & 0xFF) != 0) return false;
  *address = (HexAt(line, 3) << 8) | HexAt(line, 5);
  *type = HexAt(line, 7);
  data->clear();
  for (unsigned i = 0; i < count; ++i) data->push_back(static_cast<uint8_t>(HexAt(line, 9 + 2 * i)));
  return true;
}

}  // namespace

std::string HandsetSim::DataRecord(uint32_t address, const uint8_t* bytes, size_t count) {
  // The record type is 00, so it adds nothing to the sum.
  unsigned sum = static_cast<unsigned>(count) + (address >> 8) + (address & 0xFF);
  std::string line = ":" + Hex2(static_cast<unsigned>(count)) + Hex2(address >> 8) + Hex2(address) + "00";
  for (size_t i = 0; i < count; ++i) {
    line += Hex2(bytes[i]);
    sum += bytes[i];
  }
  // Two's complement of the low byte; when that byte is 0 the result is 0x100, which Hex2 writes
  // as "00".
  return line + Hex2(0x100 - (sum & 0xFF));
}

HandsetSim::HandsetSim(Pty& pty, HandsetSimOptions options)
    : m_pty(pty), m_options(std::move(options)), m_image(kImageSize, 0) {}

HandsetSim::~HandsetSim() { Stop(); }

bool HandsetSim::Start() {
  // A second Start while running fails rather than starting another thread on the same line.
  if (m_thread.joinable() || !m_pty.Ok()) return false;
  // Loop polls the read end of this pipe, so it must exist before the thread starts.
  if (pipe(m_stopPipe) != 0) return false;
  m_thread = std::thread([this] { Loop(); });
  return true;
}

void HandsetSim::Stop() {
  if (!m_thread.joinable()) return;
  const char byte = 0;
  // One byte is enough to wake Loop's poll; the empty block only consumes the result of write.
  if (write(m_stopPipe[1], &byte, 1) != 1) {
  }
  m_thread.join();
  close(m_stopPipe[0]);
  close(m_stopPipe[1]);
  // Reset so that a later Start can create a new pipe, and so that a repeated Stop has nothing
  // left to close.
  m_stopPipe[0] = m_stopPipe[1] = -1;
}

void HandsetSim::SetImage(const std::vector<uint8_t>& image) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_image = image;
  // Pads a short image with zeros or cuts a long one, so the dump can always read kImageSize
  // bytes.
  m_image.resize(kImageSize, 0);
}

std::vector<uint8_t> HandsetSim::Image() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_image;
}

void HandsetSim::SetAppVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_options.appVersion = version;
}

void HandsetSim::NakRecord(int n) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nakAt = n;
}

void HandsetSim::ErrorAtRecord(int n, const std::string& code) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_errorAt = n;
  m_errorCode = code;
}

void HandsetSim::CorruptDumpRecord(int n) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_corruptAt = n;
}

void HandsetSim::DamageDumpRecord(int n) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_damageAt = n;
}

void HandsetSim::DamageDumpRecordEveryTime(int n) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_damageEveryTimeNext = n;
}

void HandsetSim::EndDumpAfterRecord(int n) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_endDumpAfter = n;
}

void HandsetSim::AnswerNextIdAs(const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nextIdAnswer = deviceId;
}

void HandsetSim::SetAnswers(const std::string& question, const std::vector<std::string>& lines,
                            bool repeat) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_scripts[question] = Script{lines, 0, repeat};
}

void HandsetSim::MishearNext(const std::string& prefix, int count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mishear = prefix;
  m_mishearCount = count;
}

void HandsetSim::GarbleNextAnswer(const std::string& answer, const std::string& as, int skip) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_garbleAnswer = answer;
  m_garbledAs = as;
  m_garbleSkip = skip;
}

bool HandsetSim::NextScripted(const std::string& question, std::string* text) {
  const auto it = m_scripts.find(question);
  if (it == m_scripts.end()) return false;
  Script& script = it->second;
  if (script.index >= script.lines.size()) return false;
  const std::string& line = script.lines[script.index];
  // Without `repeat` the index stays past the end, so every later call returns false and the
  // handset answers as itself. With lines {"A", ""} and repeat, the calls give A, then the
  // handset's own answer, then A again.
  if (++script.index == script.lines.size() && script.repeat) script.index = 0;
  // An empty line still uses up its turn.
  if (line.empty()) return false;
  *text = line;
  return true;
}

void HandsetSim::SendBeforeLoadEnd(const std::string& line) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_beforeLoadEnd = line;
}

void HandsetSim::SetNoise(const std::string& noise) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_noise = noise;
}

void HandsetSim::SetSplitAnswers(bool split) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_split = split;
}

void HandsetSim::SetAnswerDelayMs(int ms) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_delayMs = ms;
}

void HandsetSim::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_silent = silent;
}

void HandsetSim::SetNakEveryRecord(bool nak) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nakAll = nak;
}

void HandsetSim::SetCrLf(bool crlf) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_options.crlf = crlf;
}

void HandsetSim::SetPassive(bool passive) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_passive = passive;
}

std::vector<std::string> HandsetSim::Received() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_received;
}

int HandsetSim::CountReceived(const std::string& line) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int>(std::count(m_received.begin(), m_received.end(), line));
}

std::vector<std::string> HandsetSim::FirmwareLines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_firmware;
}

int HandsetSim::CompletedLoads() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_completedLoads;
}

int HandsetSim::RecordsDumped() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dumpSent;
}

bool HandsetSim::WaitUntil(const std::function<bool()>& done, int timeoutMs) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Polls every 2 ms rather than waiting on m_changed, so a predicate on any state works,
    // including state that m_changed is never notified for.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool HandsetSim::WaitReceived(const std::string& line, int count, int timeoutMs) const {
  return WaitUntil([&] { return CountReceived(line) >= count; }, timeoutMs);
}

bool HandsetSim::WaitAllHeard(int timeoutMs) const {
  return WaitUntil(
      [&] {
        // The line first: bytes gone from it were taken by the handset's
        // thread, which marked itself reading before it took them. A poll of
        // the terminal also waits for bytes the kernel still has on their way.
        pollfd line{m_pty.MasterFd(), POLLIN, 0};
        if (poll(&line, 1, 0) < 0 || (line.revents & POLLIN) != 0) return false;
        return !m_reading.load();
      },
      timeoutMs);
}

void HandsetSim::Loop() {
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{m_pty.MasterFd(), POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
    // A failed poll, for instance one interrupted by a signal, is simply retried.
    if (poll(fds, 2, -1) < 0) continue;
    // The stop pipe is checked first, so Stop wins even while bytes are waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) {
      // The program's side is closed (hang-up); wait for it to come back.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // Set while the bytes are still on the line, cleared once their lines
    // are handled: WaitAllHeard sees them in one place or the other.
    m_reading = true;
    const ssize_t n = read(m_pty.MasterFd(), buffer, sizeof buffer);
    if (n > 0) {
      m_arrival.Note(static_cast<size_t>(n));
      m_bytesReceived += static_cast<size_t>(n);
      // m_pending carries a line split across reads; only CR ends a line, and the CR is dropped.
      m_pending.append(buffer, static_cast<size_t>(n));
      size_t cr;
      while ((cr = m_pending.find('\r')) != std::string::npos) {
        const std::string line = m_pending.substr(0, cr);
        m_pending.erase(0, cr + 1);
        HandleLine(line);
      }
    }
    m_reading = false;
  }
}

void HandsetSim::Answer(const std::string& answer) {
  std::string text = answer;
  std::string noise;
  bool split;
  int delay;
  bool crlf;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A scripted kNoAnswer means nothing is sent at all, not even noise.
    if (text == kNoAnswer) return;
    // m_garbleSkip is decremented only for matching answers; with skip 1, the first match goes out
    // as it is and the second goes out as m_garbledAs, which also ends the fault.
    if (!m_garbleAnswer.empty() && text == m_garbleAnswer && m_garbleSkip-- == 0) {
      text = m_garbledAs;
      m_garbleAnswer.clear();
    }
    noise = m_noise;
    split = m_split;
    delay = m_delayMs;
    crlf = m_options.crlf;
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  // Taken after the delay so that pacing adds to the delay; the value is only passed on the
  // unsplit write.
  const long long start = m_arrival.Wait();
  const std::string wire = noise + text + (crlf ? "\r\n" : "\r");
  // Counts the noise and the line end too.
  m_bytesSent += wire.size();
  if (!split || wire.size() < 2) {
    m_pty.Send(wire, start);
    return;
  }
  // Noise is part of the wire, so the cut may fall inside it; "@OK\r" goes out as "@O" and, 15 ms
  // later, "K\r".
  const size_t half = wire.size() / 2;
  m_pty.Send(wire.substr(0, half));
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  m_pty.Send(wire.substr(half));
}

void HandsetSim::HandleLine(const std::string& heard) {
  std::unique_lock<std::mutex> lock(m_mutex);
  std::string line = heard;
  // An empty prefix matches every non-empty line. The line is changed before it is recorded, so
  // Received shows it garbled.
  if (m_mishearCount > 0 && !line.empty() && line.compare(0, m_mishear.size(), m_mishear) == 0) {
    --m_mishearCount;
    line[0] = '~';
  }
  m_received.push_back(line);
  m_changed.notify_all();
  // A silent handset still records what it hears but changes no dump or load state.
  if (m_silent) return;

  if (line == "$ID") {
    const std::string id = m_nextIdAnswer.empty() ? m_options.deviceId : m_nextIdAnswer;
    // The one-shot id is consumed even when a scripted answer replaces the whole line.
    m_nextIdAnswer.clear();
    std::string text = "@KWEL:" + id + " " + m_options.word + " " + m_options.bootVersion;
    NextScripted(line, &text);
    // Answer takes m_mutex itself and may sleep, so the lock is released first; the same holds in
    // each branch below.
    lock.unlock();
    Answer(text);
  } else if (line == "$AppVersion") {
    std::string text = "@App Version: " + m_options.appVersion;
    NextScripted(line, &text);
    lock.unlock();
    Answer(text);
  } else if (std::string text; (line == "$DataDump" || line == "$DataLoad" || line == "$AppLoad") &&
                                NextScripted(line, &text)) {
    lock.unlock();
    Answer(text);
  } else if (m_passive) {
    return;
  } else if (line == "$DataDump") {
    m_dumpRecords.clear();
    // 1024 / 32 gives 32 data records, each built from the image as it is now.
    for (size_t a = 0; a < kImageSize; a += kRecordBytes)
      m_dumpRecords.push_back(DataRecord(static_cast<uint32_t>(a), &m_image[a], kRecordBytes));
    if (m_endDumpAfter > 0 && static_cast<size_t>(m_endDumpAfter) < m_dumpRecords.size())
      m_dumpRecords.resize(static_cast<size_t>(m_endDumpAfter));
    m_endDumpAfter = 0;
    // The persistent damage is armed for this dump only.
    m_damageEveryTime = m_damageEveryTimeNext;
    m_damageEveryTimeNext = 0;
    m_dumpRecords.push_back(kEndRecord);
    m_dumpIndex = 0;
    m_mode = Mode::kDumping;
    lock.unlock();
    SendDumpRecord();
  } else if (line == "$IOK" || line == "$INAK") {
    if (m_mode != Mode::kDumping) return;
    // "$INAK" leaves the index where it is, so the same record is sent again. Acknowledging the
    // end record returns the handset to idle.
    if (line == "$IOK" && ++m_dumpIndex >= m_dumpRecords.size()) {
      m_mode = Mode::kIdle;
      return;
    }
    lock.unlock();
    SendDumpRecord();
  } else if (line == "$DataLoad" || line == "$AppLoad") {
    m_mode = line == "$DataLoad" ? Mode::kDataLoad : Mode::kAppLoad;
    // Records are written into a copy, and the real image changes only when the end record arrives
    // on a load that was not aborted.
    m_loadImage = m_image;
    m_loadFirmware.clear();
    m_loadRecord = 0;
    m_loadAborted = false;
    lock.unlock();
    Answer("@OK");
  } else if (!line.empty() && line[0] == ':' &&
             (m_mode == Mode::kDataLoad || m_mode == Mode::kAppLoad)) {
    lock.unlock();
    HandleLoadRecord(line);
  }
}

void HandsetSim::SendDumpRecord() {
  std::string record;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_dumpIndex >= m_dumpRecords.size()) return;
    record = m_dumpRecords[m_dumpIndex];
    // Counts every send, resends included.
    ++m_dumpSent;
    if (m_corruptAt > 0 && static_cast<size_t>(m_corruptAt) == m_dumpIndex + 1) {
      m_corruptAt = 0;
      // For example, ":20000000…" becomes ":200000".
      record = record.substr(0, 7);  // cut inside the header: cannot be parsed
    } else if (((m_damageAt > 0 && static_cast<size_t>(m_damageAt) == m_dumpIndex + 1) ||
                (m_damageEveryTime > 0 &&
                 static_cast<size_t>(m_damageEveryTime) == m_dumpIndex + 1)) &&
               record.size() > 12) {
      // The one-shot damage is cleared after use, but m_damageEveryTime stays set, so that record
      // is damaged on every resend.
      if (static_cast<size_t>(m_damageAt) == m_dumpIndex + 1) m_damageAt = 0;
      // A byte changed on the line: the record still looks sound but for its
      // checksum.
      const uint8_t byte =
          static_cast<uint8_t>(std::stoul(record.substr(9, 2), nullptr, 16) ^ 0x0C);
      static const char kDigits[] = "0123456789ABCDEF";
      record[9] = kDigits[byte >> 4];
      record[10] = kDigits[byte & 0x0F];
    }
  }
  Answer(record);
}

void HandsetSim::HandleLoadRecord(const std::string& line) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // n counts the record lines of this load from 1.
  const int n = ++m_loadRecord;
  if (m_nakAt == n || m_nakAll) {
    if (m_nakAt == n) m_nakAt = 0;
    // Rolled back so the resent record gets the same number and meets no other one-shot fault
    // twice.
    --m_loadRecord;  // the same record comes again
    lock.unlock();
    // Under m_nakAll every record is refused, the end record too, so such a load never completes.
    Answer("@NAK");
    return;
  }
  if (m_errorAt == n) {
    m_errorAt = 0;
    // After an error, later records are still answered "@OK" but are not kept, and the end record
    // does not count as a completed load.
    m_loadAborted = true;
    const std::string text = "@Error:" + m_errorCode;
    lock.unlock();
    Answer(text);
    return;
  }
  unsigned type = 0;
  uint32_t address = 0;
  std::vector<uint8_t> data;
  if (!ReadRecord(line, &type, &address, &data)) {
    --m_loadRecord;
    lock.unlock();
    Answer("@NAK");
    return;
  }
  // The mode returns to idle on an end record even for an aborted load.
  if (type == 0x01) {
    if (!m_loadAborted) {
      if (m_mode == Mode::kDataLoad) m_image = m_loadImage;
      if (m_mode == Mode::kAppLoad) {
        m_loadFirmware.push_back(line);
        // m_firmware is replaced only when a load completes, and it keeps the end record line.
        m_firmware = m_loadFirmware;
      }
      ++m_completedLoads;
    }
    m_mode = Mode::kIdle;
    m_changed.notify_all();
    if (!m_beforeLoadEnd.empty()) {
      const std::string unasked = m_beforeLoadEnd;
      m_beforeLoadEnd.clear();
      lock.unlock();
      // The unasked line goes out before the "@OK" that acknowledges the end record.
      Answer(unasked);
      Answer("@OK");
      return;
    }
  } else if (!m_loadAborted) {
    if (m_mode == Mode::kAppLoad) m_loadFirmware.push_back(line);
    if (m_mode == Mode::kDataLoad && type == 0x00) {
      for (size_t i = 0; i < data.size(); ++i) {
        // Bytes past the image are dropped one by one; 8 bytes at address 1020 write only 4.
        // Records of other types are acknowledged but change nothing.
        if (address + i < m_loadImage.size()) m_loadImage[address + i] = data[i];
      }
    }
  }
  lock.unlock();
  Answer("@OK");
}

}  // namespace qvn::sim
