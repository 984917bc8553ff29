#pragma once
// A simulated paging central unit on the device side of a serial line (the
// master of a pseudo-terminal, or a real device). It speaks TRV with the
// project's codec: acknowledges received frames, NAKs damaged ones and resends
// its own frame on a NAK, answers synchronisation, the password challenge
// (with the same answer function as the program) and identification. Every
// message id has a handler that a test may replace, and faults can be
// scripted: a bad checksum or garbage on frames it sends, a NAK or no answer
// for frames it receives, silence, and a stream of frames.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/CircularBuffer.h"
#include "pager_handler/TrvBaseBlock.h"
#include "pager_handler/TrvStream.h"
#include "sim/line_rate.h"

namespace qvn::sim {

class CentralUnitSim {
 public:
  // One unit received from the program.
  struct Unit {
    enum Kind { kFrame, kAck, kNak, kBadChecksum, kBadFrame };
    Kind kind = kFrame;
    CTrvBaseBlock block;  // the frame, or the ACK form with its sequence
  };

  enum class Fault {
    kBadChecksum,    // the next frame sent goes out with a wrong checksum
    kGarbageBefore,  // noise is sent in front of the next frame
    kNakReceived,    // the next frame received is NAKed (and not handled)
    kIgnoreReceived,  // the next frame received gets no answer and is not handled
    kNoAckReceived    // the next frame received is handled but not acknowledged
  };

  using Handler = std::function<void(CentralUnitSim&, const CTrvBaseBlock&)>;
  using Observer = std::function<void(bool sent, const std::string& bytes)>;

  // `fd` stays the caller's; it should be non-blocking.
  explicit CentralUnitSim(int fd);
  ~CentralUnitSim();
  CentralUnitSim(const CentralUnitSim&) = delete;
  CentralUnitSim& operator=(const CentralUnitSim&) = delete;

  bool Start();
  void Stop();

  // --- behaviour
  // Empty: no password challenge after the sync answer.
  void SetPassword(const std::string& password);
  // What the unit reports of itself in its 0x31 block.
  void SetIdentity(uint32_t moduleType, const std::string& version);
  // Off: received frames are not acknowledged (a test answers by hand).
  void SetAutoAck(bool on) { m_autoAck = on; }
  // On: nothing is answered or acknowledged; received units are still recorded.
  void SetSilent(bool on) { m_silent = on; }
  // On: every frame received is answered with a NAK only (a line that
  // damages everything the program sends).
  void SetNakEveryFrame(bool on) { m_nakEveryFrame = on; }
  // Off: a NAK from the program does not make the unit resend.
  void SetResendOnNak(bool on) { m_resendOnNak = on; }
  // Replaces the handler of a message id; an empty handler removes it (the
  // frame is then only acknowledged).
  void SetHandler(uint32_t messageId, Handler handler);
  // Queues faults; each applies once, in the order given.
  void InjectFault(Fault fault, int times = 1);
  // Sends a frame of `messageId` (no fields) every `intervalMs` until stopped.
  void StartStream(uint32_t messageId, int intervalMs);
  void StopStream();
  // Observes every byte string sent and received (for the command-line tool
  // and measurements): received bytes when they are read, sent ones when
  // their last character is on the line.
  void SetObserver(Observer observer);
  // Paces what the unit sends at `baud` (8E1), and holds its answers until
  // what it received would have come over such a line; 0, the default:
  // unpaced.
  void SetLineRate(unsigned baud) {
    m_baud = baud;
    m_arrival.SetLineRate(baud);
  }
  unsigned LineRate() const { return m_baud; }

  // --- acting
  // Encodes and sends the block, applying a pending send fault; the block is
  // remembered for a resend on NAK.
  bool Send(const CTrvBaseBlock& block);
  bool SendAck(uint8_t sequence);
  bool SendNak();
  bool SendRaw(const std::string& bytes);

  // --- observing
  std::vector<Unit> Received() const;
  void ClearReceived();
  // Frames with this id received so far (undamaged ones).
  size_t CountFrames(uint32_t messageId) const;
  size_t CountKind(Unit::Kind kind) const;
  // Waits (real time) until `n` undamaged frames of the id have come; the
  // last of them is copied to *last.
  bool WaitFrames(uint32_t messageId, size_t n, int timeoutMs, CTrvBaseBlock* last = nullptr);
  bool WaitKind(Unit::Kind kind, size_t n, int timeoutMs);
  // Sync frames of a function received so far.
  size_t CountSync(uint32_t function) const;
  bool WaitSync(uint32_t function, size_t n, int timeoutMs);
  // Whether the last password answer was right.
  bool PasswordAccepted() const { return m_passwordAccepted; }
  size_t BytesSent() const { return m_bytesSent; }

  // --- modules and the charging rack
  // Appends a module to the list the unit gives on request. Without modules
  // a module request is only acknowledged.
  void AddModule(const std::string& address, uint32_t rawType, const std::string& version);
  // Puts a pager with this 256-byte memory image into a rack position; its
  // number is bytes 0x12-0x15 read backwards. With `report` the unit sends an
  // absent answer for it.
  void PlacePager(const std::string& rack, uint8_t position, const std::string& image,
                  bool report = true);
  // Takes it out again; with `report` the unit sends the removal.
  void RemovePager(const std::string& rack, uint8_t position, bool report = true);
  // The memory image of a placed pager (empty when none is there).
  std::string PagerImage(const std::string& rack, uint8_t position) const;
  static std::string PagerNumberOf(const std::string& image);
  enum class PagerFault {
    kWrongStatus,  // the next pager request is answered with status 0x0E
    kNoAnswer,     // the next pager request gets no answer
    kEmptyBlock,   // the next read request (the fault waits for one) is answered
                   // with a sound data record of 0 bytes at the address asked for
    kBareEnd       // the next read request (the fault waits for one) is answered
                   // with an end of transfer and no data
  };
  void InjectPagerFault(PagerFault fault, int times = 1);

  // --- the modules' own parameter memory and test menu
  // Gives a module a parameter memory area from `start` holding `bytes`: area
  // requests and block reads are served from it, a completed write replaces
  // what it wrote.
  void SetModuleMemory(const std::string& address, uint32_t start, const std::string& bytes);
  std::string ModuleMemory(const std::string& address) const;
  // The key number the module's test menu shows; a module without one does
  // not answer its test menu.
  void SetModuleKeyNumber(const std::string& address, const std::string& key);
  enum class ModuleFault {
    kReject,    // the next module request gets transfer status 0x0E (test menu: a bare screen)
    kNoAnswer,  // the next module request gets no answer
    kCorrupt,   // the next block read is answered with a damaged record address
    kEmptyBlock, // the next block read (the fault waits for one) is answered with
                 // a sound data record of 0 bytes at the address asked for
    kLooseChecksum  // the next block read (the fault waits for one) is answered with
                    // a wrong checksum in its last record, in a sound frame
  };
  void InjectModuleFault(ModuleFault fault, int times = 1);

  // The default handlers, for a replacement that adds to them.
  void HandleSync(const CTrvBaseBlock& block);
  void HandleReq(const CTrvBaseBlock& block);
  void HandleModuleReq(const CTrvBaseBlock& block);
  void HandleMail(const CTrvBaseBlock& block);
  // An absent question for a pager number is answered with an absent answer
  // naming the rack and position where a pager of that number is placed; for
  // a number placed nowhere the unit stays silent.
  void HandleAbsentQuestion(const CTrvBaseBlock& block);
  void HandleModuleMemory(const std::string& address, const CTrvBaseBlock& request);
  void HandleTestMenu(const std::string& address, const CTrvBaseBlock& request);

 private:
  void ThreadMain();
  void OnBytes(const uint8_t* data, size_t count);
  void OnFrame(const CTrvBaseBlock& block);
  void Record(Unit::Kind kind, const CTrvBaseBlock& block);
  bool WriteAll(const std::string& bytes);
  bool TakeFault(Fault fault);

  const int m_fd;
  int m_wakeFd = -1;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};

  std::atomic<bool> m_autoAck{true};
  std::atomic<bool> m_silent{false};
  std::atomic<bool> m_resendOnNak{true};
  std::atomic<bool> m_nakEveryFrame{false};
  std::atomic<bool> m_passwordAccepted{false};
  std::atomic<size_t> m_bytesSent{0};
  std::atomic<unsigned> m_baud{0};
  LineArrival m_arrival;

  mutable std::mutex m_mutex;  // everything below
  mutable std::condition_variable m_changed;
  std::map<uint32_t, Handler> m_handlers;
  std::deque<Fault> m_faults;
  std::vector<Unit> m_received;
  std::string m_password;
  std::string m_challenge;
  unsigned m_challengeCount = 0;
  uint32_t m_moduleType = 0x65;
  std::string m_version = "1.0";
  std::string m_lastFrame;  // encoded, clean, for a resend
  uint32_t m_streamId = 0;
  int m_streamIntervalMs = 0;
  Observer m_observer;
  struct Module {
    std::string address;
    uint32_t rawType;
    std::string version;
  };
  std::vector<Module> m_modules;
  size_t m_nextModule = 0;
  std::map<std::pair<std::string, uint8_t>, std::string> m_rack;
  std::deque<PagerFault> m_pagerFaults;
  std::string m_writeData;  // bytes of a write, by address, until its end
  struct ModuleMemoryArea {
    uint32_t start = 0;
    std::string bytes;
    std::string staged;  // a write in progress, applied by its end
  };
  std::map<std::string, ModuleMemoryArea> m_moduleMemory;
  std::map<std::string, std::string> m_keyNumbers;
  std::deque<ModuleFault> m_moduleFaults;

  std::mutex m_writeMutex;

  // Reader state (sim thread only).
  CCircularBuffer m_rx{64};
  TrvStreamState m_streamState;
};

// A module's 4 KiB parameter memory as the sample "R410K" definition reads
// it: SystemName "Central", Channel 5.
std::string SampleModuleMemory();
// A pager's 256-byte memory as the sample "57x" definition reads it, with its
// number at 0x12 (least significant byte first).
std::string SamplePagerMemory(uint32_t number);

}  // namespace qvn::sim
