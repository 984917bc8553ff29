#pragma once
// The host-attendant link that the applications create: it answers pings from
// the application's liveness, rewrites the web-status file on new log options,
// passes shared-parameter changes to the application and forwards every event
// to an attendant object when the application provides one.
#include <cstdint>
#include <string>

#include "queue_threads/ZKTThread.h"
#include "nxHostAtt/HAComm.h"

namespace vlCommonClasses {

// What the link needs of the application base; the application base
// implements it and hands itself to the link with SetApp.
class INorvaleApp {
 public:
  virtual ~INorvaleApp() = default;
  // Called on the link's thread for every ping; false leaves it unanswered.
  virtual bool IsAlive() = 0;
  // Called on the link's thread when the attendant announces changed shared
  // parameters.
  virtual void OnSharedParamsChanged() = 0;
  // Writes the web-status file again (on the link's thread, after new log
  // options have been applied); false when it could not be written.
  virtual bool WriteWebStatus() = 0;
};

// An object that wants the attendant's events. Nothing in the programs
// implements it; an application may.
class IZKTHostAttendant {
 public:
  virtual ~IZKTHostAttendant() = default;
  virtual void OnFirstPing() = 0;
  virtual void OnLoggedIn() = 0;
  virtual void OnLogOptions() = 0;
  virtual void OnMessage3() = 0;
  virtual void OnSharedParamsChanged() = 0;
  virtual void OnMessage22() = 0;
  virtual void OnMessage9() = 0;
  virtual void OnRegisterRequest() = 0;
  virtual void OnAppSpecificMessage(int number, const char* text, const char* sourceAddress,
                                    int sourcePort) = 0;
  // Receives the link's state as it was when the event was handled, right
  // before the event's operation.
  virtual void SetState(const HALinkState& state) = 0;
};

// The attendant operations that the link forwards.
enum class HostAttOperation {
  kFirstPing,
  kLoggedIn,
  kLogOptions,
  kMessage3,
  kSharedParamsChanged,
  kMessage22,
  kMessage9,
  kRegisterRequest,
};

// Calls one attendant operation on the post target's thread.
class CZKTHostAttThreadMessage : public CZKTThreadMessage {
 public:
  CZKTHostAttThreadMessage(IZKTHostAttendant* attendant, HostAttOperation operation,
                           const HALinkState& state)
      : m_attendant(attendant), m_operation(operation), m_state(state) {}
  void Execute(CZKTThread* thread) override;
  // Gives the attendant the state, then calls the operation.
  static void Deliver(IZKTHostAttendant* attendant, HostAttOperation operation,
                      const HALinkState& state);

 private:
  IZKTHostAttendant* m_attendant;
  HostAttOperation m_operation;
  HALinkState m_state;
};

// Calls the attendant's application-specific operation on the post target's
// thread.
class CZKTHostAttAppSpecificThreadMessage : public CZKTThreadMessage {
 public:
  CZKTHostAttAppSpecificThreadMessage(int number, const char* text, const char* sourceAddress,
                                      int sourcePort, IZKTHostAttendant* attendant)
      : m_number(number),
        m_text(text ? text : ""),
        m_sourceAddress(sourceAddress ? sourceAddress : ""),
        m_sourcePort(sourcePort),
        m_attendant(attendant) {}
  void Execute(CZKTThread* thread) override;

 private:
  int m_number;
  std::string m_text;
  std::string m_sourceAddress;
  int m_sourcePort;
  IZKTHostAttendant* m_attendant;
};

class CZKTHAComm : public CHAComm {
 public:
  static constexpr uint32_t kForwardPriority = 100;
  static constexpr uint32_t kAppSpecificPriority = 400;

  CZKTHAComm() = default;
  ~CZKTHAComm() override;

  // Set before the link starts; neither is owned.
  void SetApp(INorvaleApp* application) { m_application = application; }
  void SetTargets(IZKTPostThreadMsg* postTarget, IZKTHostAttendant* attendant) {
    m_postTarget = postTarget;
    m_attendant = attendant;
  }

 protected:
  bool onPingMessageReceived() override;
  void OnLoggedIn() override { Forward(HostAttOperation::kLoggedIn); }
  void OnLogOptions() override;
  void OnMessage3() override { Forward(HostAttOperation::kMessage3); }
  void OnSharedParamsChanged() override;
  void OnMessage22() override { Forward(HostAttOperation::kMessage22); }
  void OnMessage9() override { Forward(HostAttOperation::kMessage9); }
  void OnTimeSubscribed() override {}
  void OnRegisterRequest() override { Forward(HostAttOperation::kRegisterRequest); }
  void OnAppSpecificMessage(int number, const char* text, const char* sourceAddress,
                            int sourcePort) override;

  // Passes an event to the attendant: through the post target's queue when
  // there is one, else at once on the link's thread.
  void Forward(HostAttOperation operation);

 private:
  INorvaleApp* m_application = nullptr;
  IZKTHostAttendant* m_attendant = nullptr;
  IZKTPostThreadMsg* m_postTarget = nullptr;
  bool m_firstPingForwarded = false;
};

}  // namespace vlCommonClasses
