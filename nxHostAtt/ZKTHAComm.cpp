/*
 * Turns the link's notifications into attendant calls. Each event is wrapped in a thread message
 * that carries the attendant, the operation and a copy of the link state. That message goes to the
 * post target's queue, or is delivered at once when there is no target. Ping, log-option and
 * shared-parameter events reach the application before the attendant.
 */
#include "nxHostAtt/ZKTHAComm.h"

namespace vlCommonClasses {

void CZKTHostAttThreadMessage::Deliver(IZKTHostAttendant* attendant, HostAttOperation operation,
                                       const HALinkState& state) {
  // With no attendant, nothing is delivered, not even the state.
  if (!attendant) return;
  attendant->SetState(state);
  switch (operation) {
    case HostAttOperation::kFirstPing:
      attendant->OnFirstPing();
      break;
    case HostAttOperation::kLoggedIn:
      attendant->OnLoggedIn();
      break;
    case HostAttOperation::kLogOptions:
      attendant->OnLogOptions();
      break;
    case HostAttOperation::kMessage3:
      attendant->OnMessage3();
      break;
    case HostAttOperation::kSharedParamsChanged:
      attendant->OnSharedParamsChanged();
      break;
    case HostAttOperation::kMessage22:
      attendant->OnMessage22();
      break;
    case HostAttOperation::kMessage9:
      attendant->OnMessage9();
      break;
    case HostAttOperation::kRegisterRequest:
      attendant->OnRegisterRequest();
      break;
  }
}

// The thread argument is not used. The stored attendant, operation and state copy are delivered on
// whichever thread runs the message.
void CZKTHostAttThreadMessage::Execute(CZKTThread*) { Deliver(m_attendant, m_operation, m_state); }

void CZKTHostAttAppSpecificThreadMessage::Execute(CZKTThread*) {
  if (m_attendant)
    m_attendant->OnAppSpecificMessage(m_number, m_text.c_str(), m_sourceAddress.c_str(),
                                      m_sourcePort);
}

CZKTHAComm::~CZKTHAComm() {
  // The thread calls this class's notifications: it ends before they go.
  Shutdown();
}

bool CZKTHAComm::onPingMessageReceived() {
  // Without an application, every ping is answered. The first-ping event goes out at most once per
  // link object, only once an attendant is set, and whatever the liveness answer.
  const bool alive = m_application ? m_application->IsAlive() : true;
  if (m_attendant && !m_firstPingForwarded) {
    m_firstPingForwarded = true;
    Forward(HostAttOperation::kFirstPing);
  }
  return alive;
}

void CZKTHAComm::OnLogOptions() {
  // The web-status file is rewritten before the attendant hears of the options, and its result is
  // not checked.
  if (m_application) m_application->WriteWebStatus();
  Forward(HostAttOperation::kLogOptions);
}

void CZKTHAComm::OnSharedParamsChanged() {
  if (m_application) m_application->OnSharedParamsChanged();
  Forward(HostAttOperation::kSharedParamsChanged);
}

void CZKTHAComm::OnAppSpecificMessage(int number, const char* text, const char* sourceAddress,
                                      int sourcePort) {
  // Unlike Forward, this event is dropped when there is no post target instead of being delivered
  // at once.
  if (!m_postTarget || !m_attendant) return;
  // A refused message is deleted by the queue.
  m_postTarget->PostThreadMsg(new CZKTHostAttAppSpecificThreadMessage(number, text, sourceAddress,
                                                                      sourcePort, m_attendant),
                              false, kAppSpecificPriority);
}

void CZKTHAComm::Forward(HostAttOperation operation) {
  if (!m_attendant) return;
  if (m_postTarget) {
    // The message holds its own HALinkState copy, so the attendant sees the state as it was when
    // the event was posted, not when the queue runs it.
    m_postTarget->PostThreadMsg(new CZKTHostAttThreadMessage(m_attendant, operation, State()),
                                true, kForwardPriority);
    return;
  }
  CZKTHostAttThreadMessage::Deliver(m_attendant, operation, State());
}

}  // namespace vlCommonClasses
