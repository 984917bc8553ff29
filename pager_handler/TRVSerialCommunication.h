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
// lock. The port thread is started and stopped under a lock of its own that
// the port thread never takes, so stopping it cannot wait on a lock it needs.
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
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
  // Device ids of reads waiting for the engine, oldest first.
  std::deque<std::string> GetPendingReads() const;

  bool SendBlock(const CTrvBaseBlock& block);
  bool SendAck(const CTrvBaseBlock& received);
  void SetOperationState(int state) { m_operationState.store(state); }
  void NotifyAllDevicesRemoved();

  CommSettings ReadCommSettings();
  void ReadPagerSettings();
  void ReadPassword();
  bool PagerSettingsChanged();
  void ClearPagerSettings();

  int GetConnectionState() const { return m_connectionState.load(); }
  // A sent block still awaits the central unit's ACK.
  bool AwaitsAcknowledgement() { return HasUnacknowledged(); }
  int GetOperationState() const { return m_operationState.load(); }
  // Copies of the settings last read (for the device handler and tests).
  std::string GetPagerNumber() const;
  std::string GetRack() const;
  uint32_t GetRackPosition() const { return m_rackPosition.load(); }

  // Module list and rack supervision.
  bool SendModuleRequest();
  bool SendAvailabilitySubscription();
  bool SendAbsentQuestion(const std::string& number);
  bool SendAbsentQuestion();
  void UpdateRackDevice(const std::string& number, const std::string& oldNumber,
                        const std::string& address, uint8_t position);
  // Copies of the tables (for the device handler's look-ups and tests).
  std::map<std::string, ModuleRecord> GetModules() const;
  std::map<RackKey, PagerRecord> GetAnnouncedPagers() const;
  bool IsModuleListComplete() const { return m_moduleListComplete.load(); }

  // Pager memory transfers. The busy test and the start are one step under
  // the table lock: false (nothing started) when another operation runs.
  bool StartMobileDataRead(const PagerRecord& pager);
  bool StartMobileDataWrite(const PagerRecord& pager, const CIntelHex& image);

  static std::string DataToText(const uint8_t* data, size_t count);
  static std::string DataToText(const CCircularBuffer& bytes);
  static std::string ControlCharName(uint8_t byte);

  // IComPortHandlerListener (port thread).
  void OnComPortClosed() override;
  void OnComPortFailed() override;
  void OnConnect() override;
  void OnConnectionLost() override;
  void OnReceivedData(const uint8_t* data, unsigned count) override;
  void OnReceiveHeld() override;
  void OnTransmitComplete() override;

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
  void StopPortLocked();

  bool SendBlockInternal(const CTrvBaseBlock& block, bool remember);
  bool SendSync(uint32_t function);
  void OnIncomingData(const vlCommonClasses::CDataBlock& data);
  // Takes every complete unit off the receive buffer (also from the tick, so
  // kept bytes are let go in time).
  void DecodeReceived();
  void DispatchBlock(const CTrvBaseBlock& block);
  void OnAckReceived(uint8_t sequence);
  void OnNakReceived();

  void OnSyncBlock(const CTrvBaseBlock& block);
  void OnTrvBlock(const CTrvBaseBlock& block);
  void OnReqBlock(const CTrvBaseBlock& block);
  void OnMailBlock(const CTrvBaseBlock& block);
  void OnCommStep();
  void OnTick();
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
  bool ContinueRackPosReadLocked(std::string& number);
  void TickPagerTransfer();
  bool SendMailed(const std::string& address, const CTrvBaseBlock& block);
  PagerRecord PositionDevice();
  PagerRecord NumberDevice();

  // Pager transfers; the caller holds the table lock where noted.
  void StartMobileDataReadLocked(const PagerRecord& pager);
  void ContinueMobileDataRead();
  void StartMobileDataWriteLocked(const PagerRecord& pager, const CIntelHex& image);
  void PrepareMobileDataWrite();
  void ContinueMobileDataWrite();
  bool SendMobileReadAck(const CTrvMobileMemoryBlock& received, bool accepted, uint32_t status);
  void OnMobileReadAnswer(const CTrvMobileMemoryBlock& block);
  void OnMobileWriteAnswer(const CTrvMobileMemoryBlock& block);
  void CompleteMobileDataRead();
  // Tells the listener of a read completed under the table lock; called
  // without it.
  void AnnounceCompletedRead();
  void OnMobileMemoryAnswer(const CTrvMobileMemoryBlock& answer, int state);
  void TickPagerTransferLocked();
  void FailMobileDataWrite();
  void FailMobileDataRead();

  // Parameter requests; the caller holds the table lock.
  enum class WriteStart { kStarted, kDeferred, kRefusedReported, kRefusedSilently };
  WriteStart SetParametersLocked(const std::string& deviceId, const CIntelHex& image);
  bool QueuePendingRead(const std::string& deviceId);
  // The tick's share: a deferred write, then the oldest pending read; true
  // when that left an operation running.
  bool StartDeferredWrite();
  bool StartPendingRead(bool& started);
  void ForgetDeferredWrite(bool report);

  // Central-unit memory transfers; the caller holds the table lock.
  void StartModuleDataRead(const ModuleRecord& module);
  void ContinueModuleDataRead();
  bool SendModuleReadRequest();
  void FailModuleDataRead(const char* reason);
  void StartModuleDataWrite(const ModuleRecord& module, const CIntelHex& image);
  void ContinueModuleDataWrite(uint32_t status, uint32_t blockNumber);
  void NextModuleWriteStep();
  bool SendModuleWriteStep(const char* log, uint32_t operation, int nextState);
  bool SendModuleDataBlock();
  bool SendModuleMemoryBlock(const CTrvBaseBlock& block);
  void FailModuleDataWrite();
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

  // Guarded by m_portLock: the blocks that await an ACK, oldest first, and
  // the NAKs received for the oldest.
  std::deque<CTrvBaseBlock> m_unacknowledged;
  uint32_t m_nakCount = 0;

  std::atomic<int> m_connectionState{kConnNoPort};
  std::atomic<int> m_operationState{kOpIdle};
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
  // Makes the loss decision and the return to state 1 one step.
  std::mutex m_connectionLostMutex;

  // Engine thread only.
  CCircularBuffer m_receiveBuffer{16};
  TrvStreamState m_streamState;
  CTrvLogRedactor m_incomingRedactor;

  CCriticalSection m_portLock;
  CCriticalSection m_tableLock;
  // Serialises the start and stop of the port thread and guards the settings
  // last given to it; never taken by the port thread.
  std::mutex m_portLifeMutex;
  CommSettings m_heldSettings;
  bool m_portAllowed = false;  // the engine thread runs: a port may be started

  // Guarded by m_tableLock.
  std::map<std::string, ModuleRecord> m_modules;
  std::map<RackKey, PagerRecord> m_readQueue;
  std::map<RackKey, PagerRecord> m_announced;
  std::map<RackKey, PagerRecord> m_notMatching;
  PagerRecord m_transferPager;  // the pager of the running read or write
  CIntelHex m_readImage;
  std::list<std::string> m_recordLines;
  std::list<std::string> m_pagerLines;
  std::string m_endOfFileLine;
  uint32_t m_retryCounter = 0;
  uint32_t m_timeoutCounter = 0;
  // The bytes m_readImage held when the block being read was asked for.
  uint32_t m_requestedAtLength = 0;
  int m_pagerWriteStep = kPagerWriteSendingBlocks;
  int m_moduleWriteStep = kModuleWriteSequenceResultAsked;
  uint32_t m_pagerBlockCounter = 0;
  uint32_t m_pagerTotalLines = 1;
  uint32_t m_moduleListAttempts = 0;
  struct Announcement {
    PagerRecord pager;
    std::string replaced;  // number of the pager it replaces at that place
    std::string identity;
    CIntelHex image;
  };
  std::unique_ptr<Announcement> m_announcement;

  // Central-unit transfers.
  ModuleRecord m_transferModule;
  uint32_t m_areaStart = 0;
  uint32_t m_areaEnd = 0;
  uint32_t m_blockCounter = 0;
  uint32_t m_totalLines = 0;
  uint32_t m_unitRepeats = 0;
  // Reads asked for while busy, oldest first; a write accepted during a rack
  // scan.
  std::deque<std::string> m_pendingReads;
  std::string m_deferredId;
  CIntelHex m_deferredImage;
  bool m_deferredHeld = false;
  // Modules whose key number is still to be read; the first is being read.
  std::list<ModuleRecord> m_testMenuQueue;

  // The pagers at the configured position and with the configured number.
  std::mutex m_fixedDeviceMutex;
  PagerRecord m_positionDevice;
  PagerRecord m_numberDevice;

  // The texts read from the settings, guarded by m_settingsMutex.
  mutable std::mutex m_settingsMutex;
  std::string m_pagerNumber;
  std::string m_rack;
  std::string m_password;
  std::atomic<uint32_t> m_rackPosition{0};
  std::atomic<bool> m_passwordConfigured{false};
};
