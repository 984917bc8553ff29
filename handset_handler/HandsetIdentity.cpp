#include "handset_handler/HandsetIdentity.h"

#include <algorithm>

namespace handset {

const char* HandsetLossText(HandsetLoss why) {
  switch (why) {
    case HandsetLoss::kPortLost:
      return "the port was lost";
    case HandsetLoss::kSilent:
      return "the line was silent for 6 s";
    case HandsetLoss::kNotAnswering:
      return "not answering as itself for 6 s";
    case HandsetLoss::kReplaced:
      return "replaced by another handset";
    case HandsetLoss::kSettingsChanged:
      return "the settings changed";
  }
  return "?";
}

HandsetIdentity::Effects HandsetIdentity::Identified(const std::string& id, uint32_t now) {
  Effects effects;
  if (m_state == State::kNone) {
    // Nobody was ever known here: the first id is taken as it comes.
    Take(id, now, effects);
  } else if (HasHandset() && id == m_id) {
    // The handset known, as itself: the doubt ends, the identity is fresh.
    m_state = State::kKnown;
    m_heardAt = now;
    m_candidate.clear();
    m_candidateAsked = false;
    effects.added = true;
  } else if (id == m_candidate && m_candidateAsked) {
    // Said again in answer to a question of its own: a handset in the place
    // of the one known (if any), which goes in the same step.
    if (HasHandset()) {
      effects.gone = HandsetLoss::kReplaced;
      ++m_generation;
    }
    m_askAgainLogged.clear();
    Take(id, now, effects);
  } else {
    // Another id, or the candidate said again before it was asked for (a
    // burst of noise cannot confirm itself).
    if (id != m_candidate) TakeCandidate(id, effects);
    Odd(now, effects);
  }
  return effects;
}

HandsetIdentity::Effects HandsetIdentity::Unreadable(uint32_t now) {
  Effects effects;
  m_candidateAsked = false;
  Odd(now, effects);
  return effects;
}

void HandsetIdentity::IdAsked() {
  if (!m_candidate.empty()) m_candidateAsked = true;
}

void HandsetIdentity::IdUnanswered() { m_candidateAsked = false; }

void HandsetIdentity::TransferStarted(uint32_t /*now*/) {
  // The transfer shows the handset there; a long one must not leave a doubt
  // begun before it old enough to lose the handset on the next odd line.
  if (m_state == State::kInDoubt) m_state = State::kKnown;
}

HandsetIdentity::Effects HandsetIdentity::Gone(HandsetLoss why) {
  Effects effects;
  if (HasHandset()) Lose(why, effects);
  m_candidate.clear();
  m_candidateAsked = false;
  m_askAgainLogged.clear();
  return effects;
}

void HandsetIdentity::Forget() { Gone(HandsetLoss::kSettingsChanged); }

void HandsetIdentity::Odd(uint32_t now, Effects& effects) {
  if (m_state == State::kKnown) {
    m_state = State::kInDoubt;
    m_since = now;
  } else if (m_state == State::kInDoubt && now - m_since >= kNotAnsweringMs) {
    // Gone as on the port's silence, though the line still answers: neither
    // silence rule would ever see it. Whoever answers next must confirm.
    Lose(HandsetLoss::kNotAnswering, effects);
  }
}

void HandsetIdentity::TakeCandidate(const std::string& id, Effects& effects) {
  m_candidate = id;
  m_candidateAsked = false;
  if (m_askAgainLogged.size() < kAskAgainLogLimit &&
      std::find(m_askAgainLogged.begin(), m_askAgainLogged.end(), id) == m_askAgainLogged.end()) {
    m_askAgainLogged.push_back(id);
    effects.askingAgain = true;
    effects.before = m_id;
  }
}

void HandsetIdentity::Take(const std::string& id, uint32_t now, Effects& effects) {
  m_state = State::kKnown;
  m_id = id;
  m_heardAt = now;
  m_candidate.clear();
  m_candidateAsked = false;
  effects.added = true;
}

void HandsetIdentity::Lose(HandsetLoss why, Effects& effects) {
  effects.gone = why;
  ++m_generation;
  m_state = State::kLost;
  m_id.clear();
}

}  // namespace handset
