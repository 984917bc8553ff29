#pragma once
// Device transcripts: whole exchanges between a serial engine and its device,
// kept as readable text and replayed through the fake serial port on the
// process clock, without a pseudo-terminal or a simulator thread.
//
// One step a line, in the order they happened:
//
//   <ms>  program  <hex bytes>   the engine wrote these bytes to the device
//   <ms>  device   <hex bytes>   the device sent these bytes to the engine
//   <ms>  event    <text>        the engine reported this to its listener
//   <ms>  action   <text>        the test asked the engine for something
//
// <ms> counts from the start of the exchange. Hex bytes may go on over
// following lines that start with blanks; '#' starts a comment, except in
// event and action texts, which run to the end of the line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/hex_bytes.h"

namespace qvn::platform::testing {
class FakeSerialLine;
}

namespace qvn::test {

struct TranscriptStep {
  enum Kind { kProgram, kDevice, kEvent, kAction };
  Kind kind = kProgram;
  uint64_t atMs = 0;
  std::string data;  // bytes, or the event or action text
  int line = 0;      // where it stands in the file
};

using Transcript = std::vector<TranscriptStep>;

// False with a message naming the line when the text is not a transcript.
bool ParseTranscript(const std::string& text, Transcript* out, std::string* error);
bool LoadTranscript(const std::string& path, Transcript* out, std::string* error);
// The text form; `heading` becomes comment lines at the top.
std::string FormatTranscript(const Transcript& transcript, const std::string& heading);

// Collects the steps of an exchange while it happens, from any thread, timed
// on the process clock.
class TranscriptRecorder {
 public:
  TranscriptRecorder();
  void Add(TranscriptStep::Kind kind, const std::string& data);
  // Notes the listener reports in `all` (every report so far, in order)
  // that are not noted yet.
  void NoteEvents(const std::vector<std::string>& all);
  Transcript Steps() const;

 private:
  void AddLocked(TranscriptStep::Kind kind, const std::string& data);

  mutable std::mutex m_mutex;
  uint64_t m_startMs;
  size_t m_eventsNoted = 0;
  Transcript m_steps;
};

// What a replay drives and watches.
struct ReplayTarget {
  platform::testing::FakeSerialLine* line = nullptr;
  // Carries out an action step; false fails the replay.
  std::function<bool(const std::string&)> act;
  // Every listener report so far, in order.
  std::function<std::vector<std::string>()> events;
  // How long a report is waited for before the replay fails.
  std::chrono::milliseconds reportBound{std::chrono::seconds(30)};
};

// Plays the transcript: the clock moves on to each step's time (counted from
// the call, so the engine should have been started just before); a program
// step waits until the engine has written those bytes next, a device step
// sends its bytes, an event step waits until the report has come as often as
// the transcript has it so far, an action step is carried out. At the end the
// reports must be those of the transcript, in its order. Empty when all went
// as written; otherwise what differed and where.
std::string ReplayTranscript(const Transcript& transcript, const ReplayTarget& target);

}  // namespace qvn::test
