#pragma once
// The applications' messaging handler: it opens the program's port, sends
// distributions through its embedded list, holds activity events back during
// an optional readiness time, and gives the host attendant's liveness check
// its answer (a completed pass of the ZFW handler thread).
#include <atomic>
#include <cstdint>
#include <string>

#include "ccSocket/SocketCommunication.h"
#include "ccZlbkit/ZMLHandler.h"
#include "ccZyntraFramework/ZKTDistributionList.h"
#include "common/CriticalSection.h"

namespace vlCommonClasses {

class CZyntraApp;
class CZKTDistribution;

class CZKTZYNTRAHandler : public CZYNTRAHandler, public CTimerBlockHandler {
 public:
  static constexpr unsigned kReadyTimeMs = 60000;
  static constexpr int kEventBufferSize = 20;

  // One activity event held back during the readiness time; free while its
  // event number is 0.
  struct BufferedEvent {
    int code = 0;
    int event = 0;
    std::string text;
  };

  CZKTZYNTRAHandler() = default;
  ~CZKTZYNTRAHandler() override;

  // Sets the application's alive flag (ZFW handler thread).
  void OnAlive() override;
  bool Start() override { return Start(false, false); }
  // With the ready timer: event 5002 and a 60000 ms readiness time; without:
  // event 5000. False when the stack or the list cannot start.
  bool Start(bool readyTimer, bool waitForReadiness);
  bool Stop() override;

  // Open the port (by number or by the service's port definition entry),
  // then read the ZML-id seed, tie the embedded list to this handler and
  // register the timer part with the socket communication, whatever the
  // opening's result; they answer the opening's result.
  bool OpenByPort(CSocketCommunication* communication, uint16_t port);
  bool OpenByName(CSocketCommunication* communication, const char* serviceName);

  // Sends through the given list, or the embedded one; the list's answer, 0
  // when refused (then, with reportRefusal, activity event 5008).
  uint32_t SendDistribution(CZKTDistribution* distribution, bool reportRefusal,
                            CZKTDistributionList* list = nullptr);

  // An activity event, held back while the readiness timer runs and the
  // event has a code (at most 20), else passed on at once.
  void ReportEvent(int event, int code, const char* text);

  // The readiness timer (socket thread).
  void OnTimer(CTimerBlock* block, bool& deleteBlock) override;

  void SetApplication(CZyntraApp* application) { m_application = application; }
  CZyntraApp* GetApplication() const { return m_application; }
  CZKTDistributionList& GetDistributionList() { return m_list; }

  bool HasSeenEventWithCode() const { return m_eventWithCodeSeen.load(); }
  bool IsNotReady() const { return m_notReady.load(); }
  bool IsReadyTimerRunning() const { return m_readyTimerId.load() != 0; }
  // What the application-status answer reports: 400 when an event with a
  // code was seen, the handler is not ready or its readiness time runs.
  bool IsReportingTrouble() const;
  BufferedEvent GetBufferedEvent(int index);

  std::string GetZMLIdPath() const;
  int ReadZMLIdSeed();
  int GetZMLIdSeed() const { return m_zmlIdSeed; }

  // The shared parameter "RealTimeLogging" as last read; nothing depends on it.
  void SetRealTimeLogging(bool on) { m_realTimeLogging.store(on); }
  bool IsRealTimeLogging() const { return m_realTimeLogging.load(); }

 private:
  void AfterOpening(CSocketCommunication* communication);

  std::atomic<bool> m_waitForReadiness{false};
  CCriticalSection m_lock;  // the event reporting and the readiness timer
  CZKTDistributionList m_list;
  std::atomic<bool> m_eventWithCodeSeen{false};
  std::atomic<unsigned> m_readyTimerId{0};
  std::atomic<bool> m_notReady{false};
  CZyntraApp* m_application = nullptr;
  int m_zmlIdSeed = 0;
  BufferedEvent m_events[kEventBufferSize];
  std::atomic<bool> m_realTimeLogging{false};
};

}  // namespace vlCommonClasses
