#include "sim/soak_check.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>

#include "zml_data/KeyValueData.h"
#include "zml_data/LoginData.h"

namespace qvn::sim::soak {
namespace {

// A Logout's own messages and the transport's tries around a fault take
// their time; an ERROR line for a message given up is allowed this long
// after the fault that explains it.
constexpr int64_t kGivenUpAfterMs = 30000;
// A handset not answering as itself though asked for this long may be
// logged out (README, "Handset identity").
constexpr int64_t kNotItselfMs = 5000;
constexpr int kNotItselfQuestions = 2;
// A handset question ends within about 4 s of the line's last answer.
constexpr int64_t kHandsetQuestionEndsMs = 6000;
// A handset gone for less than the port's silence may not be missed at all.
constexpr int64_t kHandsetGoneMs = 6000;
// A request's answer is owed only where no silence of the service, or
// deafness to its device, began within this long after it was sent.
constexpr int64_t kAnswerOwedMs = 30000;
// Reads of a device sent within this long of another's result were under
// way together and may share one upload of values.
constexpr int64_t kTogetherMs = 1000;

std::string Seconds(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3fs", ms / 1000.0);
  return text;
}

std::string UserOf(const std::string& address) {
  const size_t at = address.find('@');
  return at == std::string::npos ? std::string() : address.substr(0, at);
}

Program ProgramOf(const QvsRecord& r) {
  return (r.orig + r.from).find(":10173") != std::string::npos ? Program::kHandset
                                                                : Program::kPager;
}

// The text of an attribute of the payload's root, "" when absent.
std::string RootAttribute(const std::string& zml, const std::string& name) {
  const size_t end = zml.find('>');
  const size_t at = zml.find(" " + name + "=\"");
  if (at == std::string::npos || at > end) return "";
  const size_t from = at + name.size() + 3;
  return zml.substr(from, zml.find('"', from) - from);
}

uint32_t IdOf(const std::string& zml) {
  return static_cast<uint32_t>(std::strtoul(RootAttribute(zml, "id").c_str(), nullptr, 16));
}

// What a device's message at the service is.
struct Message {
  enum Type { kLogin, kLogout, kValues, kResult, kDownload, kOther };
  const QvsRecord* record = nullptr;
  Type type = kOther;
  uint32_t id = 0;
  int status = 0;            // a keyValueResponse's overall status
  std::string downloadType;  // a fileDownloadResponse's type
  std::string spec;          // a Login's or Logout's DeviceSpecID
  std::map<std::string, std::string> values;
};

Message Read(const QvsRecord& r) {
  Message m;
  m.record = &r;
  try {
    if (r.className == "Login") {
      const vlCommonClasses::CLoginData login(r.zml, false);
      const std::string action = login.GetAction();
      m.type = action == "Logout" ? Message::kLogout
               : action == "Login" ? Message::kLogin
                                   : Message::kOther;
      m.spec = login.deviceSpecId;
    } else if (r.className == "keyValueRequest") {
      const vlCommonClasses::CKeyValueRequestData p(r.zml, false);
      m.type = Message::kValues;
      for (const auto& a : p.actions)
        if (a.type == vlCommonClasses::kKeyValueSet) m.values[a.key] = a.value;
    } else if (r.className == "keyValueResponse") {
      const vlCommonClasses::CKeyValueResponseData p(r.zml, false);
      m.type = Message::kResult;
      m.id = IdOf(r.zml);
      m.status = p.overallStatus;
    } else if (r.className == "fileDownloadResponse") {
      m.type = Message::kDownload;
      m.id = IdOf(r.zml);
      const std::string action = "<Action type=\"";
      const size_t at = r.zml.find(action);
      if (at != std::string::npos) {
        const size_t from = at + action.size();
        m.downloadType = r.zml.substr(from, r.zml.find('"', from) - from);
      }
    }
  } catch (const std::exception&) {
    m.type = Message::kOther;
  }
  return m;
}

std::string Line(const Message& m) {
  const QvsRecord& r = *m.record;
  std::string text = "#" + std::to_string(r.seq) + " " + Seconds(static_cast<int64_t>(r.ms)) +
                     " " + UserOf(r.orig) + " ";
  switch (m.type) {
    case Message::kLogin: return text + "Login" + (m.spec.empty() ? "" : " " + m.spec);
    case Message::kLogout: return text + "Logout" + (m.spec.empty() ? "" : " " + m.spec);
    case Message::kResult:
      return text + "keyValueResponse id " + std::to_string(m.id) + " status " +
             std::to_string(m.status);
    case Message::kDownload:
      return text + "fileDownloadResponse id " + std::to_string(m.id) + " " + m.downloadType;
    case Message::kValues: {
      text += "values";
      for (const auto& [k, v] : m.values) text += " " + k + "=" + v;
      return text;
    }
    case Message::kOther: return text + r.className;
  }
  return text;
}

std::string RequestLine(const ServiceRequest& q) {
  std::string text = std::string(q.KindText()) + " id " + std::to_string(q.id) + " to " +
                     (q.device.empty() ? ProgramName(q.program) : q.device);
  for (const auto& [k, v] : q.values) text += " " + k + "=" + v;
  if (q.batch) {
    text += " (batch " + std::to_string(q.batch) + (q.opens ? ", opens" : "") +
            (q.closes ? ", closes" : "") + (q.cutBefore ? ", after its cut" : "") + ")";
  }
  for (const ServiceRequest::Sending& s : q.sendings) {
    text += "; sent " + Seconds(s.sentMs) + " ";
    text += s.answeredMs < 0 ? std::string("unanswered")
                             : s.type + " " + std::to_string(s.code) + " at " + Seconds(s.answeredMs);
  }
  if (q.abandoned) text += "; given up by the service";
  return text;
}

// A log line's text with its numbers and quoted values masked, so lines of
// one kind group together.
std::string Kind(const std::string& text) {
  // Words with a digit in them (times, ids, numbers) and paths go.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '/' && (i == 0 || text[i - 1] == ' ')) {
      while (i < text.size() && text[i] != ' ' && text[i] != '\'') ++i;
      out += "PATH";
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      out += c;
      ++i;
      continue;
    }
    size_t end = i;
    bool digit = false;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                 text[end] == '-' || text[end] == '.')) {
      digit = digit || std::isdigit(static_cast<unsigned char>(text[end]));
      ++end;
    }
    out += digit ? std::string("#") : text.substr(i, end - i);
    i = end;
  }
  return out.size() > 160 ? out.substr(0, 160) : out;
}

}  // namespace

bool LinkQuiet(const RunRecord& run, const std::string& device, int64_t from, int64_t to,
               bool anyLoss) {
  // Deaf to the handset program's one user is deaf to every handset.
  const auto sameDevice = [&](const std::string& a) {
    return a == device || (a.rfind(std::string(kHandsetUser) + "-", 0) == 0 &&
                           device.rfind(std::string(kHandsetUser) + "-", 0) == 0);
  };
  for (const FaultSpan& f : run.faults) {
    const bool aimed = f.kind == EventKind::kSilence ||
                       (f.kind == EventKind::kDeafTo && sameDevice(f.device)) ||
                       (anyLoss && (f.kind == EventKind::kLoss || f.kind == EventKind::kHoldAcks));
    if (aimed && f.fromMs <= to && f.toMs >= from) return true;
  }
  return false;
}

bool ResultOwed(const RunRecord& run, const ServiceRequest& q) {
  if (q.sendings.empty() || q.kind == ServiceRequest::Kind::kRefresh) return false;
  const ServiceRequest::Sending& last = q.sendings.back();
  if (last.type != "Completion" || last.code != 200) return false;
  // An open batch's parts are answered with their Completion alone.
  if (q.kind == ServiceRequest::Kind::kBatchPart && !q.closes && !q.cutBefore) return false;
  return !LinkQuiet(run, q.device, last.answeredMs, last.answeredMs + kAnswerOwedMs, false);
}

namespace {

class Checker {
 public:
  Checker(const RunRecord& run, const Bounds& bounds) : m_run(run), m_bounds(bounds) {}

  Verdict Run() {
    Sort();
    CheckPresence();
    CheckAnswers();
    CheckBounds();
    CheckPhantoms();
    std::stable_sort(m_verdict.violations.begin(), m_verdict.violations.end(),
                     [](const Violation& a, const Violation& b) {
                       return a.invariant != b.invariant ? a.invariant < b.invariant
                                                         : a.ms < b.ms;
                     });
    return m_verdict;
  }

 private:
  void Add(int invariant, const std::string& device, int64_t ms, const std::string& what,
           std::vector<std::string> evidence = {}) {
    m_verdict.violations.push_back({invariant, device, ms, what, std::move(evidence)});
  }

  // ---- the record, sorted out

  void Sort() {
    std::set<std::string> seen;
    for (const QvsRecord& r : m_run.records) {
      if (r.kind == "response") {
        m_answers[r.refId].push_back(&r);
        continue;
      }
      if (r.kind != "request" || !seen.insert(r.refId).second) continue;
      const std::string user = UserOf(r.orig);
      if (user.empty()) continue;
      m_messages[user].push_back(Read(r));
      m_programOf[user] = ProgramOf(r);
    }
    for (size_t i = 0; i < m_run.requests.size(); ++i) {
      const ServiceRequest& q = m_run.requests[i];
      if (!q.device.empty())
        m_requestsOf[q.program == Program::kHandset ? kHandsetUser : q.device].push_back(i);
    }
    for (const Presence& p : m_run.presence) m_presence[p.device].push_back(&p);
    for (const UnitNote& u : m_run.units)
      if (u.program == Program::kHandset) m_handsetUnits.push_back(&u);
  }

  // Whether the simulators held the device present at `ms`.
  bool PresentAt(const std::string& device, int64_t ms) const {
    auto it = m_presence.find(device);
    if (it == m_presence.end()) return false;
    bool present = false;
    for (const Presence* p : it->second)
      if (p->ms <= ms) present = p->present;
    return present;
  }

  // The schedule events in force or begun around `ms` (within `around`).
  std::vector<std::string> EventsAround(int64_t ms, int64_t around = 10000) const {
    std::vector<std::string> lines;
    for (const Event& e : m_run.schedule.events)
      if (e.atMs <= ms + around && e.EndMs() + around >= ms) lines.push_back("event: " + e.Text());
    return lines;
  }

  // The program's ERROR lines within a few seconds of `ms` that name one of
  // `needles`: context for a reader, never a judgement.
  std::vector<std::string> ErrorsNear(const std::string& device, int64_t ms,
                                      std::vector<std::string> needles) const {
    const Program program = device.rfind(kHandsetUser, 0) == 0 ? Program::kHandset : Program::kPager;
    needles.push_back(program == Program::kHandset ? kHandsetUser : device);
    std::vector<std::string> lines;
    for (const ErrorLine& e : m_run.errors) {
      if (e.program != program || e.ms < ms - 3000 || e.ms > ms + 3000 || lines.size() >= 4) continue;
      for (const std::string& n : needles)
        if (!n.empty() && e.text.find(n) != std::string::npos) {
          lines.push_back("log, about " + Seconds(e.ms) + ": " + e.text);
          break;
        }
    }
    return lines;
  }

  // The last Logins and Logouts of a stream before `before`.
  std::vector<std::string> LastLogins(const std::string& stream, uint64_t beforeSeq) const {
    std::vector<std::string> lines;
    auto it = m_messages.find(stream);
    if (it == m_messages.end()) return lines;
    for (auto m = it->second.rbegin(); m != it->second.rend() && lines.size() < 3; ++m)
      if ((m->type == Message::kLogin || m->type == Message::kLogout) && m->record->seq < beforeSeq)
        lines.insert(lines.begin(), "before: " + Line(*m));
    return lines;
  }

  // ---- 1. presence and order

  // The device a Login or Logout names: the handset program logs every
  // handset in as one user and names the handset in its DeviceSpecID.
  std::string Who(const std::string& stream, const Message& m) const {
    auto p = m_programOf.find(stream);
    return p != m_programOf.end() && p->second == Program::kHandset ? m.spec : stream;
  }

  void CheckPresence() {
    for (const auto& [stream, messages] : m_messages) {
      bool in = false;
      std::string who;
      const Message* login = nullptr;
      std::vector<std::string> recent;
      std::vector<std::string> outside;
      int64_t outsideMs = 0;
      const Message* lastLogout = nullptr;
      for (const Message& m : messages) {
        recent.push_back(Line(m));
        if (recent.size() > 6) recent.erase(recent.begin());
        const int64_t ms = static_cast<int64_t>(m.record->ms);
        if (m.type == Message::kLogin) {
          Outside(stream, lastLogout, &m, outsideMs, &outside);
          const std::string device = Who(stream, m);
          if (in && device != who) {
            auto evidence = recent;
            auto events = EventsAround(ms);
            evidence.insert(evidence.end(), events.begin(), events.end());
            Add(1, device, ms, "a Login while " + who + " is still logged in", evidence);
          } else if (in) {
            MissingLogout(device, *login, m, recent);
          }
          in = true;
          who = device;
          login = &m;
          continue;
        }
        if (m.type == Message::kLogout) {
          const std::string device = Who(stream, m);
          const bool loginLost =
              !in && lastLogout && Who(stream, *lastLogout) == device &&
              LoginLost(device, static_cast<int64_t>(lastLogout->record->ms), ms);
          if ((!in || device != who) && !loginLost) {
            auto evidence = LastLogins(stream, m.record->seq);
            evidence.insert(evidence.end(), recent.begin(), recent.end());
            if (device.rfind(std::string(kHandsetUser) + "-", 0) == 0) {
              auto heard = IdsHeard(ms - 10000, ms);
              evidence.insert(evidence.end(), heard.begin(), heard.end());
            }
            auto events = EventsAround(ms);
            evidence.insert(evidence.end(), events.begin(), events.end());
            Add(1, device, ms,
                !in ? "a Logout of a device that was not logged in"
                    : "a Logout of a device that was not logged in (" + who + " was)",
                evidence);
          } else {
            Justify(device, m, recent);
          }
          in = false;
          lastLogout = &m;
          continue;
        }
        if (!in && (m.type == Message::kValues || m.type == Message::kResult ||
                    m.type == Message::kDownload)) {
          // One violation for each run of them between a Logout and the
          // next Login.
          if (outside.empty()) outsideMs = ms;
          outside.push_back(Line(m));
        }
      }
      Outside(stream, lastLogout, nullptr, outsideMs, &outside);
      if (in) m_inAtEnd[who] = true;
    }
    // The picture once settled.
    std::set<std::string> devices;
    for (const auto& [device, notes] : m_presence) devices.insert(device);
    for (const auto& [device, in] : m_inAtEnd) devices.insert(device);
    for (const std::string& device : devices) {
      const bool present = PresentAt(device, m_run.settledMs);
      auto it = m_inAtEnd.find(device);
      const bool in = it != m_inAtEnd.end() && it->second;
      if (present == in) continue;
      std::vector<std::string> evidence;
      const bool handset = device.rfind(std::string(kHandsetUser) + "-", 0) == 0;
      auto messages = m_messages.find(handset ? kHandsetUser : device);
      if (messages != m_messages.end()) {
        const size_t n = messages->second.size();
        std::vector<std::string> last;
        for (size_t i = n; i > 0 && last.size() < 4; --i) {
          const Message& m = messages->second[i - 1];
          if (m.type == Message::kLogin || m.type == Message::kLogout) last.push_back(Line(m));
        }
        evidence.insert(evidence.end(), last.rbegin(), last.rend());
      }
      auto notes = m_presence.find(device);
      if (notes != m_presence.end()) {
        const size_t n = notes->second.size();
        for (size_t i = n > 6 ? n - 6 : 0; i < n; ++i) {
          const Presence* p = notes->second[i];
          evidence.push_back("device: " + Seconds(p->ms) + " " + (p->present ? "present" : "gone") +
                             " (" + p->why + ")");
        }
      }
      Add(1, device, m_run.settledMs,
          present ? "present at the simulators once settled, but not logged in at the service"
                  : "gone from the simulators once settled, but still logged in at the service",
          evidence);
    }
  }

  // A Login again while logged in (a Login sent again, a Refresh) is the
  // same login, unless the device went in between: then its Logout is
  // missing, and the service held it present while it was gone.
  void MissingLogout(const std::string& device, const Message& login, const Message& again,
                     const std::vector<std::string>& recent) {
    auto notes = m_presence.find(device);
    if (notes == m_presence.end()) return;
    const int64_t from = static_cast<int64_t>(login.record->ms);
    const int64_t to = static_cast<int64_t>(again.record->ms);
    for (const Presence* p : notes->second) {
      if (p->present || p->ms <= from || p->ms >= to) continue;
      // While the service hears nothing of the device, a departure and a
      // return may be folded into what the service ends up knowing.
      if (LinkQuietAround(device, p->ms - 5000, p->ms + 5000)) continue;
      // A handset off the line for less than the port's 6 s silence may
      // come back as itself without a Logout (README, "Handset identity").
      if (device.rfind(std::string(kHandsetUser) + "-", 0) == 0 &&
          ReturnAfter(notes->second, p->ms) - p->ms < kHandsetGoneMs)
        continue;
      // The device's messages still arriving after its return were ahead
      // of its Logout in its queue: the Logout still waited unsent, and the
      // return's Login took its place (README, "What the management
      // service may meet": a Login or Logout still waiting unsent is
      // replaced by the device's later one).
      if (HeardBetween(device, ReturnAfter(notes->second, p->ms), to)) continue;
      auto evidence = recent;
      evidence.push_back("device: " + Seconds(p->ms) + " gone (" + p->why + ")");
      auto errors = ErrorsNear(device, p->ms, {"Logout"});
      evidence.insert(evidence.end(), errors.begin(), errors.end());
      auto events = EventsAround(p->ms);
      evidence.insert(evidence.end(), events.begin(), events.end());
      Add(1, device, p->ms,
          "left at " + Seconds(p->ms) + " and came back; the service got its next Login (at " +
              Seconds(to) + ") with no Logout before it",
          evidence);
      return;
    }
  }

  // The device, logged out at `from`, came back and may have been logged in
  // by a Login the link lost before this Logout at `to` replaced it
  // (README, "What the management service may meet": a Login is sent again
  // until it arrives or the device's next Login or Logout replaces it).
  bool LoginLost(const std::string& device, int64_t from, int64_t to) const {
    auto notes = m_presence.find(device);
    if (notes == m_presence.end()) return false;
    const int64_t back = ReturnAfter(notes->second, from);
    return back < to && LinkQuietAround(device, back, to, true);
  }

  // Whether a value, result or download result of the device came in
  // [from, to).
  bool HeardBetween(const std::string& device, int64_t from, int64_t to) const {
    const bool handset = device.rfind(std::string(kHandsetUser) + "-", 0) == 0;
    auto it = m_messages.find(handset ? std::string(kHandsetUser) : device);
    if (it == m_messages.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const Message& m) {
      const int64_t ms = static_cast<int64_t>(m.record->ms);
      return ms >= from && ms < to &&
             (m.type == Message::kValues || m.type == Message::kResult ||
              m.type == Message::kDownload);
    });
  }

  // When a device gone at `ms` was next present.
  static int64_t ReturnAfter(const std::vector<const Presence*>& notes, int64_t ms) {
    for (const Presence* p : notes)
      if (p->present && p->ms > ms) return p->ms;
    return INT64_MAX / 2;
  }

  // Values and results that came while the device was not logged in.
  // `logout`: the Logout before them (nullptr: none yet); `next`: the Login
  // after them (nullptr: none came).
  void Outside(const std::string& stream, const Message* logout, const Message* next,
               int64_t ms, std::vector<std::string>* lines) {
    if (lines->empty()) return;
    std::vector<std::string> evidence;
    if (logout) evidence.push_back("before: " + Line(*logout));
    evidence.insert(evidence.end(), lines->begin(),
                    lines->begin() + std::min<size_t>(lines->size(), 6));
    if (lines->size() > 6) evidence.push_back("... " + std::to_string(lines->size() - 6) + " more");
    if (next) evidence.push_back("after: " + Line(*next));
    auto events = EventsAround(ms);
    evidence.insert(evidence.end(), events.begin(), events.end());
    Add(1, stream, ms,
        std::to_string(lines->size()) + " values or results while the device was not logged in (" +
            (logout ? "after its Logout" : "before its first Login") +
            (next ? ", before its next Login" : ", and no Login came") + ")",
        evidence);
    lines->clear();
  }

  // A Logout goes only where the device went: out of the rack, off the line
  // or unplugged, or not answering as itself though asked.
  // A device's messages may reach the service long after they were made,
  // and several at once: each Logout takes the earliest departure before it
  // that no Logout took yet.
  void Justify(const std::string& device, const Message& logout,
               const std::vector<std::string>& recent) {
    const int64_t to = static_cast<int64_t>(logout.record->ms);
    auto notes = m_presence.find(device);
    size_t& taken = m_departuresTaken[device];
    if (notes != m_presence.end()) {
      size_t seen = 0;
      for (const Presence* p : notes->second) {
        if (p->present) continue;
        if (p->ms > to) break;
        if (seen++ < taken) continue;
        ++taken;
        return;
      }
    }
    const bool handset = device.rfind(std::string(kHandsetUser) + "-", 0) == 0;
    // Not answering as itself counts from its latest arrival on the line.
    int64_t arrived = INT64_MIN / 2;
    if (notes != m_presence.end())
      for (const Presence* p : notes->second)
        if (p->present && p->ms <= to) arrived = std::max(arrived, p->ms);
    if (handset && NotItself(device, arrived, to)) return;
    auto evidence = recent;
    auto events = EventsAround(to, 15000);
    evidence.insert(evidence.end(), events.begin(), events.end());
    if (handset) {
      // What the line carried in the seconds before.
      int shown = 0;
      for (const UnitNote* u : m_handsetUnits) {
        if (u->ms < to - 8000 || u->ms > to) continue;
        if (u->unit.delivered == u->unit.sent && shown > 20) continue;
        std::string line = "line: " + Seconds(u->ms) +
                           (u->unit.direction == LineDirection::kToDevice ? " to handset "
                                                                          : " to program ") +
                           PrintableUnit(u->unit.sent);
        if (u->unit.delivered != u->unit.sent)
          line += " delivered as " + PrintableUnit(u->unit.delivered);
        evidence.push_back(line);
        ++shown;
      }
    }
    Add(1, device, to, "a Logout though the device never went", evidence);
  }

  static std::string PrintableUnit(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
      }
    }
    return out + "\"";
  }

  // The identifications the program heard in [from, to], as delivered.
  std::vector<std::string> IdsHeard(int64_t from, int64_t to) const {
    std::vector<std::string> lines;
    for (const UnitNote* u : m_handsetUnits)
      if (u->ms >= from && u->ms <= to && u->unit.direction == LineDirection::kToProgram &&
          u->unit.sent.rfind("@KWEL:", 0) == 0 && lines.size() < 12)
        lines.push_back("line: " + Seconds(u->ms) + " to program " + PrintableUnit(u->unit.sent) +
                        (u->unit.delivered != u->unit.sent
                             ? " delivered as " + PrintableUnit(u->unit.delivered)
                             : std::string()));
    return lines;
  }

  // A span of kNotItselfMs within [from, to] in which the handset was asked
  // "$ID" intact at least twice and the program heard no intact answer of
  // the handset `device` names.
  bool NotItself(const std::string& device, int64_t from, int64_t to) const {
    const std::string answer = "@KWEL:" + device.substr(device.find('-') + 1) + " ";
    std::vector<int64_t> heard, asked;
    for (const UnitNote* u : m_handsetUnits) {
      if (u->unit.delivered != u->unit.sent) continue;
      if (u->unit.direction == LineDirection::kToProgram && u->unit.sent.rfind(answer, 0) == 0)
        heard.push_back(u->ms);
      if (u->unit.direction == LineDirection::kToDevice && u->unit.sent == "$ID\r")
        asked.push_back(u->ms);
    }
    heard.insert(heard.begin(), from - kNotItselfMs);
    heard.push_back(to + kNotItselfMs);
    for (size_t i = 0; i + 1 < heard.size(); ++i) {
      const int64_t a = std::max(heard[i], from - kNotItselfMs);
      const int64_t b = std::min(heard[i + 1], to);
      if (b - a < kNotItselfMs) continue;
      const auto n = std::count_if(asked.begin(), asked.end(),
                                   [&](int64_t t) { return t > a && t < b; });
      if (n >= kNotItselfQuestions) return true;
    }
    return false;
  }

  // ---- 2. answers

  bool LinkQuietAround(const std::string& device, int64_t from, int64_t to,
                       bool anyLoss = false) const {
    return LinkQuiet(m_run, device, from, to, anyLoss);
  }

  // A sending without a final answer while the link failed around it: it
  // may have reached the program, been carried out, and its answer been
  // lost (README, "What the management service may meet": a request sent
  // again after its answer was lost may be carried out again).
  bool AnswerLost(const ServiceRequest& q, const ServiceRequest::Sending& s) const {
    return s.answeredMs < 0 &&
           LinkQuietAround(q.device, s.sentMs - 5000, s.sentMs + kAnswerOwedMs, true);
  }
  // How often the program may have carried the request out: once for each
  // sending answered Completion 200 and for each whose answer was lost.
  size_t Carryings(const ServiceRequest& q) const {
    size_t n = 0;
    for (const ServiceRequest::Sending& s : q.sendings)
      if ((s.type == "Completion" && s.code == 200) || AnswerLost(q, s)) ++n;
    return n;
  }
  bool AnyAnswerLost(const ServiceRequest& q) const {
    return std::any_of(q.sendings.begin(), q.sendings.end(),
                       [&](const ServiceRequest::Sending& s) { return AnswerLost(q, s); });
  }

  void CheckAnswers() {
    // Every sending: one final answer at most, and one at least where no
    // silence explains its loss.
    for (const ServiceRequest& q : m_run.requests) {
      for (const ServiceRequest::Sending& s : q.sendings) {
        std::set<std::pair<std::string, int>> finals;
        auto it = m_answers.find(s.refId);
        if (it != m_answers.end())
          for (const QvsRecord* r : it->second)
            if (r->type == "Completion" || r->code != 200) finals.insert({r->type, r->code});
        if (finals.size() > 1) {
          std::string both;
          for (const auto& [type, code] : finals) both += " " + type + " " + std::to_string(code);
          Add(2, q.device, s.sentMs, "two final answers to one request:" + both, {RequestLine(q)});
        }
        if (finals.empty() && !s.undelivered && !AnswerLost(q, s))
          Add(2, q.device, s.sentMs, "a request never answered", {RequestLine(q)});
      }
    }
    // Results and values, per device.
    for (const auto& [device, indices] : m_requestsOf) CheckResults(device, indices);
  }

  // The messages of a device of one type, in arrival order.
  std::vector<const Message*> MessagesOf(const std::string& device, Message::Type type) const {
    std::vector<const Message*> out;
    auto it = m_messages.find(device);
    if (it == m_messages.end()) return out;
    for (const Message& m : it->second)
      if (m.type == type) out.push_back(&m);
    return out;
  }

  // What one write did to one key, as the service was told.
  struct Written {
    std::string value;
    int64_t sentMs;
    int64_t resultMs;  // its result's arrival; a large number when none came
    enum Outcome { kWritten, kRefused, kUncertain } outcome;
    const ServiceRequest* request;
  };

  void CheckResults(const std::string& device, const std::vector<size_t>& indices) {
    // `device` is the stream of messages (the handset program's one user);
    // values are judged per device addressed.
    const std::vector<const Message*> results = MessagesOf(device, Message::kResult);
    const std::vector<const Message*> downloads = MessagesOf(device, Message::kDownload);
    const std::vector<const Message*> uploads = MessagesOf(device, Message::kValues);
    std::map<uint32_t, std::vector<const Message*>> resultsById;
    for (const Message* m : results) resultsById[m->id].push_back(m);
    std::map<uint32_t, std::vector<const Message*>> downloadsById;
    for (const Message* m : downloads)
      if (m->downloadType != "in progress") downloadsById[m->id].push_back(m);

    // The batches' closing results, by batch.
    std::map<int, const Message*> batchResult;
    std::map<int, bool> batchCut;
    for (size_t i : indices) {
      const ServiceRequest& q = m_run.requests[i];
      if (q.kind != ServiceRequest::Kind::kBatchPart) continue;
      if (q.cutBefore) batchCut[q.batch] = true;
      auto r = resultsById.find(q.id);
      if (q.closes && r != resultsById.end()) batchResult[q.batch] = r->second.front();
    }

    std::vector<std::pair<const ServiceRequest*, const Message*>> reads;  // answered 200
    std::map<std::string, std::map<std::string, std::vector<Written>>> writes;  // by device, key
    for (size_t i : indices) {
      const ServiceRequest& q = m_run.requests[i];
      if (q.sendings.empty()) continue;
      const ServiceRequest::Sending& last = q.sendings.back();
      const bool started = last.type == "Completion" && last.code == 200;
      const bool refused = last.answeredMs >= 0 && last.code != 200;
      // An earlier sending may have been carried out unbeknown to the
      // service: then a refusal at the last says nothing of the device.
      const bool uncertain = AnyAnswerLost(q);
      const bool owed = ResultOwed(m_run, q);
      if (q.kind == ServiceRequest::Kind::kDownload) {
        auto r = downloadsById.find(q.id);
        const size_t n = r == downloadsById.end() ? 0 : r->second.size();
        if (owed && n == 0)
          Add(2, device, last.answeredMs,
              "a download answered Completion 200 never brought its result", {RequestLine(q)});
        if (n > 1) Add(2, device, last.answeredMs, "a download with two results", {RequestLine(q)});
        continue;
      }
      auto r = resultsById.find(q.id);
      const size_t n = r == resultsById.end() ? 0 : r->second.size();
      if (owed && n == 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", q.id);
        std::vector<std::string> evidence = {RequestLine(q)};
        auto errors = ErrorsNear(q.device, last.answeredMs, {std::string("ZMLid: ") + hex});
        evidence.insert(evidence.end(), errors.begin(), errors.end());
        Add(2, device, last.answeredMs,
            std::string("a ") + q.KindText() + " answered Completion 200 never brought its keyValueResponse",
            evidence);
      }
      // Each carrying-out brings its keyValueResponse.
      if (n > std::max<size_t>(1, Carryings(q))) {
        std::vector<std::string> evidence = {RequestLine(q)};
        for (const Message* m : r->second) evidence.push_back(Line(*m));
        Add(2, device, last.answeredMs,
            n == 2 ? "two keyValueResponses to one request"
                   : std::to_string(n) + " keyValueResponses to one request",
            evidence);
      }
      if (refused && !uncertain && n > 0 && r->second.front()->status == 200)
        Add(2, device, last.answeredMs,
            "a request answered " + std::to_string(last.code) + " brought a keyValueResponse 200",
            {RequestLine(q), Line(*r->second.front())});
      const Message* result = n > 0 ? r->second.front() : nullptr;
      if (q.kind == ServiceRequest::Kind::kRead) {
        if (started && result && result->status == 200) reads.push_back({&q, result});
        continue;
      }
      // What the write did to each key.
      Written::Outcome outcome = Written::kUncertain;
      int64_t resultMs = result ? static_cast<int64_t>(result->record->ms) : INT64_MAX / 2;
      if (refused) {
        outcome = uncertain ? Written::kUncertain : Written::kRefused;
      } else if (q.kind == ServiceRequest::Kind::kBatchPart && !q.cutBefore) {
        // Written with the batch's close, unless a Refresh cut it first:
        // then what came before the cut is dropped (README, "Parameter
        // values and device text").
        auto closing = batchResult.find(q.batch);
        if (batchCut.count(q.batch)) {
          outcome = Written::kRefused;
        } else if (closing != batchResult.end()) {
          resultMs = static_cast<int64_t>(closing->second->record->ms);
          outcome = closing->second->status == 200 ? Written::kWritten : Written::kUncertain;
        }
      } else if (result && result->status == 200) {
        outcome = Written::kWritten;
      }
      for (const auto& [key, value] : q.values)
        writes[q.device][key].push_back({value, q.sendings.front().sentMs, resultMs, outcome, &q});
    }

    // Each read answered 200 brings its values. Reads of one device under
    // way together may share one upload (the engine reads the device once
    // for them); a read alone gets one of its own.
    std::sort(reads.begin(), reads.end(), [](const auto& a, const auto& b) {
      return a.first->sendings.front().sentMs < b.first->sendings.front().sentMs;
    });
    std::vector<int> group(reads.size(), 0);
    int groups = 0;
    int64_t groupEnd = INT64_MIN / 2;
    for (size_t i = 0; i < reads.size(); ++i) {
      const int64_t sent = reads[i].first->sendings.front().sentMs;
      if (sent > groupEnd + kTogetherMs) ++groups;
      group[i] = groups;
      groupEnd = std::max(groupEnd, static_cast<int64_t>(reads[i].second->record->ms));
    }
    // A read sent again after its answer was lost may have been carried out
    // each time, each time with its upload.
    size_t mostUploads = reads.size();
    for (size_t i : indices) {
      const ServiceRequest& q = m_run.requests[i];
      if (q.kind != ServiceRequest::Kind::kRead) continue;
      for (const ServiceRequest::Sending& s : q.sendings) mostUploads += AnswerLost(q, s) ? 1 : 0;
    }
    if (static_cast<int>(uploads.size()) < groups || uploads.size() > mostUploads) {
      // The reads after the last upload are the ones without values.
      std::vector<std::string> evidence;
      const int64_t lastUpload = uploads.empty() ? INT64_MIN / 2
                                                 : static_cast<int64_t>(uploads.back()->record->ms);
      for (const auto& [read, result] : reads)
        if (read->sendings.front().sentMs > lastUpload && evidence.size() < 6)
          evidence.push_back("no values yet: " + RequestLine(*read));
      if (!uploads.empty()) evidence.push_back("last values: " + Line(*uploads.back()));
      Add(2, device, reads.empty() ? 0 : static_cast<int64_t>(reads.back().second->record->ms),
          std::to_string(reads.size()) + " reads answered 200 (" + std::to_string(groups) +
              " apart from each other) but " + std::to_string(uploads.size()) + " uploads of values",
          evidence);
    }
    // Each upload says what the device holds as of the latest read before
    // it (the service cannot tell which read an upload answers): values in
    // the order of the reads, each as last written.
    for (const Message* upload : uploads) {
      const int64_t at = static_cast<int64_t>(upload->record->ms);
      size_t last = reads.size();
      for (size_t i = 0; i < reads.size() && reads[i].first->sendings.front().sentMs < at; ++i)
        last = i;
      if (last == reads.size()) continue;
      size_t first = last;
      while (first > 0 && group[first - 1] == group[last]) --first;
      CheckValues(*reads[last].first, reads[first].first->sendings.front().sentMs, at, *upload,
                  writes[reads[last].first->device], writes);
    }
  }

  // `read` is the latest read before the upload, those under way with it
  // went from `readFrom`; `everyDevice` holds the writes of each device.
  void CheckValues(
      const ServiceRequest& read, int64_t readFrom, int64_t readTo, const Message& upload,
      const std::map<std::string, std::vector<Written>>& writes,
      const std::map<std::string, std::map<std::string, std::vector<Written>>>& everyDevice) {
    const std::string& device = read.device;
    for (const auto& [key, list] : writes) {
      auto got = upload.values.find(key);
      if (got == upload.values.end()) continue;
      const std::string& value = got->second;
      // The last write answered 200 before the read went out, and what may
      // have overtaken it or gone alongside the read.
      const Written* latest = nullptr;
      for (const Written& w : list)
        if (w.outcome == Written::kWritten && w.resultMs < readFrom &&
            (!latest || w.resultMs > latest->resultMs))
          latest = &w;
      // The key takes values no other write had (a text, a long number).
      const bool marked = std::any_of(list.begin(), list.end(),
                                      [&](const Written& w) { return w.request->marked.count(key); });
      std::set<std::string> acceptable;
      if (latest) acceptable.insert(latest->value);
      const int64_t since = latest ? latest->sentMs : INT64_MIN / 2;
      for (const Written& w : list)
        if (w.outcome != Written::kRefused && w.sentMs < readTo && w.resultMs > since)
          acceptable.insert(w.value);
      if (acceptable.count(value)) continue;
      // Only a marked value tells which write put it there.
      const Written* source = nullptr;
      for (const Written& w : list)
        if (marked && w.value == value) source = &w;
      if (!latest && (!source || source->sentMs >= readTo)) continue;  // what the device held first
      std::vector<std::string> evidence = {"read: " + RequestLine(read), Line(upload)};
      for (const Written& w : list)
        if (w.sentMs < readTo + 5000) evidence.push_back("write: " + RequestLine(*w.request));
      if (evidence.size() > 12) evidence.erase(evidence.begin() + 3, evidence.end() - 9);
      // A marked value no write to this device had: another device's.
      std::string elsewhere;
      if (marked && !source)
        for (const auto& [other, keys] : everyDevice) {
          auto k = keys.find(key);
          if (other == device || k == keys.end()) continue;
          for (const Written& w : k->second)
            if (w.value == value) elsewhere = other;
        }
      if (!elsewhere.empty())
        Add(2, device, readTo,
            key + "=" + value + " read back from " + device + ", a value written to " + elsewhere,
            evidence);
      else if (source && source->outcome == Written::kRefused)
        Add(2, device, readTo,
            key + "=" + value + " read back, written by a request answered " +
                std::to_string(source->request->FinalCode()) +
                (source->request->batch ? " or dropped with its batch" : ""),
            evidence);
      else if (source && latest && source->resultMs < latest->sentMs)
        Add(1, device, readTo,
            key + "=" + value + " read back after " + latest->value +
                " was answered 200: the values are older than the read",
            evidence);
      else
        Add(2, device, readTo,
            key + "=" + value + " read back, but " + (latest ? latest->value : "?") +
                " was answered 200",
            evidence);
    }
  }

  // ---- 3. bounds

  bool AllowedError(const ErrorLine& e, std::string* why) const {
    const std::string& t = e.text;
    const bool givenUp = t.find("not delivered") != std::string::npos ||
                         t.find("ZLN timeout") != std::string::npos ||
                         t.find("Failed to transfer") != std::string::npos ||
                         t.find("given up") != std::string::npos;
    const bool port = t.find("comport") != std::string::npos ||
                      t.find("COM port") != std::string::npos ||
                      t.find("ComPort") != std::string::npos;
    // README, "What the management service may meet": a read or write is
    // answered 320 while its device's queue, or all queues together, are
    // full, with one ERROR line naming the request and its device.
    if (t.find("keyValueRequest (ZMLid: ") != std::string::npos &&
        (t.find("' refused with 320: its device's send queue is full'") != std::string::npos ||
         t.find("' refused with 320: the send queues are full'") != std::string::npos)) {
      *why = "a request refused with 320 for want of room";
      return true;
    }
    // README, "Parameter values and device text": a write that finds another
    // write busy is answered 320 with a line naming the device.
    if (t.find("Parameterwrite already in progress. (device '") != std::string::npos) {
      *why = "a write refused with 320 while another is under way";
      return true;
    }
    // README, "Parameter values and device text": a batch refused or dropped
    // is one line naming the device.
    if (t.find("Parameter batch for device") != std::string::npos) {
      *why = "a batch refused or dropped";
      return true;
    }
    // README, "What the management service may meet": a garbled or noisy
    // handset line writes these, a line the program cannot read and a
    // question it ends; so does a handset that answers nothing or is gone.
    const bool handsetLine =
        e.program == Program::kHandset &&
        (t.find("Unkown data received") != std::string::npos ||
         (t.find("No answer to $") != std::string::npos &&
          t.find(" after its re-asks: given up") != std::string::npos) ||
         t.find("Giving up the dump after ") != std::string::npos ||
         t.find("Giving up the load after ") != std::string::npos ||
         t.find("Received @OK for unknown command") != std::string::npos ||
         t.find("Failed to read parameters from device!") != std::string::npos);
    for (const FaultSpan& f : m_run.faults) {
      if (handsetLine && f.program == Program::kHandset && e.ms >= f.fromMs &&
          e.ms <= f.toMs + kHandsetQuestionEndsMs &&
          (f.kind == EventKind::kLineFaults || f.kind == EventKind::kHandsetSilent ||
           f.kind == EventKind::kHandsetUnplug || f.kind == EventKind::kHandsetSwap)) {
        *why = "the handset line's fault";
        return true;
      }
      if (e.ms < f.fromMs || e.ms > f.toMs + kGivenUpAfterMs) continue;
      // README, "What the system does not do": a message given up after the
      // transport's tries is one ERROR line; so a silent service, one deaf
      // to a device, or one whose acknowledgements are late or lost.
      if (givenUp && (f.kind == EventKind::kSilence || f.kind == EventKind::kDeafTo ||
                      f.kind == EventKind::kHoldAcks || f.kind == EventKind::kLoss)) {
        *why = "given up while the service link failed";
        return true;
      }
      // README, "Running": the errors include a port that cannot be opened.
      if (port && f.program == e.program && f.kind == EventKind::kHandsetUnplug) {
        *why = "the port while the device was unplugged";
        return true;
      }
    }
    return false;
  }

  void CheckBounds() {
    // Questions on the handset line in any second, beyond those the
    // service's requests of that second ask for (each may take an "$ID" and
    // its own command): what the program asks of itself.
    std::vector<int64_t> questions, asked;
    for (const UnitNote* u : m_handsetUnits)
      if (u->unit.direction == LineDirection::kToDevice && !u->unit.sent.empty() &&
          u->unit.sent[0] == '$' && u->unit.sent != "$IOK\r" && u->unit.sent != "$INAK\r")
        questions.push_back(u->ms);
    for (const ServiceRequest& q : m_run.requests)
      if (q.program == Program::kHandset)
        for (const ServiceRequest::Sending& s : q.sendings) asked.push_back(s.sentMs);
    std::sort(asked.begin(), asked.end());
    long most = 0;
    int64_t mostAt = 0;
    for (size_t i = 0, j = 0; i < questions.size(); ++i) {
      while (questions[i] - questions[j] >= 1000) ++j;
      const auto requests =
          std::lower_bound(asked.begin(), asked.end(), questions[i]) -
          std::lower_bound(asked.begin(), asked.end(), questions[i] - 2000);
      const long own = static_cast<long>(i - j + 1) - 2 * static_cast<long>(requests);
      if (own > most) {
        most = own;
        mostAt = questions[i];
      }
    }
    if (!m_handsetUnits.empty())
      m_verdict.figures.push_back("handset line: at most " + std::to_string(most) +
                                  " questions of the program's own in a second (at " +
                                  Seconds(mostAt) + ")");
    if (most > m_bounds.questionsPerSecond) {
      std::vector<std::string> evidence = EventsAround(mostAt);
      for (const UnitNote* u : m_handsetUnits)
        if (u->ms > mostAt - 1000 && u->ms <= mostAt && evidence.size() < 30 &&
            u->unit.direction == LineDirection::kToDevice && u->unit.sent[0] == '$' &&
            u->unit.sent != "$IOK\r" && u->unit.sent != "$INAK\r")
          evidence.push_back("line: " + Seconds(u->ms) + " to handset " + PrintableUnit(u->unit.sent));
      Add(3, "", mostAt,
          std::to_string(most) + " questions of the program's own on the handset line in one "
                                 "second (bound " + std::to_string(m_bounds.questionsPerSecond) + ")",
          evidence);
    }
    // /proc and log growth, per program.
    for (Program p : {Program::kPager, Program::kHandset}) {
      std::vector<const ProcSample*> samples;
      for (const ProcSample& s : m_run.proc)
        if (s.program == p) samples.push_back(&s);
      if (samples.empty()) continue;
      const std::string name = p == Program::kPager ? "TRVSerialGtw" : "MXKSerialGtw";
      long long rss = 0, firstMinute = 0, lastMinute = 0;
      int fds = 0, threads = 0;
      long long logRate = 0;
      int64_t logAt = 0;
      const int64_t end = samples.back()->ms;
      for (size_t i = 0, j = 0; i < samples.size(); ++i) {
        const ProcSample& s = *samples[i];
        rss = std::max(rss, s.rssKb);
        fds = std::max(fds, s.fds);
        threads = std::max(threads, s.threads);
        if (s.ms < samples.front()->ms + 60000) firstMinute = std::max(firstMinute, s.rssKb);
        if (s.ms > end - 60000) lastMinute = std::max(lastMinute, s.rssKb);
        while (s.ms - samples[j]->ms > 10000) ++j;
        const int64_t span = s.ms - samples[j]->ms;
        if (span >= 5000) {
          const long long rate = (s.logBytes - samples[j]->logBytes) * 1000 / span;
          if (rate > logRate) {
            logRate = rate;
            logAt = s.ms;
          }
        }
      }
      m_verdict.figures.push_back(name + ": resident " + std::to_string(rss / 1024) +
                                  " MiB at most (first minute " + std::to_string(firstMinute / 1024) +
                                  ", last " + std::to_string(lastMinute / 1024) + "), " +
                                  std::to_string(fds) + " descriptors, " +
                                  std::to_string(threads) + " threads, log " +
                                  std::to_string(logRate / 1024) + " KiB/s at most (at " +
                                  Seconds(logAt) + ")");
      if (rss > m_bounds.rssKb || lastMinute - firstMinute > m_bounds.rssGrowthKb)
        Add(3, "", end, name + " resident memory " + std::to_string(rss / 1024) + " MiB, from " +
                            std::to_string(firstMinute / 1024) + " to " +
                            std::to_string(lastMinute / 1024) + " MiB");
      if (fds > m_bounds.fds) Add(3, "", end, name + " held " + std::to_string(fds) + " descriptors");
      if (threads > m_bounds.threads)
        Add(3, "", end, name + " ran " + std::to_string(threads) + " threads");
      // The service's requests write lines of their own: each may take a
      // few lines more.
      auto sendingsBetween = [&](int64_t from, int64_t to) {
        long long n = 0;
        for (const ServiceRequest& q : m_run.requests)
          if (q.program == p)
            for (const ServiceRequest::Sending& s : q.sendings) n += s.sentMs >= from && s.sentMs < to;
        return n;
      };
      const long long allowed =
          m_bounds.logBytesPerSecond + m_bounds.logBytesPerRequest * sendingsBetween(logAt - 10000, logAt) / 10;
      if (logRate > allowed)
        Add(3, "", logAt,
            name + " wrote " + std::to_string(logRate / 1024) +
                " KiB of log a second over ten seconds (bound " + std::to_string(allowed / 1024) +
                " with the requests of those seconds)",
            EventsAround(logAt));
    }
    // The programs ran until stopped and ended cleanly.
    for (const auto& [p, ms] : m_run.diedMs) {
      auto tail = m_run.logTail.find(p);
      std::vector<std::string> evidence;
      if (tail != m_run.logTail.end()) evidence.push_back("log tail:\n" + tail->second);
      Add(3, "", ms, std::string(p == Program::kPager ? "TRVSerialGtw" : "MXKSerialGtw") +
                         " ended by itself (status " + std::to_string(m_run.exitStatus.at(p)) + ")",
          evidence);
    }
    for (const auto& [p, status] : m_run.exitStatus)
      if (!m_run.diedMs.count(p) && status != 0)
        Add(3, "", m_run.endMs,
            std::string(p == Program::kPager ? "TRVSerialGtw" : "MXKSerialGtw") +
                " did not end cleanly when stopped (status " + std::to_string(status) + ")");
    // ERROR lines, by kind.
    struct Group {
      int count = 0;
      int64_t firstMs = 0;
      std::string first;
      Program program;
    };
    std::map<std::string, Group> groups;
    int allowed = 0;
    for (const ErrorLine& e : m_run.errors) {
      std::string why;
      if (AllowedError(e, &why)) {
        ++allowed;
        continue;
      }
      const std::string key = std::string(ProgramName(e.program)) + ": " + Kind(e.text);
      Group& g = groups[key];
      if (g.count++ == 0) {
        g.firstMs = e.ms;
        g.first = e.text;
        g.program = e.program;
      }
    }
    m_verdict.figures.push_back(std::to_string(m_run.errors.size()) + " ERROR lines, " +
                                std::to_string(allowed) + " of them allowed by a fault in force");
    for (const auto& [key, g] : groups) {
      std::vector<std::string> evidence = {"first: " + g.first};
      auto events = EventsAround(g.firstMs, 5000);
      evidence.insert(evidence.end(), events.begin(), events.end());
      Add(3, "", g.firstMs,
          std::to_string(g.count) + " ERROR line" + (g.count > 1 ? "s" : "") +
              " the README does not allow: " + key,
          evidence);
    }
  }

  // ---- 4. phantoms

  void CheckPhantoms() {
    std::set<std::string> were;
    for (const Presence& p : m_run.presence) were.insert(p.device);
    were.insert(kModuleA);
    were.insert(kModuleB);
    std::set<std::string> told;
    for (const auto& [stream, messages] : m_messages) {
      for (const Message& m : messages) {
        if (m.type != Message::kLogin) continue;
        const std::string device = Who(stream, m);
        if (were.count(device) || !told.insert(device).second) continue;
        const bool handset = device.rfind(std::string(kHandsetUser) + "-", 0) == 0;
        if (handset && StuckId(device)) {
          m_verdict.figures.push_back("phantom " + device +
                                      " allowed: the line named it twice in a row");
          continue;
        }
        std::vector<std::string> evidence = {Line(m)};
        auto events = EventsAround(static_cast<int64_t>(m.record->ms));
        evidence.insert(evidence.end(), events.begin(), events.end());
        Add(4, device, static_cast<int64_t>(m.record->ms),
            "a Login of a device no simulator ever was", evidence);
      }
    }
  }

  // The line delivered an identification naming this id twice in a row (a
  // stuck bit, as the README puts it): then the program may take it.
  bool StuckId(const std::string& device) const {
    const std::string named = "@KWEL:" + device.substr(device.find('-') + 1) + " ";
    int run = 0;
    for (const UnitNote* u : m_handsetUnits) {
      if (u->unit.direction != LineDirection::kToProgram) continue;
      const std::string& d = u->unit.delivered;
      if (d.find("@KWEL:") == std::string::npos) continue;
      run = d.find(named) != std::string::npos ? run + 1 : 0;
      if (run >= 2) return true;
    }
    return false;
  }

  const RunRecord& m_run;
  Bounds m_bounds;
  Verdict m_verdict;
  std::map<std::string, std::vector<const QvsRecord*>> m_answers;  // by RefId
  std::map<std::string, std::vector<Message>> m_messages;          // by device
  std::map<std::string, Program> m_programOf;
  std::map<std::string, std::vector<size_t>> m_requestsOf;
  std::map<std::string, std::vector<const Presence*>> m_presence;
  std::vector<const UnitNote*> m_handsetUnits;
  std::map<std::string, bool> m_inAtEnd;
  std::map<std::string, size_t> m_departuresTaken;  // by device: departures a Logout took
};

const char* InvariantName(int invariant) {
  switch (invariant) {
    case 1: return "1 presence and order";
    case 2: return "2 answers, results and values";
    case 3: return "3 bounds";
    case 4: return "4 phantoms";
  }
  return "?";
}

}  // namespace

Verdict Check(const RunRecord& run, const Bounds& bounds) { return Checker(run, bounds).Run(); }

std::string Report(const RunRecord& run, const Verdict& verdict, bool withSchedule) {
  std::string text;
  const std::string seed = std::to_string(run.schedule.seed);
  if (!run.setupError.empty()) text += "soak seed " + seed + ": the world did not come up: " + run.setupError + "\n";
  // Violations of one kind for one device are shown twice in full, then
  // counted with their times.
  int last = 0;
  std::map<std::string, std::vector<const Violation*>> alike;
  std::vector<std::string> order;
  for (const Violation& v : verdict.violations) {
    const std::string key = std::to_string(v.invariant) + "|" + v.device + "|" + Kind(v.what);
    if (alike[key].empty()) order.push_back(key);
    alike[key].push_back(&v);
  }
  for (const std::string& key : order) {
    const std::vector<const Violation*>& list = alike[key];
    const Violation& v = *list.front();
    if (v.invariant != last) {
      text += "\n== invariant " + std::string(InvariantName(v.invariant)) + " (seed " + seed + ")\n";
      last = v.invariant;
    }
    for (size_t i = 0; i < list.size() && i < 2; ++i) {
      const Violation& w = *list[i];
      text += "VIOLATION " + std::to_string(w.invariant) + " at " + Seconds(w.ms) +
              (w.device.empty() ? "" : " device " + w.device) + ": " + w.what + "\n";
      for (const std::string& e : w.evidence) text += "    " + e + "\n";
    }
    if (list.size() > 2) {
      text += "  ... and " + std::to_string(list.size() - 2) + " more like it, at";
      for (size_t i = 2; i < list.size() && i < 22; ++i) text += " " + Seconds(list[i]->ms);
      text += list.size() > 22 ? " ...\n" : "\n";
    }
  }
  text += "\n== figures (seed " + seed + ")\n";
  for (const std::string& f : verdict.figures) text += "  " + f + "\n";
  size_t sendings = 0, not200 = 0;
  for (const ServiceRequest& q : run.requests) {
    sendings += q.sendings.size();
    for (const ServiceRequest::Sending& s : q.sendings) not200 += s.answeredMs >= 0 && s.code != 200;
  }
  text += "  " + std::to_string(run.requests.size()) + " requests of the service, " +
          std::to_string(sendings) + " sendings, " + std::to_string(not200) +
          " answered other than 200; " + std::to_string(run.records.size()) +
          " records at the service\n";
  if (withSchedule || !verdict.Held() || !run.setupError.empty()) {
    const ScheduleOptions& o = run.schedule.options;
    text += "\n== schedule (replay: tools/soak.sh --seed " + seed + " --seconds " +
            std::to_string(o.faultMs / 1000) + " --settle " + std::to_string(o.settleMs / 1000) +
            (o.pager && o.handset ? "" : o.pager ? " --program pager" : " --program handset") +
            ")\n" + run.schedule.Text();
  }
  text += "\nsoak seed " + seed + ": " +
          (!run.setupError.empty() ? std::string("NOT RUN")
           : verdict.Held()        ? std::string("every invariant held")
                                   : std::to_string(verdict.violations.size()) + " violations") +
          "\n";
  return text;
}

}  // namespace qvn::sim::soak
