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
// Two values steer it: what is being asked (HandsetQuestion: the question,
// its deadline, its re-asks) and who the handset is (HandsetIdentity). Each
// thing the line, the port or the clock does is one step of them under the
// send lock; the step's writes go out within it, its reports to the listener
// and its log lines after it.
//
// Threads: the engine thread handles every received line and the one-second
// keep-alive; the port thread only posts received bytes, sends "$ID" on a new
// connection and reports silence; the device handler calls the request
// operations from its own threads. The send lock guards every write, the two
// values and the record lists; no thread waits for the port thread while holding it, and the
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
#include "handset_handler/HandsetIdentity.h"
#include "handset_handler/HandsetQuestion.h"
#include "handset_handler/ICommunicationListener.h"
#include "handset_handler/IComPortHandlerListener.h"
#include "handset_handler/IMXKSerialEngine.h"
#include "handset_handler/IntelHex.h"
#include "handset_handler/MXKCommand.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace handset {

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
  static constexpr int kNakLimit = HandsetQuestion::kRecordRefusals;
  // Record text kept while no end record has come (a parameter dump is
  // about 2.5 KB); beyond it the records so far are dropped.
  static constexpr size_t kIncomingRecordsLimit = 64 * 1024;
  static constexpr size_t kAskAgainLogLimit = HandsetIdentity::kAskAgainLogLimit;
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
  // Reopens the port with the "ComPort" setting read again. Whatever was
  // asked is cut (a transfer is reported failed at once), and whoever answers
  // then confirms its id before it is taken.
  void OnConfigUpdate() override;

  // Writes the command text and a CR. One of "$ID" .. "$AppVersion" written
  // while nothing is asked becomes the question asked. False for an unknown
  // code or a refused write.
  bool SendCommand(int code);
  // Writes the line as it is; an empty line writes nothing and gives false.
  bool SendLine(const std::string& line);
  bool RequestId() { return SendCommand(kMXKId); }
  // "$AppVersion", when nothing else is asked (true when it is asked).
  bool RequestAppVersion() override;
  // A request is refused at once while no handset is known or a transfer
  // runs; otherwise it waits (at most kIdleWaitMs, and no longer than the
  // engine runs) until nothing is asked, no other id waits to be confirmed,
  // and the handset has named itself within about a keep-alive period: when
  // it has not, "$ID" is asked first. A request still waiting when the
  // handset is lost or another is found in its place is refused: it was
  // meant for the one before.
  // "$DataDump"; the records follow through OnParameters.
  bool RequestDataDump() override;
  // "$DataLoad", then the records one per "@OK".
  bool StartDataLoad(const CIntelHex& records) override;
  // "$AppLoad", then the records one per "@OK" with progress reports.
  bool StartAppLoad(const CIntelHex& records) override;

  // Test seam: called on the port thread when its silence has marked the
  // handset lost and ended what was pending (under the send lock), before
  // the loss is reported, so that a test can hold the thread there. Set it
  // before Start.
  void SetLossReportSeam(std::function<void()> seam) { m_lossReportSeam = std::move(seam); }

  // "-" for 0, the command text for 1 to 12, "??" otherwise.
  static std::string CommandName(int code);

  // The question asked, kMXKNone when none is.
  int GetPendingCommand() const;
  // As it follows from what is asked and who the handset is.
  int GetLinkState() const;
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
  // One step of the question, with what was asked when it was taken.
  struct QuestionReport {
    HandsetQuestion::Effects effects;
    int pending;
    HandsetQuestion::Stage stage;
    int progress;  // a firmware load's percent, -1 for none
  };
  // What a locked step leaves to report once the lock is let go.
  struct Reports {
    std::vector<QuestionReport> questions;
    HandsetIdentity::Effects identity;
    std::string before;  // the handset known before the step
    std::string deviceId;  // an identification's
    std::string bootVersion;
    bool reportAdded = true;  // an identification unasked in a transfer is not
  };

  void Initialize() QVN_REQUIRES(m_portLifeLock);
  void Shutdown() QVN_REQUIRES(m_portLifeLock);

  void OnReceivedBytes(const CReceivedDataThreadMsg& received);
  void OnKeepAlive();
  // False when the rest of the buffer waits for the next received bytes.
  bool HandleLine(const std::string& line, int crPosition);
  bool HandleOk();
  void HandleNak();
  void HandleError(const std::string& line);
  void HandleAppVersion(const std::string& line);
  void HandleIdentification(const std::string& line);
  void HandleUnreadableAnswer();
  void HandleRecord(const std::string& line);

  // Writes what a question's step asks for and lets the identity follow a
  // "$ID" that ended; clears the records of a transfer that ended.
  void ApplyLocked(const HandsetQuestion::Effects& effects, uint32_t now, Reports& reports)
      QVN_REQUIRES(m_sendLock);
  // "$ID" when nothing is asked; true when it went out.
  bool AskIdLocked() QVN_REQUIRES(m_sendLock);
  // The handset gone for `why`: whatever is asked ends.
  void LoseLocked(HandsetLoss why, uint32_t now, Reports& reports) QVN_REQUIRES(m_sendLock);
  // Logs and reports, without the lock: a question that ended, the handset
  // gone, one added.
  void Report(const Reports& reports);

  bool SendCommandLocked(int code) QVN_REQUIRES(m_sendLock);
  bool WriteLocked(const std::string& text) QVN_REQUIRES(m_sendLock);
  // Nothing asked, no other id waiting, and the handset's identity fresh.
  bool ReadyLocked(uint32_t now) const QVN_REQUIRES(m_sendLock);
  // Takes the send lock once the link is ready for a request on the handset
  // of `generation`; false (lock not taken) when kIdleWaitMs passed, the
  // engine stops, or that handset is gone. Asks "$ID" when the identity is
  // all that is missing.
  bool LockWhenReady(uint32_t generation) QVN_TRY_ACQUIRE(true, m_sendLock);
  // The generation of the handset known into `generation`; false while none
  // is known or a transfer runs: a request is refused at once.
  bool RequestGeneration(uint32_t* generation);
  // A dump (`records` null) or a load of `records`, once the link is ready.
  bool StartTransfer(int command, const CIntelHex* records);
  void QueueRecordsLocked(const CIntelHex& records) QVN_REQUIRES(m_sendLock);
  void ClearIncomingLocked() QVN_REQUIRES(m_sendLock);
  void ClearOutgoingLocked() QVN_REQUIRES(m_sendLock);

  ICommunicationListener* const m_listener;
  std::atomic<uint32_t> m_receiveTick;

  // Serialises every write and guards what is asked, who the handset is and
  // the records.
  mutable qvn::platform::Mutex m_sendLock;
  // Orders the port's starts and stops; never taken by the port thread.
  qvn::platform::Mutex m_portLifeLock;

  HandsetQuestion m_question QVN_GUARDED_BY(m_sendLock);
  HandsetIdentity m_identity QVN_GUARDED_BY(m_sendLock);
  CIntelHex m_incomingRecords QVN_GUARDED_BY(m_sendLock);
  uint32_t m_totalRecords QVN_GUARDED_BY(m_sendLock) = 0;
  std::list<std::string> m_outgoingRecords QVN_GUARDED_BY(m_sendLock);
  // The load's line awaiting its "@OK", sent again when it is refused or
  // unanswered.
  std::string m_lastLine QVN_GUARDED_BY(m_sendLock);
  // Record text in m_incomingRecords.
  size_t m_incomingBytes QVN_GUARDED_BY(m_sendLock) = 0;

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
