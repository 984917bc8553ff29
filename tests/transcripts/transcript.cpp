/*
 * Parses the transcript text into steps and formats steps back into the same text, so that a
 * recording can be loaded again as it was written. Parsing requires step times that never decrease
 * and bytes in every program and device step. TranscriptRecorder timestamps steps relative to its
 * own construction, under a mutex, and merges byte pieces of the same kind that arrive in the same
 * millisecond. ReplayTranscript walks the steps in order and moves the process clock on to each
 * step's time. It matches the engine's written bytes, sends device bytes, waits for reports and
 * carries out actions, then compares the whole report list.
 */
#include "tests/transcripts/transcript.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/clock.h"
#include "platform/fake_serial_port.h"
#include "tests/support/wait_until.h"

namespace qvn::test {

namespace {

// Byte steps longer than this wrap onto continuation lines. These lines are indented so that
// ParseTranscript reads them as part of the same step.
constexpr size_t kBytesPerLine = 24;

// These words must be exactly the ones ParseTranscript accepts, or formatted recordings would not
// load again.
const char* KindWord(TranscriptStep::Kind kind) {
  switch (kind) {
    case TranscriptStep::kProgram: return "program";
    case TranscriptStep::kDevice: return "device";
    case TranscriptStep::kEvent: return "event";
    case TranscriptStep::kAction: return "action";
  }
  return "?";
}

bool IsBytes(TranscriptStep::Kind kind) {
  return kind == TranscriptStep::kProgram || kind == TranscriptStep::kDevice;
}

// Appends the hex bytes of `text` (up to a comment) to *out.
bool ParseHex(const std::string& text, std::string* out) {
  // Everything from the first '#' is dropped before splitting into words. For example, "0a FF #
  // ok" appends 0x0A 0xFF. On a bad word, the bytes before it are already appended, but every
  // caller fails the parse then.
  std::istringstream in(text.substr(0, text.find('#')));
  std::string word;
  while (in >> word) {
    if (word.size() != 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
        !std::isxdigit(static_cast<unsigned char>(word[1])))
      return false;
    // Both characters were checked as hex digits, so the conversion always yields a value from 0
    // to 255.
    out->push_back(static_cast<char>(std::stoul(word, nullptr, 16)));
  }
  return true;
}

// The bytes as quoted text when they are text (handset lines), else empty.
std::string TextComment(const std::string& bytes) {
  // For example, the bytes A T CR give "AT\r" with the CR written as backslash-r. A quote, a
  // backslash or any other unprintable byte gives up and returns an empty string, so no comment is
  // written.
  std::string out = "\"";
  for (char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (std::isprint(static_cast<unsigned char>(c)) && c != '"' && c != '\\') {
      out += c;
    } else {
      return std::string();
    }
  }
  return out + "\"";
}

}  // namespace

bool ParseTranscript(const std::string& text, Transcript* out, std::string* error) {
  // On failure, out keeps the steps parsed before the bad line.
  out->clear();
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  auto fail = [&](const std::string& what) {
    *error = "line " + std::to_string(number) + ": " + what;
    return false;
  };
  while (std::getline(in, raw)) {
    ++number;
    // Strips CR so that files saved with CRLF line ends parse the same.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const size_t first = raw.find_first_not_of(" \t");
    if (first == std::string::npos || raw[first] == '#') continue;
    // An indented line adds bytes to the step above it, and only a program or device step can take
    // them.
    if (first > 0) {
      if (out->empty() || !IsBytes(out->back().kind)) return fail("continued line without bytes");
      if (!ParseHex(raw, &out->back().data)) return fail("not hex bytes");
      continue;
    }
    std::istringstream fields(raw);
    std::string time, word;
    fields >> time >> word;
    // The time must be digits only, so "12ms" or "-5" fails here.
    if (time.empty() || time.find_first_not_of("0123456789") != std::string::npos)
      return fail("no time in milliseconds");
    TranscriptStep step;
    step.atMs = std::stoull(time);
    step.line = number;
    // Equal times are allowed; only a time lower than the previous step's is refused.
    if (!out->empty() && step.atMs < out->back().atMs) return fail("time goes backwards");
    std::string rest;
    // The rest of the line after the kind word, with leading blanks trimmed. For event and action
    // steps a '#' stays part of the text.
    std::getline(fields, rest);
    const size_t start = rest.find_first_not_of(" \t");
    rest = start == std::string::npos ? std::string() : rest.substr(start);
    if (word == "program" || word == "device") {
      step.kind = word == "program" ? TranscriptStep::kProgram : TranscriptStep::kDevice;
      if (!ParseHex(rest, &step.data)) return fail("not hex bytes");
    } else if (word == "event" || word == "action") {
      step.kind = word == "event" ? TranscriptStep::kEvent : TranscriptStep::kAction;
      if (rest.empty()) return fail("no text");
      step.data = rest;
    } else {
      return fail("unknown step '" + word + "'");
    }
    out->push_back(step);
  }
  // Empty byte steps are checked only at the end, because a later continuation line may still fill
  // them: "5 program" followed by an indented "0A" is valid. number is set to the step's own line
  // so the message points there.
  for (const TranscriptStep& step : *out) {
    if (IsBytes(step.kind) && step.data.empty()) {
      number = step.line;
      return fail("no bytes");
    }
  }
  return true;
}

bool LoadTranscript(const std::string& path, Transcript* out, std::string* error) {
  // Binary mode keeps CRs in the text, which ParseTranscript strips line by line.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseTranscript(text, out, error);
}

std::string FormatTranscript(const Transcript& transcript, const std::string& heading) {
  std::ostringstream out;
  std::istringstream lines(heading);
  std::string line;
  while (std::getline(lines, line)) out << (line.empty() ? "#" : "# " + line) << "\n";
  out << "#\n# ms     step     bytes (hex) or text\n";
  char head[32];
  for (const TranscriptStep& step : transcript) {
    // The time is padded to 6 and the kind word to 7, each followed by two blanks, which gives 17
    // columns. The continuation indent below matches this.
    std::snprintf(head, sizeof head, "%-6llu  %-7s  ", static_cast<unsigned long long>(step.atMs),
                  KindWord(step.kind));
    out << head;
    if (!IsBytes(step.kind)) {
      out << step.data << "\n";
      continue;
    }
    const std::string comment = TextComment(step.data);
    for (size_t at = 0; at < step.data.size(); at += kBytesPerLine) {
      if (at > 0) out << std::string(17, ' ');
      out << sim::HexBytes(step.data.substr(at, kBytesPerLine));
      // The quoted text goes only after the first chunk, and only when TextComment found the bytes
      // printable.
      if (at == 0 && !comment.empty()) out << "  # " << comment;
      out << "\n";
    }
  }
  return out.str();
}

// Every atMs is measured from this moment on the process clock.
TranscriptRecorder::TranscriptRecorder() : m_startMs(platform::MonotonicMs()) {}

void TranscriptRecorder::Add(TranscriptStep::Kind kind, const std::string& data) {
  std::lock_guard<std::mutex> lock(m_mutex);
  AddLocked(kind, data);
}

void TranscriptRecorder::NoteEvents(const std::vector<std::string>& all) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // m_eventsNoted counts the reports already recorded, so `all` must be the cumulative list each
  // time. If `all` holds no more entries than that count, nothing is added.
  for (; m_eventsNoted < all.size(); ++m_eventsNoted)
    AddLocked(TranscriptStep::kEvent, all[m_eventsNoted]);
}

// The caller must hold m_mutex.
void TranscriptRecorder::AddLocked(TranscriptStep::Kind kind, const std::string& data) {
  const uint64_t at = platform::MonotonicMs() - m_startMs;
  // Bytes that came in pieces within one millisecond make one step.
  if (IsBytes(kind) && !m_steps.empty() && m_steps.back().kind == kind &&
      m_steps.back().atMs == at) {
    m_steps.back().data += data;
    return;
  }
  TranscriptStep step;
  step.kind = kind;
  step.atMs = at;
  step.data = data;
  m_steps.push_back(step);
}

Transcript TranscriptRecorder::Steps() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Returns a copy made under the lock, so callers never see the vector while another thread
  // changes it.
  return m_steps;
}

std::string ReplayTranscript(const Transcript& transcript, const ReplayTarget& target) {
  // Bytes the engine wrote beyond the current program step stay here and are matched by the next
  // program step.
  std::string written;  // what the engine wrote and no step has taken yet
  std::vector<std::string> expected;
  // Each step is due at its time after the start on the process clock. The
  // clock is moved on to it unless real time has already taken it there, so
  // the time the replay itself takes does not add up over the steps.
  const uint64_t start = platform::MonotonicMs();
  for (const TranscriptStep& step : transcript) {
    const std::string where = "line " + std::to_string(step.line) + ": ";
    const uint64_t now = platform::MonotonicMs();
    // For example, with start 1000, a step at 50 and now 1020, the clock advances 30. If now were
    // already 1070, it is not moved back.
    if (start + step.atMs > now) platform::testing::AdvanceClock(start + step.atMs - now);
    switch (step.kind) {
      case TranscriptStep::kProgram: {
        const std::string& want = step.data;
        // Until the bytes are there, or what came already differs.
        WaitUntil([&] {
          written += target.line->TakeWritten();
          const size_t n = std::min(written.size(), want.size());
          // Stops waiting early once the prefix differs. For example, with "AB" wanted and "X"
          // written, the mismatch shows at the first byte instead of waiting for a second one.
          return written.size() >= want.size() || written.compare(0, n, want, 0, n) != 0;
        });
        // A shorter buffer also fails this comparison, so a wait that ended without all the bytes
        // reports what came.
        if (written.compare(0, want.size(), want) != 0)
          return where + "the program wrote " + sim::HexBytes(written) +
                 "\n  where the transcript has " + sim::HexBytes(want);
        written.erase(0, want.size());
        break;
      }
      case TranscriptStep::kDevice:
        if (!target.line->Send(step.data)) return where + "the port is not open to send to";
        break;
      case TranscriptStep::kEvent: {
        expected.push_back(step.data);
        // For example, a report "ring" appearing twice in the transcript makes its second step
        // wait until the engine has reported "ring" at least twice.
        const auto n = std::count(expected.begin(), expected.end(), step.data);
        if (!WaitUntil([&] {
              const std::vector<std::string> events = target.events();
              return std::count(events.begin(), events.end(), step.data) >= n;
            }, target.reportBound))
          return where + "no report \"" + step.data + "\"";
        break;
      }
      case TranscriptStep::kAction:
        if (!target.act(step.data)) return where + "action \"" + step.data + "\" refused";
        break;
    }
  }
  const std::vector<std::string> events = target.events();
  // Exact equality in order, so an extra report or a different order fails even though each count
  // was reached during the walk.
  if (events != expected) {
    std::string text = "the reports differ from the transcript's; the program made:";
    for (const std::string& e : events) text += "\n  " + e;
    return text;
  }
  return std::string();
}

}  // namespace qvn::test
