#pragma once
// The pager program's serial engine: the one object that speaks the TRV block
// protocol with the paging central unit. It owns the COM port handler, runs a
// message-queue thread with a 1000 ms tick, synchronises with the central unit
// (answering its password challenge when a password is configured),
// identifies it, keeps the link alive and reconnects, and reports to one
// ICommunicationListener.
//
// Threads: the engine thread runs received data, connection steps and the
// tick; the port thread calls the IComPortHandlerListener operations; the main
// thread calls Start and OnConfigUpdate. Lock order: table lock before port
// lock (the locks and what they guard are listed with the members). The port
// thread is started and stopped under a lock of its own that the port thread
// never takes, and no thread waits for that lock while it holds another
// engine lock, so stopping the port thread cannot wait on a lock it needs.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "queue_threads/ZKTThread.h"
#include "common/CircularBuffer.h"
#include "common/CriticalSection.h"
#include "common/DataBlock.h"
#include "pager_handler/ComPortHandler.h"
#include "pager_handler/ICommunicationListener.h"
#include "pager_handler/ITRVSerialEngine.h"
#include "pager_handler/IntelHex.h"
#include "pager_handler/IComPortHandlerListener.h"
#include "pager_handler/TrvBaseBlock.h"
#include "pager_handler/TrvStream.h"
#include "platform/mutex.h"
#include "platform/thread_role.h"

class CTrvSyncBlock;
class CTrvModuleBlock;
class CTrvMobileMemoryBlock;
class CTrvMemoryAnswerBlock;
class CTrvTestMenuBlock;

// The settings key of the pager program under HKEY_LOCAL_MACHINE.
constexpr const char* kTrvSettingsKey = "SOFTWARE\\KORL\\Quorvane\\TRVSerial";

class CTRVSerialCommunication : public vlCommonClasses::CZKTTimerThread,
                                public IComPortHandlerListener,
                                public ITRVSerialEngine {
 public:
  // Connection states.
  enum : int {
    kConnNoPort = 0,
    kConnPortOpen = 1,
    kConnSyncSent = 2,
    kConnAwaitPassword = 3,
    kConnSynchronised = 5,
    kConnReqSent = 6,
    kConnReqReceived = 8,
    kConnIdentified = 9,
  };
  // Operation states.
  enum : int {
    kOpIdle = 0,
    kOpModuleListRequested = 1,
    kOpModuleListComplete = 2,
    kOpRackScan = 3,
    kOpPagerRead = 4,
    kOpPagerWrite = 5,
    kOpUnitMemoryRead = 6,
    kOpUnitMemoryWrite = 7,
    kOpTestMenuOpen = 8,
    kOpTestMenuClose = 9,
    kOpTestMenuItem = 10,
  };
  // Steps of a central-unit module write: 2 -> 3 -> 4 <-> 7 -> 5 -> 6.
  enum : int {
    kModuleWritePermissionAsked = 2,
    kModuleWritePreparationAsked = 3,
    kModuleWriteBlockSent = 4,
    kModuleWriteResultAsked = 5,
    kModuleWriteEndOfDownloadSent = 6,
    kModuleWriteSequenceResultAsked = 7,
  };
  // Steps of a pager write.
  enum : int {
    kPagerWriteSendingBlocks = 0,
    kPagerWriteEndSent = 1,
  };

  static constexpr uint32_t kMessagePriority = 400;
  static constexpr uint32_t kTickMs = 1000;
  static constexpr uint32_t kKeepAliveMs = 10000;
  static constexpr uint32_t kLostMs = 20000;
  static constexpr uint32_t kIdentifyDelayMs = 500;
  static constexpr uint32_t kIdentifyRetryMs = 100;
  static constexpr int kWriteAttempts = 4;
  static constexpr int kWritePauseMs = 60;
  // Blocks remembered for a resend; the central unit acknowledges in order.
  static constexpr size_t kMaxUnacknowledged = 8;

  // Received bytes, copied off the port thread.
  class CReceivedDataThreadMsg : public vlCommonClasses::CZKTThreadMessage {
   public:
    CReceivedDataThreadMsg(const uint8_t* data, unsigned count);
    const vlCommonClasses::CDataBlock& Data() const { return m_data; }

   private:
    vlCommonClasses::CDataBlock m_data;
  };
  // The next step of the connection (send the request block).
  class CCommThreadMsg : public vlCommonClasses::CZKTThreadMessage {};
  // The tick.
  class CKeepAliveThreadMsg : public vlCommonClasses::CZKTThreadMessage {};

  struct CommSettings {
    int portNumber = 0;
    int baudRate = 19200;
    int parity = 0;
    bool operator==(const CommSettings& o) const {
      return portNumber == o.portNumber && baudRate == o.baudRate && parity == o.parity;
    }
    bool operator!=(const CommSettings& o) const { return !(*this == o); }
  };

  // One module of the central unit.
  struct ModuleRecord {
    std::string deviceId;
    std::string address;
    uint32_t type = 0;
    std::string typeName;
    std::string version;
  };
  // A place in a charging rack: module address, then rack position.
  struct RackKey {
    std::string address;
    uint8_t position = 0;
    bool operator<(const RackKey& o) const {
      return address != o.address ? address < o.address : position < o.position;
    }
  };
  // A pager in a rack; its number is its device id.
  struct PagerRecord {
    std::string address;
    std::string number;
    uint8_t position = 0;
    RackKey Key() const { return RackKey{address, position}; }
  };

  static constexpr uint32_t kModuleListTimeoutMs = 13000;
  static constexpr uint32_t kSearchIntervalMs = 15000;
  static constexpr uint32_t kSearchGapMs = 5000;
  static constexpr uint32_t kNotMatchingQuietMs = 30000;
  static constexpr uint32_t kRackScanTimeoutMs = 10000;
  static constexpr uint32_t kPagerTimeoutMs = 13000;
  static constexpr uint32_t kPagerImageSize = 256;
  static constexpr uint32_t kPagerReadRetries = 6;
  static constexpr uint32_t kPagerWriteRetries = 300;
  static constexpr uint32_t kPagerWriteTimeouts = 4;
  // Central-unit transfers and the test-menu readout: the wait for each
  // answer, and how often a read request is asked again.
  static constexpr uint32_t kUnitTimeoutMs = 13000;
  static constexpr uint32_t kUnitReadRepeats = 2;
  static constexpr uint32_t kTestMenuTimeoutMs = 13000;
  // Reads waiting for a busy engine, at most one per device.
  static constexpr size_t kMaxPendingReads = 16;

  // `port` null: the terminal device named by the "ComPort" setting.
  explicit CTRVSerialCommunication(ICommunicationListener* listener,
                                   std::unique_ptr<qvn::platform::SerialPort> port = nullptr);
  ~CTRVSerialCommunication() override;

  // Reads the pager settings and the password, starts the thread and the tick.
  void Start() override;
  void Stop(bool wait) override { CThread::Stop(wait); }
  // The program's settings have changed.
  void OnConfigUpdate() override;

  // Parameter requests of the device handler (ZFW handler thread, and the
  // tick for a pending read or a deferred write).
  bool GetParameters(const std::string& deviceId) override;
  bool SetParameters(const std::string& deviceId, const CIntelHex& image) override;
  WriteStartResult TrySetParameters(const std::string& deviceId, const CIntelHex& image) override;

  // IComPortHandlerListener (port thread).
  void OnComPortClosed() override;
  void OnComPortFailed() override;
  void OnConnect() override;
  void OnConnectionLost() override;
  void OnReceivedData(const uint8_t* data, unsigned count) override;
  void OnReceiveHeld() override;
  void OnTransmitComplete() override;

  // The log rendering of line bytes (also the central-unit simulator's).
  static std::string DataToText(const uint8_t* data, size_t count);
  static std::string DataToText(const CCircularBuffer& bytes);
  static std::string ControlCharName(uint8_t byte);

  // ---------------------------------------------------------------------
  // For tests, benchmarks and the measuring tool. The program itself never
  // calls these: the device handler knows the engine only as an
  // ITRVSerialEngine, and the port handler as its listener.

  int GetConnectionState() const { return m_connectionState.load(); }
  int GetOperationState() const { return OperationStateUnlocked(); }
  // A sent block still awaits the central unit's ACK.
  bool AwaitsAcknowledgement() { return HasUnacknowledged(); }
  // Device ids of reads waiting for the engine, oldest first.
  std::deque<std::string> GetPendingReads() const;
  // Copies of the tables.
  std::map<std::string, ModuleRecord> GetModules() const;
  std::map<RackKey, PagerRecord> GetAnnouncedPagers() const;
  bool IsModuleListComplete() const { return m_moduleListComplete.load(); }
  // The settings as last read; ReadPagerSettings reads them again.
  std::string GetPagerNumber() const;
  std::string GetRack() const;
  uint32_t GetRackPosition() const { return m_rackPosition.load(); }
  void ReadPagerSettings();
  // Pager memory transfers started directly. The busy test and the start are
  // one step under the table lock: false (nothing started) when another
  // operation runs.
  bool StartMobileDataRead(const PagerRecord& pager);
  bool StartMobileDataWrite(const PagerRecord& pager, const CIntelHex& image);
  // Called on the engine thread where it has tested the operation state
  // without the table lock and is about to take the lock to act on what it
  // saw (`where`: "give-up" after a second NAK, "test-menu time-out"), so a
  // test can change the state in between. Set before Start.
  void SetLockGapPauseForTest(std::function<void(const char* where)> pause) {
    m_lockGapPause = std::move(pause);
  }

 protected:
  void Run() override;
  void OnThreadMessage(vlCommonClasses::CZKTThreadMessage* message) override;

 private:
  struct DispatchEntry {
    uint32_t id;
    void (CTRVSerialCommunication::*handler)(const CTrvBaseBlock&);
    const char* logText;  // logged (m2) instead when there is no handler
  };
  static const DispatchEntry kDispatchTable[];

  void Initialize();
  void Shutdown();
  void Reset();
  // Start and stop of the port thread; the caller holds m_portLifeMutex and
  // no other engine lock.
  void StopPortLocked() QVN_REQUIRES(m_portLifeMutex) QVN_EXCLUDES(m_tableLock, m_portLock);

  // The operation state is reached only through these. Every change goes
  // through SetOperationState, under the table lock, so that each test of
  // the state and the change it leads to are one step; the analysis checks
  // its callers, and it checks the lock itself in every build (a change
  // without it ends the process: a fault of the program, never of its input).
  void SetOperationState(int state) QVN_REQUIRES(m_tableLock);
  // The state for a decision, under the table lock.
  int OperationState() const QVN_REQUIRES(m_tableLock) { return m_operationState.load(); }
  // The state without the lock, for the tick's choice of work, log lines and
  // tests: what it leads to tests the state again under the lock.
  int OperationStateUnlocked() const QVN_NO_THREAD_SAFETY_ANALYSIS {
    return m_operationState.load();
  }
  // What a thread saw of the operation without the lock, and whether it is
  // still so under the lock: no change of the state since, not even one that
  // came back to the same value (a transfer ended and another begun).
  struct SeenOperation {
    int state;
    uint32_t changes;
  };
  SeenOperation SeeOperationUnlocked() const QVN_NO_THREAD_SAFETY_ANALYSIS {
    const uint32_t changes = m_operationChanges.load();
    return SeenOperation{m_operationState.load(), changes};
  }
  bool StillAsSeen(const SeenOperation& seen) const QVN_REQUIRES(m_tableLock) {
    return m_operationChanges.load() == seen.changes;
  }
  // Whether a request may start a transfer now: nothing runs, and no module
  // read waits set aside for a pager's arrival read.
  bool FreeForRequestLocked() const QVN_REQUIRES(m_tableLock) {
    return OperationState() == kOpIdle && !m_parkedRead;
  }
  // Whether the supervision may start a read: nothing runs but perhaps a
  // rack position scan, which the read ends.
  bool IdleOrScanningLocked() const QVN_REQUIRES(m_tableLock) {
    const int state = OperationState();
    return state == kOpIdle || state == kOpRackScan;
  }
  void PauseInLockGapForTest(const char* where) {
    if (m_lockGapPause) m_lockGapPause(where);
  }

  bool SendBlock(const CTrvBaseBlock& block);
  bool SendAck(const CTrvBaseBlock& received);
  void NotifyAllDevicesRemoved();

  CommSettings ReadCommSettings();
  void ReadPassword();
  bool PagerSettingsChanged();
  void ClearPagerSettings();

  bool SendBlockInternal(const CTrvBaseBlock& block, bool remember);
  bool SendSync(uint32_t function);
  void OnIncomingData(const vlCommonClasses::CDataBlock& data) QVN_REQUIRES(m_engineThread);
  // Takes every complete unit off the receive buffer (also from the tick, so
  // kept bytes are let go in time).
  void DecodeReceived() QVN_REQUIRES(m_engineThread);
  void DispatchBlock(const CTrvBaseBlock& block);
  void OnAckReceived(uint8_t sequence);
  void OnNakReceived();

  void OnSyncBlock(const CTrvBaseBlock& block);
  void OnTrvBlock(const CTrvBaseBlock& block);
  void OnReqBlock(const CTrvBaseBlock& block);
  void OnMailBlock(const CTrvBaseBlock& block);
  void OnCommStep();
  void OnTick() QVN_REQUIRES(m_engineThread);
  void OnConnected();
  void StartCommTimer(uint32_t delay);
  void StartTickTimer();

  bool HasUnacknowledged();
  void ClearUnacknowledged();
  // The operation that a failed send of its block ends.
  void AbortOperationOnGiveUp();
  // Reports the pagers at the configured position and with the configured
  // number as removed, when they are known.
  void LogOutFixedDevices();

  std::string ReadCheckedText(const char* name);
  // The configured rack position, from "RackPosStr".
  static uint32_t ReadRackPosition();

  // Module list and rack supervision (engine thread unless noted).
  bool SendModuleRequest();
  bool SendAvailabilitySubscription();
  bool SendAbsentQuestion(const std::string& number);
  bool SendAbsentQuestion();
  // Ends the pager transfer running with the rack place a pager has left.
  void AbortTransferWithDeparted(const RackKey& key) QVN_REQUIRES(m_tableLock);
  void UpdateRackDevice(const std::string& number, const std::string& oldNumber,
                        const std::string& address, uint8_t position);
  void OnModuleBlock(const CTrvBaseBlock& block);
  void OnAbsentAnswerBlock(const CTrvBaseBlock& block);
  void OnAbsentStatusBlock(const CTrvBaseBlock& block);
  void OnMobileMemoryBlock(const CTrvBaseBlock& block);
  void OnMemoryAnswerBlock(const CTrvBaseBlock& block);
  void OnTestMenuBlock(const CTrvBaseBlock& block);
  // The tick's operation work and time-outs.
  void TickOperations();
  void SupervisionStep();
  void StartRackPosRead();
  void ContinueRackPosRead();
  // True with the scanned pager's number once its four bytes are in.
  bool ContinueRackPosReadLocked(std::string& number) QVN_REQUIRES(m_tableLock);
  void TickPagerTransfer();
  bool SendMailed(const std::string& address, const CTrvBaseBlock& block);
  PagerRecord PositionDevice();
  PagerRecord NumberDevice();

  // Pager transfers; the caller holds the table lock where the compiler is
  // told so.
  void StartMobileDataReadLocked(const PagerRecord& pager) QVN_REQUIRES(m_tableLock);
  void ContinueMobileDataRead() QVN_REQUIRES(m_tableLock);
  void StartMobileDataWriteLocked(const PagerRecord& pager, const CIntelHex& image) QVN_REQUIRES(m_tableLock);
  void PrepareMobileDataWrite() QVN_REQUIRES(m_tableLock);
  void ContinueMobileDataWrite() QVN_REQUIRES(m_tableLock);
  bool SendMobileReadAck(const CTrvMobileMemoryBlock& received, bool accepted, uint32_t status) QVN_REQUIRES(m_tableLock);
  void OnMobileReadAnswer(const CTrvMobileMemoryBlock& block) QVN_REQUIRES(m_tableLock);
  void OnMobileWriteAnswer(const CTrvMobileMemoryBlock& block) QVN_REQUIRES(m_tableLock);
  void CompleteMobileDataRead() QVN_REQUIRES(m_tableLock);
  // Tells the listener of a read completed under the table lock; called
  // without it.
  void AnnounceCompletedRead() QVN_EXCLUDES(m_tableLock);
  void OnMobileMemoryAnswer(const CTrvMobileMemoryBlock& answer, int state);
  // Takes the table lock for the transfer's time-out.
  void TickPagerTransferLocked();
  void FailMobileDataWrite() QVN_REQUIRES(m_tableLock);
  void FailMobileDataRead() QVN_REQUIRES(m_tableLock);

  // Parameter requests; the caller holds the table lock.
  enum class WriteStart { kStarted, kDeferred, kRefusedReported, kRefusedSilently, kBusy };
  WriteStart SetParametersLocked(const std::string& deviceId, const CIntelHex& image) QVN_REQUIRES(m_tableLock);
  bool QueuePendingRead(const std::string& deviceId) QVN_REQUIRES(m_tableLock);
  // The tick's share: a deferred write, then the oldest pending read; true
  // when that left an operation running.
  bool StartDeferredWrite();
  bool StartPendingRead(bool& started);
  // A module read set aside goes on once the arrival reads are done; true
  // when one was set aside (it runs again, or waits for the next tick).
  bool ResumeParkedRead();
  void ForgetDeferredWrite(bool report) QVN_REQUIRES(m_tableLock);

  // Central-unit memory transfers; the caller holds the table lock.
  void StartModuleDataRead(const ModuleRecord& module) QVN_REQUIRES(m_tableLock);
  void ContinueModuleDataRead() QVN_REQUIRES(m_tableLock);
  void ParkModuleRead() QVN_REQUIRES(m_tableLock);
  bool SendModuleReadRequest() QVN_REQUIRES(m_tableLock);
  void FailModuleDataRead(const char* reason) QVN_REQUIRES(m_tableLock);
  // The read request once more, `why` (the log's "Empty block", "No answer")
  // counting as a repeat; when the repeats have run out, the read fails.
  // True when it was asked again (a request that cannot be sent fails the
  // read there), false when the read failed for want of repeats.
  bool RepeatModuleReadRequest(const char* why) QVN_REQUIRES(m_tableLock);
  void StartModuleDataWrite(const ModuleRecord& module, const CIntelHex& image) QVN_REQUIRES(m_tableLock);
  void ContinueModuleDataWrite(uint32_t status, uint32_t blockNumber) QVN_REQUIRES(m_tableLock);
  void NextModuleWriteStep() QVN_REQUIRES(m_tableLock);
  bool SendModuleWriteStep(const char* log, uint32_t operation, int nextState) QVN_REQUIRES(m_tableLock);
  bool SendModuleDataBlock() QVN_REQUIRES(m_tableLock);
  bool SendModuleMemoryBlock(const CTrvBaseBlock& block) QVN_REQUIRES(m_tableLock);
  void FailModuleDataWrite() QVN_REQUIRES(m_tableLock);
  void TickModuleTransfer();

  // Test-menu key-number readout.
  void StartTestMenuReadout();
  void SendTestMenuRequest();
  void TickTestMenu();
  static std::string ModuleDeviceId(const std::string& address, const std::string& keyNumber);
  // Texts from the wire become device ids, log lines and status texts;
  // bytes that are not printable are shown as '?'.
  static std::string WireText(std::string text);

  ICommunicationListener* const m_listener;
  CComPortHandler m_port;

  // The engine's six locks. Where a thread holds two, it took them in this
  // order: m_portLifeMutex or m_connectionLostMutex, the table lock, the port
  // lock. The two mutexes of settings and fixed devices are held only around
  // the members they guard.
  //
  // Serialises every send and guards the blocks that await an ACK.
  CCriticalSection m_portLock;
  // Guards the tables and the running operation's records, and every change
  // of the operation state (SetOperationState).
  mutable CCriticalSection m_tableLock;
  // Serialises the start and stop of the port thread and guards the settings
  // last given to it; never taken by the port thread.
  qvn::platform::Mutex m_portLifeMutex;
  // Makes the loss decision and the return to state 1 one step.
  qvn::platform::Mutex m_connectionLostMutex;
  // Guards the pagers at the configured position and with the configured
  // number.
  qvn::platform::Mutex m_fixedDeviceMutex;
  // Guards the texts read from the settings.
  mutable qvn::platform::Mutex m_settingsMutex;

  // The blocks that await an ACK, oldest first, and the NAKs received for
  // the oldest.
  std::deque<CTrvBaseBlock> m_unacknowledged QVN_GUARDED_BY(m_portLock);
  uint32_t m_nakCount QVN_GUARDED_BY(m_portLock) = 0;

  std::atomic<int> m_connectionState{kConnNoPort};
  // Written only under the table lock (SetOperationState); read through the
  // accessors above. The count of changes tells a thread that tested the
  // state without the lock whether it is still what it saw.
  std::atomic<int> m_operationState QVN_GUARDED_BY(m_tableLock){kOpIdle};
  std::atomic<uint32_t> m_operationChanges QVN_GUARDED_BY(m_tableLock){0};
  std::atomic<bool> m_searching{false};
  std::atomic<bool> m_moduleListComplete{false};
  std::atomic<bool> m_subscriptionSent{false};
  std::atomic<uint32_t> m_lastReceiveTime{0};
  std::atomic<uint32_t> m_operationStepTime{0};
  std::atomic<uint32_t> m_connectedTime{0};
  std::atomic<uint32_t> m_lastRackScanTime{0};
  std::atomic<uint32_t> m_lastAbsentQuestionTime{0};
  std::atomic<uint32_t> m_lastNotMatchingReportTime{0};
  std::atomic<bool> m_positionDeviceKnown{false};
  std::atomic<bool> m_numberDeviceKnown{false};

  // Engine thread only: the role is claimed where the engine thread's
  // messages arrive (OnThreadMessage), and the analysis checks that only
  // functions running in it touch these.
  qvn::platform::ThreadRole m_engineThread;
  CCircularBuffer m_receiveBuffer QVN_GUARDED_BY(m_engineThread){16};
  TrvStreamState m_streamState QVN_GUARDED_BY(m_engineThread);
  CTrvLogRedactor m_incomingRedactor QVN_GUARDED_BY(m_engineThread);
  // Set before Start (SetLockGapPauseForTest); empty in the programs.
  std::function<void(const char* where)> m_lockGapPause;

  CommSettings m_heldSettings QVN_GUARDED_BY(m_portLifeMutex);
  // The engine thread runs: a port may be started.
  bool m_portAllowed QVN_GUARDED_BY(m_portLifeMutex) = false;

  // Under the table lock.
  std::map<std::string, ModuleRecord> m_modules QVN_GUARDED_BY(m_tableLock);
  std::map<RackKey, PagerRecord> m_readQueue QVN_GUARDED_BY(m_tableLock);
  std::map<RackKey, PagerRecord> m_announced QVN_GUARDED_BY(m_tableLock);
  std::map<RackKey, PagerRecord> m_notMatching QVN_GUARDED_BY(m_tableLock);
  // The pager of the running read or write.
  PagerRecord m_transferPager QVN_GUARDED_BY(m_tableLock);
  CIntelHex m_readImage QVN_GUARDED_BY(m_tableLock);
  std::list<std::string> m_recordLines QVN_GUARDED_BY(m_tableLock);
  std::list<std::string> m_pagerLines QVN_GUARDED_BY(m_tableLock);
  std::string m_endOfFileLine QVN_GUARDED_BY(m_tableLock);
  uint32_t m_retryCounter QVN_GUARDED_BY(m_tableLock) = 0;
  uint32_t m_timeoutCounter QVN_GUARDED_BY(m_tableLock) = 0;
  // The bytes m_readImage held when the block being read was asked for.
  uint32_t m_requestedAtLength QVN_GUARDED_BY(m_tableLock) = 0;
  int m_pagerWriteStep QVN_GUARDED_BY(m_tableLock) = kPagerWriteSendingBlocks;
  int m_moduleWriteStep QVN_GUARDED_BY(m_tableLock) = kModuleWriteSequenceResultAsked;
  uint32_t m_pagerBlockCounter QVN_GUARDED_BY(m_tableLock) = 0;
  uint32_t m_pagerTotalLines QVN_GUARDED_BY(m_tableLock) = 1;
  uint32_t m_moduleListAttempts QVN_GUARDED_BY(m_tableLock) = 0;
  struct Announcement {
    PagerRecord pager;
    std::string replaced;  // number of the pager it replaces at that place
    std::string identity;
    CIntelHex image;
  };
  std::unique_ptr<Announcement> m_announcement QVN_GUARDED_BY(m_tableLock);

  // Central-unit transfers.
  ModuleRecord m_transferModule QVN_GUARDED_BY(m_tableLock);
  uint32_t m_areaStart QVN_GUARDED_BY(m_tableLock) = 0;
  uint32_t m_areaEnd QVN_GUARDED_BY(m_tableLock) = 0;
  uint32_t m_blockCounter QVN_GUARDED_BY(m_tableLock) = 0;
  uint32_t m_totalLines QVN_GUARDED_BY(m_tableLock) = 0;
  uint32_t m_unitRepeats QVN_GUARDED_BY(m_tableLock) = 0;
  // A module read set aside at a block's end for a pager that came into the
  // rack: over a slow line a big module takes minutes, and the pager would
  // stay away at the service all that time. It goes on from its next block.
  struct ParkedModuleRead {
    ModuleRecord module;
    uint32_t areaStart = 0;
    uint32_t areaEnd = 0;
    uint32_t blockCounter = 0;
    CIntelHex image;
  };
  std::unique_ptr<ParkedModuleRead> m_parkedRead QVN_GUARDED_BY(m_tableLock);
  // Reads asked for while busy, oldest first; a write accepted during a rack
  // scan.
  std::deque<std::string> m_pendingReads QVN_GUARDED_BY(m_tableLock);
  std::string m_deferredId QVN_GUARDED_BY(m_tableLock);
  CIntelHex m_deferredImage QVN_GUARDED_BY(m_tableLock);
  bool m_deferredHeld QVN_GUARDED_BY(m_tableLock) = false;
  // Modules whose key number is still to be read; the first is being read.
  std::list<ModuleRecord> m_testMenuQueue QVN_GUARDED_BY(m_tableLock);

  // The pagers at the configured position and with the configured number.
  PagerRecord m_positionDevice QVN_GUARDED_BY(m_fixedDeviceMutex);
  PagerRecord m_numberDevice QVN_GUARDED_BY(m_fixedDeviceMutex);

  // The texts read from the settings.
  std::string m_pagerNumber QVN_GUARDED_BY(m_settingsMutex);
  std::string m_rack QVN_GUARDED_BY(m_settingsMutex);
  std::string m_password QVN_GUARDED_BY(m_settingsMutex);
  std::atomic<uint32_t> m_rackPosition{0};
  std::atomic<bool> m_passwordConfigured{false};
};
