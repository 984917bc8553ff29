#pragma once
// A simulated handset on the master side of a pseudo-terminal. It speaks the
// handset's ASCII protocol as the handset program expects it: "$ID" is
// answered with an identification line, "$AppVersion" with the version; on
// "$DataDump" it sends its 1024-byte parameter image as records of 32 bytes
// and an end record, one at a time, each waiting for "$IOK" ("$INAK" makes it
// send the same record again); on "$DataLoad" and "$AppLoad" it answers "@OK"
// to the command and to every record line, keeping what was loaded. Faults can
// be injected: "@NAK" or "@Error:<code>" for one record of a load, one damaged
// record in a dump (cut short, or a data byte changed under its checksum,
// once or every time it is sent), a dump that ends early, one identification
// with another device id (a garbled line), scripted answers to "$ID", an
// unasked line before the end of a load, noise before each answer, answers
// split in two writes, a delay before each answer, and silence; a line of the
// program's that reaches the handset garbled (misheard), and one of its own
// answers garbled on the way.
//
// It keeps its own record writer and reader, so it checks the program's
// records independently of the program's codec.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/line_rate.h"
#include "sim/pty.h"

namespace qvn::sim {

struct HandsetSimOptions {
  std::string deviceId = "123";
  std::string word = "MXK";
  std::string bootVersion = "2.1";
  std::string appVersion = "1.4";
  bool crlf = false;  // end answers with CR LF instead of CR
};

class HandsetSim {
 public:
  static constexpr size_t kImageSize = 1024;
  static constexpr size_t kRecordBytes = 32;

  HandsetSim(Pty& pty, HandsetSimOptions options = {});
  ~HandsetSim();
  HandsetSim(const HandsetSim&) = delete;
  HandsetSim& operator=(const HandsetSim&) = delete;

  bool Start();
  void Stop();

  void SetImage(const std::vector<uint8_t>& image);
  std::vector<uint8_t> Image() const;
  void SetAppVersion(const std::string& version);

  // One-shot faults. Records are counted from 1 within the next load or dump.
  void NakRecord(int n);
  void ErrorAtRecord(int n, const std::string& code);
  void CorruptDumpRecord(int n);
  // Record n of the next dump goes out once with its first data byte changed
  // (XOR 0x0C) and its checksum as it was; sent again after "$INAK", it is
  // sound.
  void DamageDumpRecord(int n);
  // Record n of the next dump goes out damaged so every time it is sent, so
  // that the dump never gets past it.
  void DamageDumpRecordEveryTime(int n);
  // The next dump sends its end record right after record n.
  void EndDumpAfterRecord(int n);
  // The next "$ID" is answered with this device id (a garbled line), the
  // ones after it with the handset's own.
  void AnswerNextIdAs(const std::string& deviceId);
  // The next "$ID"s are answered with these whole lines (without CR) in
  // turn, an empty one standing for the handset's own identification; past
  // the last, from the first again (`repeat`) or as the handset itself.
  void SetIdAnswers(const std::vector<std::string>& lines, bool repeat) {
    SetAnswers("$ID", lines, repeat);
  }
  // The same for "$ID", "$AppVersion", "$DataDump", "$DataLoad" or "$AppLoad"
  // (`question`), an empty line standing for the handset's own answer (its
  // version, its dump, the load), kNoAnswer for none. A scripted answer to a
  // dump or load is given also while passive, in place of the transfer.
  void SetAnswers(const std::string& question, const std::vector<std::string>& lines,
                  bool repeat);
  static constexpr const char* kNoAnswer = "<no answer>";
  // The next `count` lines from the program that begin with `prefix` reach
  // the handset garbled (their first character changed to '~'): it takes
  // them for nothing it knows, and answers nothing. They are recorded as
  // received, garbled.
  void MishearNext(const std::string& prefix, int count = 1);
  // The handset's next answer `answer` after `skip` others of the same goes
  // out as `as` (one garbled on the line).
  void GarbleNextAnswer(const std::string& answer, const std::string& as, int skip = 0);
  // Before its "@OK" to the end record of the next load, the handset sends
  // this line unasked.
  void SendBeforeLoadEnd(const std::string& line);
  // Persistent behaviours.
  void SetNoise(const std::string& noise);
  void SetSplitAnswers(bool split);
  void SetAnswerDelayMs(int ms);
  void SetSilent(bool silent);
  // Every record line of a load is answered with "@NAK".
  void SetNakEveryRecord(bool nak);
  void SetCrLf(bool crlf);
  // Paces the answers at `baud` (8E1), and holds each answer until what it
  // answers would have come over such a line; 0, the default: unpaced.
  void SetLineRate(unsigned baud) {
    m_pty.SetLineRate(baud);
    m_arrival.SetLineRate(baud);
  }
  // Bytes on the line so far: what the handset read, what it wrote.
  size_t BytesReceived() const { return m_bytesReceived.load(); }
  size_t BytesSent() const { return m_bytesSent.load(); }
  // Passive: only "$ID" and "$AppVersion" are answered; dumps and loads are
  // left to whoever else talks on the line (a test sending answers itself).
  void SetPassive(bool passive);

  // Every line received, without its CR, in order.
  std::vector<std::string> Received() const;
  int CountReceived(const std::string& line) const;
  // The record lines of the last firmware load (without CR), end record
  // included.
  std::vector<std::string> FirmwareLines() const;
  int CompletedLoads() const;
  int RecordsDumped() const;  // record lines sent during dumps, resends included
  // Waits (real time) until the predicate holds; false after timeoutMs.
  bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000) const;
  bool WaitReceived(const std::string& line, int count = 1, int timeoutMs = 20000) const;
  // Waits (real time) until the handset has read every byte written to it so
  // far and handled its lines (answered them, or dropped them while silent);
  // false after timeoutMs. Before a silence ends: a question asked into it
  // must not be read, and answered, only after it.
  bool WaitAllHeard(int timeoutMs = 20000) const;

  // One data record line for the bytes, without line end.
  static std::string DataRecord(uint32_t address, const uint8_t* bytes, size_t count);

 private:
  enum class Mode { kIdle, kDumping, kDataLoad, kAppLoad };

  void Loop();
  void HandleLine(const std::string& line);
  void HandleLoadRecord(const std::string& line);
  void SendDumpRecord();
  // The next scripted answer to `question`, into `text`; false where the
  // handset answers as itself. Under m_mutex.
  bool NextScripted(const std::string& question, std::string* text);
  void Answer(const std::string& text);

  Pty& m_pty;
  HandsetSimOptions m_options;
  std::thread m_thread;
  int m_stopPipe[2] = {-1, -1};

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<uint8_t> m_image;
  std::vector<uint8_t> m_loadImage;
  std::vector<std::string> m_received;
  std::vector<std::string> m_firmware;
  std::vector<std::string> m_loadFirmware;
  std::vector<std::string> m_dumpRecords;
  size_t m_dumpIndex = 0;
  int m_dumpSent = 0;
  int m_loadRecord = 0;
  bool m_loadAborted = false;
  int m_completedLoads = 0;
  Mode m_mode = Mode::kIdle;
  int m_nakAt = 0;
  bool m_nakAll = false;
  int m_errorAt = 0;
  std::string m_errorCode;
  int m_corruptAt = 0;
  int m_damageAt = 0;
  int m_damageEveryTimeNext = 0;  // for the next dump
  int m_damageEveryTime = 0;      // in the running dump
  int m_endDumpAfter = 0;
  std::string m_nextIdAnswer;  // empty: the handset's own id
  struct Script {
    std::vector<std::string> lines;
    size_t index = 0;
    bool repeat = false;
  };
  std::map<std::string, Script> m_scripts;  // by question
  std::string m_mishear;  // prefix of lines heard garbled
  int m_mishearCount = 0;
  std::string m_garbleAnswer;  // an answer sent garbled once, and as what
  std::string m_garbledAs;
  int m_garbleSkip = 0;
  std::string m_beforeLoadEnd;
  std::string m_noise;
  bool m_split = false;
  int m_delayMs = 0;
  bool m_silent = false;
  bool m_passive = false;
  std::string m_pending;  // received bytes of an unfinished line
  LineArrival m_arrival;
  std::atomic<size_t> m_bytesReceived{0};
  std::atomic<size_t> m_bytesSent{0};
  std::atomic<bool> m_reading{false};  // between taking bytes off the line and handling them
};

}  // namespace qvn::sim
