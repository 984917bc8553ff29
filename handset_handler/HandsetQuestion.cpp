#include "handset_handler/HandsetQuestion.h"

namespace handset {

void HandsetQuestion::Asked(int command, uint32_t now, uint32_t opening) {
  m_command = command;
  m_stage = Stage::kCommand;
  m_askedAt = now;
  m_opening = opening;
  m_aborted = false;
  m_reasks = kReasks;
  m_refusals = kRecordRefusals;
  if (command == kMXKId) {
    m_idEverAsked = true;
    m_idAskedAt = now;
  }
}

HandsetQuestion::Effects HandsetQuestion::Tick(uint32_t now, uint32_t opening) {
  Effects effects;
  if (m_command == kMXKNone) return effects;
  if (opening != m_opening) {
    // Asked on a port opening that has gone: its answer will never come.
    End(false, Why::kCut, effects);
  } else if (now - m_askedAt < kDeadlineMs) {
    return effects;
  } else if (m_command == kMXKId) {
    // The keep-alive asks it again on this same tick.
    End(false, Why::kNoAnswer, effects);
  } else if (m_reasks > 0) {
    Reask(now, Why::kAskedAgain, effects);
  } else {
    End(false, Why::kNoAnswer, effects);
  }
  return effects;
}

HandsetQuestion::Effects HandsetQuestion::Identification(bool itself, uint32_t opening) {
  Effects effects;
  if (m_command != kMXKNone && m_command != kMXKId && itself && opening == m_opening) {
    // The handset names itself unasked while it sends or takes records, or
    // before it tells its version: what it does goes on.
    return effects;
  }
  m_idReasks = kIdReasks;
  if (m_command == kMXKId)
    End(true, Why::kAnswered, effects);
  else if (m_command != kMXKNone)
    End(false, Why::kCut, effects);  // another id, or the answer to a reopened port's "$ID"
  return effects;
}

HandsetQuestion::Effects HandsetQuestion::Version() {
  Effects effects;
  if (m_command == kMXKAppVersion)
    End(true, Why::kAnswered, effects);
  else if (m_command != kMXKNone)
    End(false, Why::kCut, effects);
  return effects;
}

HandsetQuestion::Effects HandsetQuestion::Unreadable() {
  Effects effects;
  // Answers this program does not use; one that comes while "$ID" waits is
  // its answer all the same: left pending, it would only wait for its
  // deadline.
  if (m_command == kMXKId) End(false, Why::kWrongAnswer, effects);
  return effects;
}

HandsetQuestion::Effects HandsetQuestion::Ok(size_t linesLeft, bool nextIsEnd, uint32_t now) {
  Effects effects;
  if (m_command == kMXKNone) {
    effects.why = Why::kOkUnknown;
  } else if (!IsLoad(m_command)) {
    WrongAnswer(false, now, effects);
  } else if (linesLeft > 0) {
    effects.line = Line::kNext;
    m_stage = nextIsEnd ? Stage::kEndRecord : Stage::kRecord;
    StartRecord(now);
  } else {
    End(!m_aborted, m_aborted ? Why::kAborted : Why::kAnswered, effects);
  }
  return effects;
}

HandsetQuestion::Effects HandsetQuestion::Nak(uint32_t now) {
  Effects effects;
  // Before the first record went out there is no line to send again.
  if (!IsLoad(m_command) || m_stage == Stage::kCommand) return effects;
  if (m_refusals > 0) {
    --m_refusals;
    m_askedAt = now;
    effects.line = Line::kAgain;
    effects.why = Why::kRefused;
  } else {
    End(false, Why::kRefusedTooOften, effects);
  }
  return effects;
}

HandsetQuestion::Effects HandsetQuestion::Record(bool parsed, bool endOfFile, uint32_t now) {
  Effects effects;
  if (m_command != kMXKDataDump) {
    effects.recordAnswer = parsed ? kMXKIOK : kMXKINAK;
    // An end record that answers a question is no answer to it.
    if (endOfFile && m_command != kMXKNone) WrongAnswer(true, now, effects);
    return effects;
  }
  if (m_stage == Stage::kCommand) {
    m_stage = Stage::kRecord;
    StartRecord(now);
  }
  if (parsed) {
    effects.recordAnswer = kMXKIOK;
    StartRecord(now);
    if (endOfFile) End(true, Why::kAnswered, effects);
  } else if (m_refusals > 0) {
    // "$INAK": the handset sends the record again.
    --m_refusals;
    m_askedAt = now;
    effects.recordAnswer = kMXKINAK;
    effects.why = Why::kRefused;
  } else {
    // A handset that sends a bad record after every "$INAK" keeps the line
    // busy, so no silence rule would ever end the dump.
    End(false, Why::kRefusedTooOften, effects);
  }
  return effects;
}

HandsetQuestion::Effects HandsetQuestion::Abort(uint32_t now) {
  Effects effects;
  effects.line = Line::kEndRecord;
  if (IsLoad(m_command)) {
    m_aborted = true;
    m_stage = Stage::kEndRecord;
    StartRecord(now);
  }
  return effects;
}

HandsetQuestion::Effects HandsetQuestion::Connected() {
  Effects effects;
  if (m_command != kMXKNone && !IsTransfer(m_command)) End(false, Why::kCut, effects);
  return effects;
}

HandsetQuestion::Effects HandsetQuestion::Lost() {
  Effects effects;
  if (m_command != kMXKNone) End(false, Why::kCut, effects);
  return effects;
}

void HandsetQuestion::Reask(uint32_t now, Why why, Effects& effects) {
  if (m_command == kMXKId) {
    --m_idReasks;
    m_idAskedAt = now;
  } else {
    --m_reasks;
  }
  m_askedAt = now;
  effects.why = why;
  if (m_stage == Stage::kCommand)
    effects.command = m_command;
  else if (m_command == kMXKDataDump)
    effects.command = kMXKINAK;  // the handset sends the record again
  else
    effects.line = Line::kAgain;
}

void HandsetQuestion::WrongAnswer(bool afterRecords, uint32_t now, Effects& effects) {
  const bool first = m_command == kMXKId ? m_idReasks > 0 : m_reasks == kReasks;
  if (first)
    Reask(now, afterRecords ? Why::kResentAfterRecords : Why::kResentAfterOk, effects);
  else
    End(false, Why::kWrongAnswer, effects);  // a line that answers so keeps answering so
}

void HandsetQuestion::End(bool answered, Why why, Effects& effects) {
  effects.ended = m_command;
  effects.answered = answered;
  effects.why = why;
  m_command = kMXKNone;
  m_stage = Stage::kCommand;
  m_aborted = false;
}

void HandsetQuestion::StartRecord(uint32_t now) {
  m_reasks = kReasks;
  m_refusals = kRecordRefusals;
  m_askedAt = now;
}

}  // namespace handset
