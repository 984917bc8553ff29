#pragma once
// The handset program's serial engine. It owns the COM port handler of the
// cable to the handset and speaks the handset's line-based ASCII protocol over
// it: commands beginning with '$' go out, each ended by one CR; answers
// beginning with '@' and Intel hex records (lines beginning with ':') come
// back. It identifies the handset once a second, asks for its version, reads
// the parameter image as a dump of records, writes a parameter image as a load
// of records, and downloads firmware with progress reports, one record per
// "@OK" of the handset.
//
// Threads: the engine thread handles every received line and the one-second
// keep-alive; the port thread only posts received bytes, sends "$ID" on a new
// connection and reports silence; the device handler calls the request
// operations from its own threads. The send lock guards every write and the
// record lists; no thread waits for the port thread while holding it, and the
// listener is never called with it held. It is not re-entrant: what needs it
// held says so (the ...Locked operations), which the clang build checks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "queue_threads/ZKTThread.h"
#include "common/CircularBuffer.h"
#include "common/DataBlock.h"
#include "common/Event.h"
#include "handset_handler/ComPortHandler.h"
#include "handset_handler/ICommunicationListener.h"
#include "handset_handler/IComPortHandlerListener.h"
#include "handset_handler/IMXKSerialEngine.h"
#include "handset_handler/IntelHex.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace handset {

enum MXKCommand : int {
  kMXKNone = 0,
  kMXKId = 1,          // "$ID"
  kMXKDataDump = 2,    // "$DataDump"
  kMXKDataLoad = 3,    // "$DataLoad"
  kMXKAppDump = 4,     // "$AppDump"
  kMXKAppLoad = 5,     // "$AppLoad"
  kMXKAppVersion = 6,  // "$AppVersion"
  kMXKIOK = 7,         // "$IOK"
  kMXKINAK = 8,        // "$INAK"
  kMXKSerNo = 9,       // "$SerNo"
  kMXKUnitId = 10,     // "$UnitId"
  kMXKPrDate = 11,     // "$PrDate"
  kMXKPCBA = 12,       // "$PCBA"
};

enum MXKLinkState : int {
  kMXKLinkIdle = 0,
  kMXKLinkIdRequested = 1,  // the keep-alive sent "$ID"
  kMXKLinkDataLoad = 2,     // a parameter load runs
  kMXKLinkEndSent = 3,      // the end record went out
};

class CMXKSerialCommunication : public vlCommonClasses::CZKTTimerThread,
                                public IComPortHandlerListener,
                                public IMXKSerialEngine {
 public:
  static constexpr uint32_t kKeepAliveMs = 1000;
  static constexpr uint32_t kMessagePriority = 400;
  // Without received bytes for this long the keep-alive resets the link:
  // whatever is pending is dropped and the handset reported gone. The port's
  // own silence watch (CComPortHandler::kHandsetLostSilenceMs) comes first on
  // an open port; this one also covers a port that is not open.
  static constexpr uint32_t kLinkResetSilenceMs = 60000;
  // How long a request waits for the link to become idle.
  static constexpr uint32_t kIdleWaitMs = 10000;
  // Bytes kept while no CR has come; beyond it they are dropped.
  static constexpr int kLineBufferLimit = 4096;
  // "@NAK"s in a row for one record line before the load is given up; also
  // the "$INAK"s in a row a dump may need before it is given up.
  static constexpr int kNakLimit = 10;
  // Record text kept while no end record has come (a parameter dump is
  // about 2.5 KB); beyond it the records so far are dropped.
  static constexpr size_t kIncomingRecordsLimit = 64 * 1024;
  // Other ids logged as asked again, each once, until one is confirmed or
  // the link is reset: a line that never repeats an id writes this many
  // lines, not one per answer.
  static constexpr size_t kAskAgainLogLimit = 8;
  static const char* const kSettingsKey;  // "SOFTWARE\KORL\Quorvane\MXKSerial"

  // A received chunk on its way from the port thread to the engine thread.
  class CReceivedDataThreadMsg : public vlCommonClasses::CZKTThreadMessage {
   public:
    vlCommonClasses::CDataBlock m_data;
    uint32_t m_tick = 0;        // when the bytes arrived
    uint32_t m_connection = 0;  // the port opening they arrived on
  };
  // The one-second tick.
  class CKeepAliveThreadMsg : public vlCommonClasses::CZKTThreadMessage {};

  // `port` null: the terminal device named by the "ComPort" setting.
  explicit CMXKSerialCommunication(ICommunicationListener* listener,
                                   std::unique_ptr<qvn::platform::SerialPort> port = nullptr);
  ~CMXKSerialCommunication() override;

  // Starts the engine thread, which opens the configured port, and arms the
  // keep-alive.
  bool Start() override;
  // Ends the engine thread (which closes the port) and waits for it. A
  // request waiting for an idle link gives up at once.
  void Stop() override;
  // Reopens the port with the "ComPort" setting read again.
  void OnConfigUpdate() override;

  // Writes the command text and a CR. The first of "$ID" .. "$AppVersion"
  // written while none is pending becomes the pending command. False for an
  // unknown code or a refused write.
  bool SendCommand(int code);
  // Writes the line as it is; an empty line writes nothing and gives false.
  bool SendLine(const std::string& line);
  bool RequestId() { return SendCommand(kMXKId); }
  bool RequestAppVersion() override { return SendCommand(kMXKAppVersion); }
  // "$DataDump"; refused during a load. Waits (at most kIdleWaitMs) while
  // another command is pending.
  bool RequestDataDump() override;
  // "$DataLoad", then the records one per "@OK". False at once while no
  // handset is known or a load runs; otherwise waits (at most kIdleWaitMs,
  // and no longer than the engine runs) for an idle link.
  bool StartDataLoad(const CIntelHex& records) override;
  // "$AppLoad", then the records one per "@OK" with progress reports. False
  // at once while a load runs; otherwise waits as StartDataLoad does.
  bool StartAppLoad(const CIntelHex& records) override;
  // A request still waiting for an idle link when another handset is found
  // in place of the known one is refused: it was meant for the one before.

  // Test seam: called on the port thread when its silence has marked the
  // handset lost and ended what was pending (under the send lock), before
  // the loss is reported, so that a test can hold the thread there. Set it
  // before Start.
  void SetLossReportSeam(std::function<void()> seam) { m_lossReportSeam = std::move(seam); }

  // "-" for 0, the command text for 1 to 12, "??" otherwise.
  static std::string CommandName(int code);

  int GetPendingCommand() const { return m_pendingCommand.load(); }
  int GetLinkState() const { return m_linkState.load(); }
  // Received record text held while its end record has not come.
  size_t GetIncomingRecordBytes();

  // IComPortHandlerListener, on the port thread.
  void OnConnect() override;
  void OnConnectionLost() override;
  void OnReceivedData(const uint8_t* data, unsigned count) override;
  void OnTransmitComplete() override;
  void OnReceiveHeld() override;

 protected:
  void Run() override;
  void RequestStop() override;
  void OnThreadMessage(vlCommonClasses::CZKTThreadMessage* message) override;

 private:
  // What happened to a load whose pending command was dropped.
  enum class LoadEnd { kNone, kDumpFailed, kParametersFailed, kFirmwareFailed };
  // What a question that ended without its answer leaves to report.
  struct QuestionEnd {
    LoadEnd dropped = LoadEnd::kNone;
    bool unanswered = false;  // the known handset is taken as gone for it
  };

  void Initialize() QVN_REQUIRES(m_portLifeLock);
  void Shutdown() QVN_REQUIRES(m_portLifeLock);
  void ReportConnectionLost();
  void ReportLoadEnd(LoadEnd end);

  void OnReceivedBytes(const CReceivedDataThreadMsg& received);
  void OnKeepAlive();
  // False when the rest of the buffer waits for the next received bytes.
  bool HandleLine(const std::string& line, int crPosition);
  bool HandleOk();
  void HandleNak();
  void HandleError(const std::string& line);
  void HandleAppVersion(const std::string& line);
  // An identification with another device id than the known handset's is
  // taken for a swap only when the answer to a later "$ID" of its own says
  // the same: one garbled line, or the same garble twice in one burst, logs
  // nobody out. Until then the link is not idle; the keep-alive asks again
  // at its own pace, whatever the line answers.
  void HandleIdentification(const std::string& line);
  // An answer to "$ID" that names no device (an "@" line that cannot be
  // read): the question is over, so the keep-alive asks again.
  void HandleUnreadableAnswer();
  // Ends a pending "$ID" that got no identification for an answer; true when
  // the known handset is taken as gone for it (see NoteOddAnswerLocked).
  bool EndIdQuestionLocked() QVN_REQUIRES(m_sendLock);
  // An "@OK" or an end record came with `pending` open and nothing to send
  // or complete: no answer to it. The first after it was asked sends it again
  // at once (true); a later one ends it as an unanswered question ends: a
  // dump failed, "$ID" as in EndIdQuestionLocked, any other simply over.
  // `afterRecords`: it was an end record.
  bool ResendOnceLocked(int pending, bool afterRecords, QuestionEnd* end)
      QVN_REQUIRES(m_sendLock);
  void ReportQuestionEnd(const QuestionEnd& end);
  // The line answered "$ID" with something other than the known handset.
  // True when the known handset has not answered as itself for the port's
  // silence limit: it is then taken as gone (the caller reports it).
  bool NoteOddAnswerLocked() QVN_REQUIRES(m_sendLock);
  // The known handset taken as gone by NoteOddAnswerLocked.
  void ReportHandsetUnanswered();
  // Another handset has confirmed its id: the one before is reported gone,
  // and requests still waiting for it are refused.
  // `wasKnown` false: none was known (the one before was taken as gone while
  // the line answered other ids), so only the new one is reported.
  void ReportHandsetReplaced(const std::string& deviceId, bool wasKnown);
  void HandleRecord(const std::string& line);

  bool SendCommandLocked(int code) QVN_REQUIRES(m_sendLock);
  bool SendLineLocked(const std::string& line) QVN_REQUIRES(m_sendLock);
  bool WriteLocked(const std::string& text) QVN_REQUIRES(m_sendLock);
  bool LoadRunningLocked() const QVN_REQUIRES(m_sendLock);
  bool IdleLocked() const QVN_REQUIRES(m_sendLock);
  // Takes the send lock once the link is idle; false (lock not taken) when
  // kIdleWaitMs passed or the engine stops first.
  bool LockWhenIdle() QVN_TRY_ACQUIRE(true, m_sendLock);
  // Clears the pending command; a load it belonged to is over and failed.
  LoadEnd DropPendingLocked() QVN_REQUIRES(m_sendLock);
  void DropOpenQuestionLocked() QVN_REQUIRES(m_sendLock);
  void QueueRecordsLocked(const CIntelHex& records) QVN_REQUIRES(m_sendLock);
  void ClearIncomingLocked() QVN_REQUIRES(m_sendLock);
  // A dump or load went out on the port's current opening.
  void TransferStartedLocked() QVN_REQUIRES(m_sendLock);
  // No handset known, none waiting to be confirmed.
  void ForgetIdentitiesLocked() QVN_REQUIRES(m_sendLock);

  ICommunicationListener* const m_listener;
  std::atomic<int> m_pendingCommand{kMXKNone};
  std::atomic<int> m_linkState{kMXKLinkIdle};
  std::atomic<bool> m_handsetKnown{false};
  // Counts the handsets found in place of the one known; a request compares
  // it before and after its wait for an idle link.
  std::atomic<uint32_t> m_handsetSwaps{0};
  std::atomic<uint32_t> m_receiveTick;

  // Serialises every write and guards the records and identities below.
  qvn::platform::Mutex m_sendLock;
  // Orders the port's starts and stops; never taken by the port thread.
  qvn::platform::Mutex m_portLifeLock;

  CIntelHex m_incomingRecords QVN_GUARDED_BY(m_sendLock);
  uint32_t m_totalRecords QVN_GUARDED_BY(m_sendLock) = 0;
  std::list<std::string> m_outgoingRecords QVN_GUARDED_BY(m_sendLock);
  std::string m_lastLine QVN_GUARDED_BY(m_sendLock);
  int m_nakCount QVN_GUARDED_BY(m_sendLock) = 0;  // "@NAK"s for m_lastLine
  // Record text in m_incomingRecords.
  size_t m_incomingBytes QVN_GUARDED_BY(m_sendLock) = 0;
  // "$INAK"s in a row in the running dump.
  int m_dumpNakCount QVN_GUARDED_BY(m_sendLock) = 0;
  // The device id of the handset known, empty once it was reported gone.
  std::string m_knownDeviceId QVN_GUARDED_BY(m_sendLock);
  // Another device id, seen in the last identification; a swap once the
  // answer to a question asked after it says the same.
  std::string m_candidateDeviceId QVN_GUARDED_BY(m_sendLock);
  // "$ID" went out after the candidate was seen: its answer may confirm it.
  bool m_candidateAsked QVN_GUARDED_BY(m_sendLock) = false;
  // Since m_oddSince the line has answered "$ID" only with other ids or
  // unreadable lines; until an id is confirmed, no id is taken at its first
  // word, also once the known handset is gone.
  bool m_oddRun QVN_GUARDED_BY(m_sendLock) = false;
  uint32_t m_oddSince QVN_GUARDED_BY(m_sendLock) = 0;
  // Candidates already logged as asked again (at most kAskAgainLogLimit).
  std::vector<std::string> m_askAgainLogged QVN_GUARDED_BY(m_sendLock);
  // The pending question was sent again at once for an "@OK" or an end
  // record that answered it; such an answer now only ends it. Cleared when
  // another question is asked afresh, and for "$ID", which the keep-alive
  // asks every second, only by an identification.
  bool m_resendSpent QVN_GUARDED_BY(m_sendLock) = false;
  // The port opening the running dump or load went out on.
  uint32_t m_transferConnection QVN_GUARDED_BY(m_sendLock) = 0;
  // The handset ended the running load with "@Error".
  bool m_loadAborted QVN_GUARDED_BY(m_sendLock) = false;

  CComPortHandler m_port;
  std::atomic<uint32_t> m_connection{0};  // counts the port's openings
  // Engine thread only.
  CCircularBuffer m_lineBuffer{16};
  uint32_t m_bufferTick = 0;        // arrival of the newest bytes in it
  uint32_t m_bufferConnection = 0;  // the opening they came on

  std::function<void()> m_lossReportSeam;  // set before Start, then only read
  vlCommonClasses::CEvent m_stopEvent{true, false};
  std::atomic<bool> m_stopping{false};
};

}  // namespace handset
