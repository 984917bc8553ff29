#pragma once
// What is being asked of the handset: at most one question at a time, the
// deadline of its answer and the re-asks it has left. A value with named
// transitions, one per thing the line or the clock does; each returns what
// the engine writes (while it holds its lock, as every write is serialised)
// and how the question ended (reported once the lock is let go). It knows
// no port and no clock: the caller passes the time (a 32-bit tick in ms) and
// the port opening an event belongs to.
//
// The rules it owns:
// - Every question ends: answered, cut (the port reopened, the handset gone,
//   another handset named), or failed once its re-asks are spent.
// - An answer missed by its deadline (about one keep-alive tick; a dump's or
//   load's record has a deadline of its own, counted from its own sending)
//   costs a re-ask: the question again, "$INAK" for a dump record, the load's
//   line again. Its re-asks are few enough that a handset which answers none
//   of them leaves the line silent for well under the port's silence limit:
//   the question ends, the keep-alive asks "$ID", and the handset that
//   answers it stays. "$ID" is not re-asked by its deadline: the keep-alive
//   asks it again.
// - A refused record ("$INAK" after a record that cannot be read, "@NAK" to a
//   load's line) is asked for again, up to kRecordRefusals times in a row.
// - A wrong answer ("@OK" or an end record to a question that expects none,
//   an end record to a load) is re-asked at once the first time; a second
//   ends the question. For "$ID", asked every tick, that first re-ask comes
//   back only with an identification, so a line that answers every "$ID" so
//   gets one question a tick.
// - The handset's own identification during a transfer or version question
//   on the same port opening is unasked and lets it go on; on a reopened
//   port, or naming another id, it ends it.
#include <cstddef>
#include <cstdint>

#include "handset_handler/MXKCommand.h"

namespace handset {

class HandsetQuestion {
 public:
  // Where a transfer stands.
  enum class Stage {
    kCommand,    // its command awaits the first answer
    kRecord,     // a record awaits its answer (a dump's next, or "@OK" to a load's)
    kEndRecord,  // a load's end record went out and awaits its "@OK"
  };

  // About one keep-alive tick, counted from the question's (or record's)
  // sending; the keep-alive looks at it once a tick.
  static constexpr uint32_t kDeadlineMs = 1000;
  // Re-asks of a question or record left unanswered or answered wrongly:
  // with the deadline checked once a tick, the last ends the question at
  // most about 4 s after the line's last answer, before the port's 6 s.
  static constexpr int kReasks = 2;
  // Refusals in a row of one record of a dump or a load.
  static constexpr int kRecordRefusals = 10;
  // Re-asks at once of "$ID" for a wrong answer, until an identification.
  static constexpr int kIdReasks = 1;

  // Why the engine writes what it writes, or why a question ended.
  enum class Why {
    kNone,
    kResentAfterOk,       // a wrong "@OK": asked again at once
    kResentAfterRecords,  // a wrong end record: asked again at once
    kAskedAgain,          // no answer by the deadline: asked again
    kRefused,             // a record refused: asked again
    kOkUnknown,           // "@OK" with nothing asked
    kAnswered,            // ended with its answer
    kAborted,             // a load the handset ended with "@Error"
    kWrongAnswer,         // ended by a second wrong answer
    kNoAnswer,            // ended with no answer by its deadline, re-asks spent
    kRefusedTooOften,     // ended by a record refused once more than it may be
    kCut,                 // ended by the port, an identification or another answer
  };

  // A load's line to write.
  enum class Line {
    kNone,
    kAgain,      // the line last sent
    kNext,       // the next of the load's lines
    kEndRecord,  // the end record, the rest dropped
  };

  struct Effects {
    // Writes, in this order.
    int recordAnswer = kMXKNone;  // "$IOK" or "$INAK" for a record received
    int command = kMXKNone;       // a command: the question again, "$INAK"
    Line line = Line::kNone;
    Why why = Why::kNone;
    // The question that ended (kMXKNone: none did), and whether it got its
    // answer: a load completed, a dump with its end record, "$ID" with an
    // identification, "$AppVersion" with the version.
    int ended = kMXKNone;
    bool answered = false;
  };

  // `command` went out as the question (nothing was pending).
  void Asked(int command, uint32_t now, uint32_t opening);
  // A keep-alive tick: a question past its deadline is asked again or ends;
  // one asked on another opening of the port is cut.
  Effects Tick(uint32_t now, uint32_t opening);
  // An identification line; `itself`: it names the known handset.
  Effects Identification(bool itself, uint32_t opening);
  // A version line.
  Effects Version();
  // An "@" line that cannot be read.
  Effects Unreadable();
  // "@OK"; `linesLeft`: the load's lines still to send; `nextIsEnd`: the next
  // of them is the end record.
  Effects Ok(size_t linesLeft, bool nextIsEnd, uint32_t now);
  // "@NAK".
  Effects Nak(uint32_t now);
  // A record line, read (`parsed`) or refused; `endOfFile`: it completed the
  // records received.
  Effects Record(bool parsed, bool endOfFile, uint32_t now);
  // "@Error" with "F" or "E": the handset ends the load.
  Effects Abort(uint32_t now);
  // The port opened again: a version question asked before is cut (a
  // transfer is cut by the identification of the opening, or its deadline).
  Effects Connected();
  // The handset is gone (silence, the port lost) or forgotten: whatever was
  // asked is cut.
  Effects Lost();

  // The question pending, kMXKNone when none is.
  int Pending() const { return m_command; }
  Stage GetStage() const { return m_stage; }
  bool TransferPending() const { return IsTransfer(m_command); }
  bool LoadPending() const { return IsLoad(m_command); }
  int ReasksLeft() const { return m_command == kMXKId ? m_idReasks : m_reasks; }
  int RefusalsLeft() const { return m_refusals; }
  // "$ID" may be asked besides the keep-alive's (by a request that wants a
  // fresh identity): none went out within the last deadline.
  bool MayAskId(uint32_t now) const { return !m_idEverAsked || now - m_idAskedAt >= kDeadlineMs; }

  static bool IsLoad(int command) { return command == kMXKDataLoad || command == kMXKAppLoad; }
  static bool IsTransfer(int command) { return command == kMXKDataDump || IsLoad(command); }

 private:
  // The question (or the record) asked again, from its re-asks.
  void Reask(uint32_t now, Why why, Effects& effects);
  // A wrong answer: asked again at once the first time, else the end.
  void WrongAnswer(bool afterRecords, uint32_t now, Effects& effects);
  void End(bool answered, Why why, Effects& effects);
  // A record (or the transfer's command) awaits its answer afresh.
  void StartRecord(uint32_t now);

  int m_command = kMXKNone;
  Stage m_stage = Stage::kCommand;
  uint32_t m_askedAt = 0;
  uint32_t m_opening = 0;
  int m_reasks = 0;
  int m_refusals = 0;  // of the record awaiting its answer
  bool m_aborted = false;  // the handset ended the load with "@Error"
  int m_idReasks = kIdReasks;
  bool m_idEverAsked = false;
  uint32_t m_idAskedAt = 0;
};

}  // namespace handset
