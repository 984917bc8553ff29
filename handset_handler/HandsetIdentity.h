#pragma once
// Who the handset on the line is, as its identifications tell. A value with
// named transitions; each returns what the engine has to report once it has
// let go of its lock (a handset gone, a handset added, a log line). It knows
// no port and no clock: the caller passes the time (a 32-bit tick in ms).
//
// The rules it owns:
// - With nobody known yet, the first id heard is taken.
// - Any other id (another handset's, a garbled one, the handset's own after
//   it was lost) is a candidate, taken only when the answer to a "$ID" asked
//   after it was first seen names it again. Taking it in place of a known
//   handset is one step: the one before gone, the new one added.
// - The known handset that has not answered as itself for kNotAnsweringMs
//   while the line answered otherwise (other ids, unreadable answers) is
//   gone. A question that simply gets no answer does not count: only the
//   port's silence says a handset has gone.
// - Starting a transfer shows the handset there: the doubt ends.
// - An identity is fresh for kFreshMs after the handset last named itself.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "handset_handler/ICommunicationListener.h"

namespace handset {

class HandsetIdentity {
 public:
  enum class State {
    kNone,     // no handset known yet
    kKnown,    // the handset answers as itself
    kInDoubt,  // known, but since `since` the line has answered otherwise
    kLost,     // the handset known is gone; whoever answers must confirm
  };

  // The port's silence limit: a handset that has not answered as itself for
  // as long, while the line answered, is taken as gone.
  static constexpr uint32_t kNotAnsweringMs = 6000;
  // About a keep-alive period: no request starts on an older identity.
  static constexpr uint32_t kFreshMs = 1000;
  // Candidates logged as asked again, each once, until one is confirmed or
  // the handset is lost: a line that never repeats an id writes this many
  // lines, not one per answer.
  static constexpr size_t kAskAgainLogLimit = 8;

  struct Effects {
    // The handset known before is gone, and why: its Logout.
    std::optional<HandsetLoss> gone;
    // The id named is the handset's: report it (its Login follows).
    bool added = false;
    // A new candidate to log as asked again; `before` is the handset known
    // (empty when none is).
    bool askingAgain = false;
    std::string before;
  };

  // An identification naming `id`.
  Effects Identified(const std::string& id, uint32_t now);
  // An answer to "$ID" that names no handset (a line that cannot be read,
  // or a second "@OK" or end record to it).
  Effects Unreadable(uint32_t now);
  // "$ID" went out: its answer may confirm the candidate.
  void IdAsked();
  // The "$ID" asked ended without an identification (no answer by its
  // deadline): a late one cannot confirm the candidate.
  void IdUnanswered();
  // A dump or load started on the handset.
  void TransferStarted(uint32_t now);
  // The handset is gone for `why` (the port's silence, the port lost).
  Effects Gone(HandsetLoss why);
  // The handset was logged out by the device handler itself (the settings
  // changed): as Gone, without a report.
  void Forget();

  State GetState() const { return m_state; }
  // The known handset's id (known or in doubt); empty otherwise.
  const std::string& Id() const { return m_id; }
  const std::string& Candidate() const { return m_candidate; }
  bool CandidateAsked() const { return m_candidateAsked; }
  // Known or in doubt.
  bool HasHandset() const { return m_state == State::kKnown || m_state == State::kInDoubt; }
  // The handset named itself within kFreshMs.
  bool Fresh(uint32_t now) const { return HasHandset() && now - m_heardAt < kFreshMs; }
  // Changes whenever the handset known goes or is replaced: a request
  // compares it before and after its wait for the link.
  uint32_t Generation() const { return m_generation; }

 private:
  // The line answered otherwise than as the known handset.
  void Odd(uint32_t now, Effects& effects);
  void TakeCandidate(const std::string& id, Effects& effects);
  void Take(const std::string& id, uint32_t now, Effects& effects);
  void Lose(HandsetLoss why, Effects& effects);

  State m_state = State::kNone;
  std::string m_id;
  std::string m_candidate;
  bool m_candidateAsked = false;
  uint32_t m_since = 0;    // in doubt since
  uint32_t m_heardAt = 0;  // the handset last named itself
  uint32_t m_generation = 0;
  std::vector<std::string> m_askAgainLogged;
};

}  // namespace handset
