/*
 * Plays one drawn schedule against the two serial gateway programs and records everything that
 * happens in a RunRecord. Run prepares a private environment (copied binaries and definitions,
 * registry settings, a simulated management service), starts the central unit and handset
 * simulators behind faulty pseudo-terminal lines, launches the programs and waits for their
 * devices to log in. A polling loop then takes new service records, begins due events, steps
 * active episodes so they send requests or move pagers, resends retries and samples the child
 * processes. After the fault time every episode ends; after the settle time each present device is
 * read once more, and the loop waits for answers, values and results, up to a bound. Requests live
 * in m_out->requests by index, and m_byId, m_byRefId and m_open tie service records back to them.
 */
#include "sim/soak_world.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/registry_store.h"
#include "sim/central_unit.h"
#include "sim/handset.h"
#include "sim/proc.h"
#include "sim/process.h"
#include "sim/soak_check.h"
#include "zml_data/KeyValueData.h"

namespace qvn::sim::soak {

std::string ProgramAddress(Program program, const std::string& device) {
  // The device, when given, is prefixed with '@' to the program's address; an empty device
  // addresses the program itself, as a Refresh does.
  return (device.empty() ? "" : device + "@") +
         (program == Program::kPager ? "127.0.0.1/TRVSerialGtw:10178"
                                     : "127.0.0.1/MXKSerialGtw:10173");
}

// HandsetDeviceId("123") gives "KWEL-123". WaitLogin recognises handset devices by this prefix.
std::string HandsetDeviceId(const std::string& handsetId) { return "KWEL-" + handsetId; }

const char* ServiceRequest::KindText() const {
  switch (kind) {
    case Kind::kRead: return "read";
    case Kind::kWrite: return "write";
    case Kind::kBatchPart: return "batch part";
    case Kind::kRefresh: return "refresh";
    case Kind::kDownload: return "download";
  }
  return "?";
}

namespace {

namespace reg = platform::reg;

constexpr const char* kPagerKey = "SOFTWARE\\KORL\\Quorvane\\TRVSerial";
constexpr const char* kHandsetKey = "SOFTWARE\\KORL\\Quorvane\\MXKSerial";
// The COM numbers the pseudo-terminals are linked as, which are also written into each program's
// settings so that both sides meet.
constexpr int kPagerCom = 1;
constexpr int kHandsetCom = 5;
constexpr const char* kModuleAddressA = "12345";
constexpr const char* kModuleAddressB = "67890";
// The handsets that take turns on the line.
const char* const kHandsetIds[] = {"123", "456", "789"};
// The pagers that take turns at the configured position.
constexpr uint32_t kFirstPositionPager = 0x12345600;
// Exchanges cycle through kFirstPositionPager + 0 … + 9.
constexpr int kPositionPagers = 10;
// The number pager goes in at one of these positions.
constexpr int kNumberPositions[] = {3, 4, 5, 6, 7, 8};

// How long the service waits for a request's final answer before it gives
// the request up (a module read with progress, a firmware load on a slow
// line, take their time).
constexpr int64_t kPatienceMs = 120000;
// A request answered 3xx goes again after a retry delay drawn from here, at
// most this many times.
constexpr int kRetryMinMs = 1000;
constexpr int kRetryMaxMs = 3000;
// This count includes the first sending, so a request goes out at most 30 times in all.
constexpr int kMaxSendings = 30;
// Bounds on waiting for the world to come up.
constexpr int kStartBoundMs = 90000;
// How long a program gets after SIGTERM before it is killed.
constexpr int kStopBoundMs = 20000;
// Counted from settledMs: the loop ends by then at the latest, and anything still owed is judged
// missing.
constexpr int64_t kFinalReadsBoundMs = 180000;
// The minimum time after the final reads before the loop may end, even when everything already
// looks settled.
constexpr int64_t kFinalValuesMs = 15000;

// Always eight uppercase hex digits, so 0x12345678 becomes "12345678", the same text as
// kNumberPager.
std::string HexNumber(uint32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", n);
  return text;
}

// The parameter memory of a handset holding every default of the sample
// definition: Volume 5, RingDelay 300, Mode 1, Name "Handset", Tail ABCD.
std::vector<uint8_t> HandsetDefaultImage() {
  std::vector<uint8_t> image(HandsetSim::kImageSize, 0);
  image[0] = 5;
  image[2] = 0x2C;
  image[3] = 0x01;
  image[4] = 1;
  const std::string name = "Handset";
  std::copy(name.begin(), name.end(), image.begin() + 0x10);
  image[0x3FE] = 0xAB;
  image[0x3FF] = 0xCD;
  return image;
}

// A firmware image of Intel hex records, one per line ending with CR.
std::string FirmwareFile() {
  std::string file;
  for (uint32_t i = 0; i < 64; ++i) {
    // Record i holds 16 copies of the byte (i * 7) mod 256 at address i * 16; record 40, for
    // example, is filled with 24. The 64 records cover 1024 bytes.
    std::vector<uint8_t> bytes(16, static_cast<uint8_t>(i * 7));
    file += HandsetSim::DataRecord(i * 16, bytes.data(), bytes.size()) + "\r";
  }
  // ":00000001FF" is the Intel hex end-of-file record.
  return file + ":00000001FF\r";
}

// An empty source counts as a failure, just like an unreadable one. The result then depends on
// whether chmod succeeds.
bool CopyInto(const std::string& from, const std::string& to, mode_t mode) {
  const std::string content = ReadFile(from);
  if (content.empty()) return false;
  WriteFile(to, content);
  return chmod(to.c_str(), mode) == 0;
}

bool SetString(const char* key, const char* name, const std::string& value) {
  // Writes under the local-machine root; only kOk counts as success.
  return reg::SetValue(reg::Root::kLocalMachine, key, name, reg::Value::String(value)) ==
         reg::Result::kOk;
}
bool SetDword(const char* key, const char* name, uint32_t value) {
  return reg::SetValue(reg::Root::kLocalMachine, key, name, reg::Value::Dword(value)) ==
         reg::Result::kOk;
}

// What a write of one kind of device may set: each key with a drawer of
// valid values. Keys that take a text or a long hexadecimal number get a
// value the run never wrote before ("marked"), so that a value read back
// tells which write put it there.
struct KeyDraw {
  const char* key;
  bool marked;
  // Gets the run's generator and the next mark. Marked drawers ignore the generator and plain
  // drawers ignore the mark.
  std::string (*draw)(std::mt19937_64&, uint32_t mark);
};

std::string Number(std::mt19937_64& r, int low, int high) {
  // Both bounds are inclusive.
  return std::to_string(std::uniform_int_distribution<int>(low, high)(r));
}

// The tables are built once, on first use. The module flag matters only for the pager program; the
// handset program always gets the handset keys. A marked Key with mark 100000 gives
// HexNumber(0xA00186A0), "A00186A0".
const std::vector<KeyDraw>& KeysOf(Program program, bool module) {
  static const std::vector<KeyDraw> handset = {
      {"Name", true, [](std::mt19937_64&, uint32_t m) { return "N" + std::to_string(m); }},
      {"Key", true, [](std::mt19937_64&, uint32_t m) { return HexNumber(0xA0000000u + m); }},
      {"Volume", false, [](std::mt19937_64& r, uint32_t) { return Number(r, 0, 10); }},
      {"RingDelay", false, [](std::mt19937_64& r, uint32_t) { return Number(r, 0, 1000); }},
      {"Mode", false, [](std::mt19937_64& r, uint32_t) { return Number(r, 1, 3); }},
  };
  static const std::vector<KeyDraw> pager = {
      {"OwnerName", true, [](std::mt19937_64&, uint32_t m) { return "O" + std::to_string(m); }},
      {"Greeting", true, [](std::mt19937_64&, uint32_t m) { return "G" + std::to_string(m); }},
      {"Volume", false, [](std::mt19937_64& r, uint32_t) { return Number(r, 0, 3); }},
      {"Vibrate", false, [](std::mt19937_64& r, uint32_t) { return Number(r, 0, 1); }},
  };
  static const std::vector<KeyDraw> moduleKeys = {
      {"SystemName", true, [](std::mt19937_64&, uint32_t m) { return "S" + std::to_string(m); }},
      {"Address", true,
       [](std::mt19937_64&, uint32_t m) { return "A0" + HexNumber(m); }},
      {"Channel", false, [](std::mt19937_64& r, uint32_t) { return Number(r, 1, 16); }},
      {"Language", false, [](std::mt19937_64& r, uint32_t) { return Number(r, 0, 2); }},
  };
  // Returns references to the static tables, so callers may keep the KeyDraw pointers for the
  // whole run.
  if (program == Program::kHandset) return handset;
  return module ? moduleKeys : pager;
}

bool IsModule(const std::string& device) { return device == kModuleA || device == kModuleB; }

// Escapes only &, < and >. That is enough here because the result goes into element text, never
// into an attribute.
std::string XmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// An upload of values with only the keys some write of the soak sets (and
// the device's own id), as a payload of the same class and id.
std::string WrittenValuesOnly(const std::string& zml) {
  // The union of every key any KeysOf table can write, plus "UserID". It is built once on first
  // use, from both programs and both module settings.
  static const std::set<std::string> keys = [] {
    std::set<std::string> all = {"UserID"};
    for (bool module : {false, true})
      for (Program p : {Program::kPager, Program::kHandset})
        for (const KeyDraw& k : KeysOf(p, module)) all.insert(k.key);
    return all;
  }();
  try {
    const vlCommonClasses::CKeyValueRequestData upload(zml, false);
    char id[16];
    // The id is written back in lowercase hex; TakeRecords reads ids with base 16, so either case
    // matches.
    std::snprintf(id, sizeof id, "%x", upload.GetId());
    std::string out = std::string("<ZML type=\"message\" class=\"keyValueRequest\" id=\"") + id +
                      "\"><Object name=\"parameter\">";
    // Only "set" actions on kept keys survive; everything else in the upload is dropped.
    for (const auto& a : upload.actions)
      if (a.type == vlCommonClasses::kKeyValueSet && keys.count(a.key))
        out += "<Action type=\"set\"><Key>" + XmlText(a.key) + "</Key><Value>" + XmlText(a.value) +
               "</Value></Action>";
    return out + "</Object></ZML>";
  } catch (const std::exception&) {
    // Any std::exception thrown while parsing leaves the payload as it was.
    return zml;
  }
}

// Owns every simulated part of one run and writes its observations into *m_out. Its methods are
// called from Run's loop, except for Note, which the lines' callbacks reach.
class World {
 public:
  World(const Schedule& schedule, const WorldOptions& options, RunRecord* out)
      : m_schedule(schedule),
        m_options(options),
        m_out(out),
        m_random(schedule.seed * 0x9E3779B97F4A7C15ull + 1),
        m_cuLine(std::string("\x03\x06\x15", 3), schedule.seed ^ 0xC0,
                 [this](const CarriedUnit& u) { Note(Program::kPager, u); }),
        m_handsetLine("\r", schedule.seed ^ 0x4A,
                      [this](const CarriedUnit& u) { Note(Program::kHandset, u); }) {
    QvsSimOptions qvs;
    // Keeps up to 20000 records in the service simulator.
    qvs.keepRecords = 20000;
    m_qvs = std::make_unique<QvsSim>(qvs);
  }

  bool Run();

 private:
  // ---- setting up
  bool Fail(const std::string& why) {
    // Returns false, so that a setup step can write `return Fail(...)`.
    m_out->setupError = why;
    return false;
  }
  bool Prepare();
  bool StartDevices();
  bool StartPrograms();
  bool WaitLogin(const std::string& device, int boundMs);

  // ---- the clock
  int64_t Now() const { return static_cast<int64_t>(platform::MonotonicMs()) - m_t0.load(); }

  // ---- notes
  void Note(Program program, const CarriedUnit& u) {
    // Kept: every unit the line changed, and the handset's questions and
    // answers but for the records of a transfer and their "$IOK": what the
    // checks read, without the bulk of a long run.
    const bool changed = u.dropped || u.delivered != u.sent;
    // A unit is kept if the line dropped or altered it. A handset unit is also kept if the
    // device's text starts with '@', or with '$' other than "$IOK\r" and "$INAK\r".
    const bool question = program == Program::kHandset && !u.sent.empty() &&
                          (u.sent[0] == '@' ||
                           (u.sent[0] == '$' && u.sent != "$IOK\r" && u.sent != "$INAK\r"));
    if (!changed && !question) return;
    std::lock_guard<std::mutex> lock(m_notesLock);
    // u.ms is absolute monotonic time; subtracting m_t0 puts the note on the run's clock. Run
    // later rebases these notes under the same lock.
    m_out->units.push_back({static_cast<int64_t>(u.ms) - m_t0.load(), program, u});
  }
  void NotePresence(Program program, const std::string& device, bool present,
                    const std::string& why) {
    // Presence notes are timed with Now(), the same clock as unit notes.
    m_out->presence.push_back({Now(), program, device, present, why});
  }

  // ---- the devices
  void PlacePager(uint32_t number, int position, bool report = true);
  // Takes out the pager at the position; its number, "" when none was there.
  std::string RemovePager(int position, bool report = true);
  // Returns -1 when the number is not in the rack.
  int PositionOf(const std::string& number) const;
  std::string PagerAt(int position) const;
  void StartHandset(const std::string& id);
  void StopHandset();

  // ---- the schedule
  struct Active {
    // An index into m_schedule.events.
    size_t event;
    // Indices into m_out->requests that this episode still waits for.
    std::vector<size_t> underWay;
    int64_t nextMs = 0;  // bursts, pager cycles: the next step
    bool out = false;    // a pager cycle: the pager is out
    bool writeNext = true;
    // For a batch, the parts sent; for a number-pager cycle, reused to hold the pager's position
    // while it is out.
    int sent = 0;        // a batch: parts sent
    // For a batch, its id (event index + 1, so never 0); for a position-pager cycle, the number of
    // the pager taken out.
    int batch = 0;
    bool refreshed = false;
    // Set once End has run, or once a batch has sent everything. Run still steps the episode while
    // requests remain under way.
    bool ended = false;
  };
  void Begin(size_t index);
  void End(Active& a);
  // A pager cycle's pager goes back in.
  void ReturnPager(Active& a, const Event& e);
  void Step(Active& a, int64_t now);
  void SetLink(const Event& e, bool on);

  // ---- the service
  std::string Resolve(Program program, const std::string& device) const;
  std::vector<std::string> DevicesOf(Program program) const;
  size_t NewRequest(ServiceRequest::Kind kind, Program program, const std::string& device,
                    int event);
  void Send(size_t index);
  // Values for a write of the request; marked keys are noted in it.
  void DrawValues(size_t request, int keys, bool withMark);
  void TakeRecords();
  void Retries(int64_t now);
  void Prune(std::vector<size_t>& underWay) const;
  // Its final answer and, after a Completion 200, its result are in.
  bool Settled(size_t index, int64_t now) const;
  // Every request that owes a result has brought it.
  bool ResultsIn() const;
  // Every final read answered 200 has had values from its device since.
  bool FinalValuesIn() const;

  // ---- watching the programs
  void Sample(int64_t now);
  void Progress(int64_t now, const char* phase);
  void StopPrograms();

  const Schedule& m_schedule;
  WorldOptions m_options;
  RunRecord* m_out;
  std::mt19937_64 m_random;
  std::atomic<int64_t> m_t0{0};
  std::mutex m_notesLock;

  std::string m_env;
  std::unique_ptr<QvsSim> m_qvs;
  FaultyLine m_cuLine;
  FaultyLine m_handsetLine;
  std::unique_ptr<CentralUnitSim> m_cu;
  std::unique_ptr<HandsetSim> m_handset;
  std::string m_handsetId;
  // Starts at 1 because kHandsetIds[0] is placed at startup; each swap takes the next id in the
  // cycle.
  size_t m_nextHandset = 1;
  // The parameter memory of each handset taken off the line, so a handset coming back keeps what
  // was written to it.
  std::map<std::string, std::vector<uint8_t>> m_handsetImages;
  std::map<std::string, std::string> m_pagerImages;  // by number, while out
  std::map<int, std::string> m_rack;                 // position -> number
  // Starts at 1 because pager + 0 goes in at startup.
  int m_nextPositionPager = 1;
  // Walks kNumberPositions cyclically when the number pager moves.
  int m_nextPosition = 0;

  ChildProcess m_pager;
  ChildProcess m_handsetProgram;
  std::map<Program, std::string> m_logs;
  // How many bytes of each log Sample has already scanned for ERROR lines.
  std::map<Program, long long> m_logRead;

  std::vector<Active> m_active;
  // Retry times on the run's clock, each mapped to a request index; the multimap keeps them in
  // time order.
  std::multimap<int64_t, size_t> m_retries;
  std::set<size_t> m_open;  // requests that still need an answer or a sending
  std::map<uint32_t, size_t> m_byId;  // requests by ZML id
  std::map<std::string, int64_t> m_lastUpload;  // by the user part of its originator
  std::vector<size_t> m_finalReads;
  // The service's reference for each sending, mapped to its request index and sending index.
  std::map<std::string, std::pair<size_t, size_t>> m_byRefId;
  uint32_t m_nextId = 1;
  // Marks start high and only grow, so every marked value is unique within a run.
  uint32_t m_nextMark = 100000;
  // The highest service record sequence number taken so far.
  uint64_t m_seenSeq = 0;
  int64_t m_nextSample = 0;
  int64_t m_nextProgress = 0;
};

// ---- Setting up ----

bool World::Prepare() {
  const char* tmp = getenv("TMPDIR");
  const char* root = getenv("QVN_ROOT");
  // Both variables must be set, but only TMPDIR's value is used here, as the folder for binaries
  // and outputs.
  if (!tmp || !root) return Fail("no private folder: TMPDIR and QVN_ROOT must be set");
  m_env = tmp;
  const std::string data = platform::XdgDataHome() + "/KORL/Quorvane";
  for (const std::string& dir : {m_env + "/bin", data + "/def", data + "/sw", data + "/log"})
    if (!platform::MakeDirs(dir)) return Fail("cannot make " + dir);
  const std::string defs = m_options.definitions;
  // Only the enabled programs and their definitions are copied; the first failed copy stops the
  // chain.
  if ((m_schedule.options.pager &&
       (!CopyInto(m_options.pagerProgram, m_env + "/bin/TRVSerialGtw", 0755) ||
        !CopyInto(defs + "/pager_57x.def", data + "/def/pager_57x.def", 0644) ||
        !CopyInto(defs + "/module_r410k.def", data + "/def/module_r410k.def", 0644))) ||
      (m_schedule.options.handset &&
       (!CopyInto(m_options.handsetProgram, m_env + "/bin/MXKSerialGtw", 0755) ||
        !CopyInto(defs + "/handset_1_4.def", data + "/def/handset_1_4.def", 0644))))
    return Fail("cannot copy the programs or their definitions (" + m_options.pagerProgram +
                ", " + m_options.handsetProgram + ", " + defs + ")");
  WriteFile(data + "/sw/fw.hex", FirmwareFile());
  // Sample and StopPrograms read these paths for sizes, ERROR lines and tails.
  m_logs[Program::kPager] = data + "/log/TRVSerialGtw1.log";
  m_logs[Program::kHandset] = data + "/log/MXKSerialGtw1.log";
  // The chain stops at the first setting that fails to write.
  const bool settings =
      SetDword(kPagerKey, "ComPort", kPagerCom) && SetDword(kPagerKey, "BaudRate", 19200) &&
      SetDword(kPagerKey, "Parity", 0) && SetDword(kPagerKey, "RackPos", 0) &&
      SetString(kPagerKey, "PagerNumber", kNumberPager) && SetString(kPagerKey, "Rack", kRack) &&
      SetString(kPagerKey, "RackPosStr", std::to_string(kPositionOfPager)) &&
      SetDword(kHandsetKey, "ComPort", kHandsetCom);
  if (!settings) return Fail("cannot write the settings");
  // Set before the service starts, so that it is in place from the first moment.
  setenv("QVN_WEBSTATUS_DIR", m_env.c_str(), 1);
  std::string error;
  // The service starts last, after its files and settings exist.
  if (!m_qvs->Start(&error)) return Fail("the management service: " + error);
  return true;
}

bool World::StartDevices() {
  if (m_schedule.options.pager) {
    // The line must be usable, linked under the program's COM name and running before the device
    // simulator opens its side.
    if (!m_cuLine.Ok() || !m_cuLine.LinkAsComPort(kPagerCom) || !m_cuLine.Start())
      return Fail("no pseudo-terminal for the central unit");
    // The central unit talks on the device side of the faulty line, so every frame between it and
    // the program passes through the fault injection.
    m_cu = std::make_unique<CentralUnitSim>(m_cuLine.DeviceSide().MasterFd());
    m_cu->AddModule(kModuleAddressA, 0x65, "2.3");
    m_cu->SetModuleKeyNumber(kModuleAddressA, "ABCD1234");
    m_cu->SetModuleMemory(kModuleAddressA, 0x100, SampleModuleMemory());
    m_cu->AddModule(kModuleAddressB, 0x65, "2.3");
    m_cu->SetModuleKeyNumber(kModuleAddressB, "BCDE2345");
    m_cu->SetModuleMemory(kModuleAddressB, 0x100, SampleModuleMemory());
    if (!m_cu->Start()) return Fail("the central unit did not start");
  }
  if (m_schedule.options.handset) {
    if (!m_handsetLine.Ok() || !m_handsetLine.LinkAsComPort(kHandsetCom) ||
        !m_handsetLine.Start())
      return Fail("no pseudo-terminal for the handset");
    // StartHandset leaves m_handset null when the simulator fails to start; the next line checks
    // for that.
    StartHandset(kHandsetIds[0]);
    if (!m_handset) return Fail("the handset did not start");
  }
  return true;
}

bool World::StartPrograms() {
  if (m_schedule.options.pager &&
      !m_pager.Start(m_env + "/bin/TRVSerialGtw", {}, m_env + "/pager.out", m_env + "/pager.err"))
    return Fail("cannot start TRVSerialGtw");
  if (m_schedule.options.handset &&
      !m_handsetProgram.Start(m_env + "/bin/MXKSerialGtw", {}, m_env + "/handset.out",
                              m_env + "/handset.err"))
    return Fail("cannot start MXKSerialGtw");
  // The modules must log in before any pager goes in, so the program knows the central unit first.
  if (m_schedule.options.pager) {
    for (const char* module : {kModuleA, kModuleB}) {
      if (!WaitLogin(module, kStartBoundMs)) return Fail(std::string("no Login of ") + module);
      NotePresence(Program::kPager, module, true, "a module of the central unit");
    }
    // The pagers go in once the unit is known, as an operator would put them.
    PlacePager(0x12345678, kNumberPositions[0]);
    PlacePager(kFirstPositionPager, kPositionOfPager);
    // The position pager logs in under its hex number, not under kPositionPager.
    if (!WaitLogin(kNumberPager, kStartBoundMs) ||
        !WaitLogin(HexNumber(kFirstPositionPager), kStartBoundMs))
      return Fail("no Login of the pagers in the rack");
  }
  if (m_schedule.options.handset && !WaitLogin(HandsetDeviceId(m_handsetId), kStartBoundMs))
    return Fail("no Login of the handset");
  return true;
}

bool World::WaitLogin(const std::string& device, int boundMs) {
  // The handset program logs in every handset as one user (the handset's
  // own id is the Login's DeviceSpecID, which the invariants judge).
  const std::string user = device.rfind("KWEL-", 0) == 0 ? kHandsetUser : device;
  // Blocks until a Login request from that user reaches the service or boundMs passes, and returns
  // whether one arrived.
  return m_qvs
      ->WaitFor(
          [&](const QvsRecord& r) {
            return r.kind == "request" && r.className == "Login" &&
                   r.orig.rfind(user + "@", 0) == 0 &&
                   r.zml.find("<Action>Login</Action>") != std::string::npos;
          },
          std::chrono::milliseconds(boundMs))
      .has_value();
}

// ---- The devices ----

void World::PlacePager(uint32_t number, int position, bool report) {
  // A pager that was out of the rack comes back with the memory it left with; a new pager gets the
  // sample memory for its number.
  const std::string id = HexNumber(number);
  std::string image = SamplePagerMemory(number);
  auto kept = m_pagerImages.find(id);
  if (kept != m_pagerImages.end()) image = kept->second;
  m_rack[position] = id;
  m_cu->PlacePager(kRack, static_cast<uint8_t>(position), image, report);
  // Presence is noted only for the number pager and for whatever sits at the configured position,
  // because those are the devices the schedule names.
  if (id == kNumberPager || position == kPositionOfPager)
    NotePresence(Program::kPager, id, true, "into the rack at " + std::to_string(position));
}

std::string World::RemovePager(int position, bool report) {
  auto it = m_rack.find(position);
  if (it == m_rack.end()) return "";
  const std::string id = it->second;
  // The image is saved before removal, so PlacePager can restore it later.
  m_pagerImages[id] = m_cu->PagerImage(kRack, static_cast<uint8_t>(position));
  m_cu->RemovePager(kRack, static_cast<uint8_t>(position), report);
  m_rack.erase(it);
  // With report false, the presence note records that the removal went unreported.
  if (id == kNumberPager || position == kPositionOfPager)
    NotePresence(Program::kPager, id, false,
                 "out of the rack at " + std::to_string(position) +
                     (report ? "" : ", removal unreported"));
  return id;
}

int World::PositionOf(const std::string& number) const {
  // Scans the map in key order, so the lowest matching position wins.
  for (const auto& [position, id] : m_rack)
    if (id == number) return position;
  return -1;
}

std::string World::PagerAt(int position) const {
  auto it = m_rack.find(position);
  return it == m_rack.end() ? std::string() : it->second;
}

void World::StartHandset(const std::string& id) {
  HandsetSimOptions options;
  options.deviceId = id;
  m_handset = std::make_unique<HandsetSim>(m_handsetLine.DeviceSide(), options);
  auto kept = m_handsetImages.find(id);
  // A handset that was on the line before gets its saved memory back; a new one gets the defaults.
  m_handset->SetImage(kept != m_handsetImages.end() ? kept->second : HandsetDefaultImage());
  // On failure m_handset is reset, while m_handsetId and the presence notes keep the previous
  // handset.
  if (!m_handset->Start()) {
    m_handset.reset();
    return;
  }
  m_handsetId = id;
  NotePresence(Program::kHandset, HandsetDeviceId(id), true, "on the line");
}

void World::StopHandset() {
  if (!m_handset) return;
  // Stopping first means the saved image is the handset's final memory.
  m_handset->Stop();
  m_handsetImages[m_handsetId] = m_handset->Image();
  m_handset.reset();
  NotePresence(Program::kHandset, HandsetDeviceId(m_handsetId), false, "off the line");
}

// ---- The service ----

std::string World::Resolve(Program program, const std::string& device) const {
  // The handset program always addresses whichever handset is currently on the line, whatever the
  // event named.
  if (program == Program::kHandset) return HandsetDeviceId(m_handsetId);
  // Returns "" while the configured position is empty; callers must check for that.
  if (device == kPositionPager) return PagerAt(kPositionOfPager);
  return device;
}

std::vector<std::string> World::DevicesOf(Program program) const {
  if (program == Program::kHandset) return {HandsetDeviceId(m_handsetId)};
  // Both modules are always included; pagers are added only while they are in the rack.
  std::vector<std::string> devices = {kModuleA, kModuleB};
  if (PositionOf(kNumberPager) >= 0) devices.push_back(kNumberPager);
  const std::string position = PagerAt(kPositionOfPager);
  // Skips the number pager here so it is never listed twice.
  if (!position.empty() && position != kNumberPager) devices.push_back(position);
  return devices;
}

void World::DrawValues(size_t request, int keys, bool withMark) {
  ServiceRequest& q = m_out->requests[request];
  std::vector<const KeyDraw*> marked, plain;
  for (const KeyDraw& k : KeysOf(q.program, IsModule(q.device)))
    (k.marked ? marked : plain).push_back(&k);
  std::shuffle(marked.begin(), marked.end(), m_random);
  std::shuffle(plain.begin(), plain.end(), m_random);
  // At most one marked key per request. Example: a pager write with keys 2 and withMark sets
  // OwnerName or Greeting, plus one of Volume or Vibrate; with keys 1 it sets only the marked key.
  if (withMark && !marked.empty()) {
    q.values[marked[0]->key] = marked[0]->draw(m_random, m_nextMark++);
    q.marked.insert(marked[0]->key);
  }
  for (const KeyDraw* k : plain) {
    if (static_cast<int>(q.values.size()) >= keys) break;
    // Plain keys fill up to `keys` values in total, counting the marked one. Each still consumes a
    // mark number.
    q.values[k->key] = k->draw(m_random, m_nextMark++);
  }
}

size_t World::NewRequest(ServiceRequest::Kind kind, Program program, const std::string& device,
                         int event) {
  ServiceRequest r;
  r.kind = kind;
  r.program = program;
  r.device = device;
  // Ids start at 1 and are never reused within a run.
  r.id = m_nextId++;
  // The schedule event that caused the request, or -1 for a final read.
  r.event = event;
  m_out->requests.push_back(r);
  // New requests are open from the start; they leave m_open when answered for good or given up.
  m_open.insert(m_out->requests.size() - 1);
  m_byId[r.id] = m_out->requests.size() - 1;
  return m_out->requests.size() - 1;
}

void World::Send(size_t index) {
  ServiceRequest& r = m_out->requests[index];
  QvsRequest q;
  q.to = ProgramAddress(r.program, r.device);
  switch (r.kind) {
    case ServiceRequest::Kind::kRead: q.zml = QvsReadAllZml(r.id); break;
    case ServiceRequest::Kind::kWrite:
    case ServiceRequest::Kind::kBatchPart:
      // The same id is sent on every retry. r.values is an ordered map, so keys go out in sorted
      // order.
      q.zml = QvsSetZml(r.id, {r.values.begin(), r.values.end()}, r.opens, r.closes);
      break;
    // A Refresh carries no request id; its answers are matched through refId alone.
    case ServiceRequest::Kind::kRefresh: q.zml = QvsLoginZml("Refresh"); break;
    case ServiceRequest::Kind::kDownload:
      q.zml = QvsFileDownloadZml(r.id, "Firmware", "local://fw.hex");
      break;
  }
  ServiceRequest::Sending s;
  s.sentMs = Now();
  s.refId = m_qvs->Send(q);
  // A sending the service refused to take ends the request at once as abandoned, with no retry.
  if (s.refId.empty()) {
    r.doneMs = Now();
    r.abandoned = true;
    m_open.erase(index);
    return;
  }
  // The sending's index is recorded before push_back, so it equals its position in r.sendings.
  m_byRefId[s.refId] = {index, r.sendings.size()};
  r.sendings.push_back(s);
}

void World::TakeRecords() {
  const std::vector<QvsRecord> fresh = m_qvs->RecordsAfter(m_seenSeq);
  // Service times are shifted by this offset onto the run's clock.
  const int64_t offset = static_cast<int64_t>(m_qvs->StartMs()) - m_t0;
  for (QvsRecord r : fresh) {
    m_seenSeq = std::max(m_seenSeq, r.seq);
    // The JSON form is dropped to keep memory low over a long run.
    r.json.clear();
    // A status report's payload says no more than its class does here, and
    // of an upload only the values the service writes are judged: a long
    // run keeps no more of them.
    if (r.className.find("StatusInfo") != std::string::npos && r.zml.size() > 600)
      r.zml.resize(600);
    if (r.kind == "request" && r.className == "keyValueRequest") r.zml = WrittenValuesOnly(r.zml);
    r.ms = static_cast<uint64_t>(static_cast<int64_t>(r.ms) + offset);
    // A keyValueResponse, or a fileDownloadResponse that is not "in progress", is the device's
    // result for the request whose id follows ` id="` (parsed as hex). Only the first result is
    // kept.
    if (r.kind == "request" &&
        (r.className == "keyValueResponse" ||
         (r.className == "fileDownloadResponse" &&
          r.zml.find("type=\"in progress\"") == std::string::npos))) {
      const size_t at = r.zml.find(" id=\"");
      auto it = at == std::string::npos
                    ? m_byId.end()
                    : m_byId.find(static_cast<uint32_t>(std::strtoul(r.zml.c_str() + at + 5, nullptr, 16)));
      if (it != m_byId.end() && m_out->requests[it->second].resultMs < 0)
        m_out->requests[it->second].resultMs = static_cast<int64_t>(r.ms);
    }
    if (r.kind == "request" && r.className == "keyValueRequest")
      m_lastUpload[r.orig.substr(0, r.orig.find('@'))] = static_cast<int64_t>(r.ms);
    if (r.kind == "undelivered") {
      // The request never reached the program: the service tries again
      // after its retry delay, as it does for a 3xx.
      auto it = m_byRefId.find(r.refId);
      if (it != m_byRefId.end()) {
        ServiceRequest& q = m_out->requests[it->second.first];
        q.sendings[it->second.second].undelivered = true;
        // Only the latest sending decides a retry; earlier sendings are merely marked.
        const bool last = it->second.second + 1 == q.sendings.size();
        if (last && q.doneMs < 0 && q.sendings[it->second.second].answeredMs < 0) {
          // The cap counts sendings, so the 30th undelivered sending ends the request as
          // abandoned.
          if (static_cast<int>(q.sendings.size()) < kMaxSendings) {
            m_retries.emplace(Now() + std::uniform_int_distribution<int>(kRetryMinMs, kRetryMaxMs)(
                                          m_random),
                              it->second.first);
          } else {
            q.doneMs = Now();
            q.abandoned = true;
            m_open.erase(it->second.first);
          }
        }
      }
    }
    if (r.kind == "response") {
      auto it = m_byRefId.find(r.refId);
      // A Completion, or any code other than 200, is final. A 200 that is not a Completion is
      // provisional and is skipped.
      const bool final = r.type == "Completion" || r.code != 200;
      if (it != m_byRefId.end() && final) {
        ServiceRequest& q = m_out->requests[it->second.first];
        ServiceRequest::Sending& s = q.sendings[it->second.second];
        // Only the first final answer per sending counts; duplicates caused by link faults are
        // ignored.
        if (s.answeredMs < 0) {
          s.answeredMs = static_cast<int64_t>(r.ms);
          s.code = r.code;
          s.type = r.type;
          const bool last = it->second.second + 1 == q.sendings.size();
          if (last && q.doneMs < 0) {
            // A 3xx below the cap schedules a retry 1 to 3 s later. Any other final answer,
            // including a 3xx at the cap, ends the request at the answer's time.
            if (r.code >= 300 && r.code < 400 && static_cast<int>(q.sendings.size()) < kMaxSendings)
              m_retries.emplace(Now() + std::uniform_int_distribution<int>(
                                            kRetryMinMs, kRetryMaxMs)(m_random),
                                it->second.first);
            else {
              q.doneMs = static_cast<int64_t>(r.ms);
              m_open.erase(it->second.first);
            }
          }
        }
      }
    }
    m_out->records.push_back(std::move(r));
  }
}

void World::Retries(int64_t now) {
  // Due retries go out in time order.
  while (!m_retries.empty() && m_retries.begin()->first <= now) {
    const size_t index = m_retries.begin()->second;
    m_retries.erase(m_retries.begin());
    Send(index);
  }
  // A request never answered is given up, as a service's patience ends.
  for (auto it = m_open.begin(); it != m_open.end();) {
    ServiceRequest& r = m_out->requests[*it];
    // Only the latest sending is timed. An undelivered one is skipped because its retry is already
    // queued.
    if (!r.sendings.empty() && r.sendings.back().answeredMs < 0 &&
        !r.sendings.back().undelivered && now - r.sendings.back().sentMs > kPatienceMs) {
      r.doneMs = now;
      r.abandoned = true;
      it = m_open.erase(it);
    } else {
      ++it;
    }
  }
}

bool World::FinalValuesIn() const {
  for (size_t index : m_finalReads) {
    const ServiceRequest& r = m_out->requests[index];
    // Final reads that were abandoned or did not end 200 are not expected to bring values.
    if (r.abandoned || r.FinalCode() != 200) continue;
    const std::string user = r.program == Program::kHandset ? kHandsetUser : r.device;
    auto upload = m_lastUpload.find(user);
    // Needs an upload from the read's user that came no earlier than the last sending. A read sent
    // at 100000 is satisfied by an upload at 101000, but not by one at 99000.
    if (upload == m_lastUpload.end() || upload->second < r.sendings.back().sentMs) return false;
  }
  return true;
}

bool World::ResultsIn() const {
  return std::all_of(m_out->requests.begin(), m_out->requests.end(), [&](const ServiceRequest& r) {
    // ResultOwed decides which requests owe a result; those without one are not waited for.
    return r.resultMs >= 0 || !ResultOwed(*m_out, r);
  });
}

bool World::Settled(size_t index, int64_t now) const {
  const ServiceRequest& r = m_out->requests[index];
  if (r.doneMs < 0) return false;
  // Answered otherwise than Completion 200, no result follows.
  const ServiceRequest::Sending& last = r.sendings.back();
  if (r.abandoned || last.code != 200 || last.type != "Completion") return true;
  // After a Completion 200, the request is settled once its result arrives, or once kPatienceMs
  // has passed since it was done.
  return r.resultMs >= 0 || now - r.doneMs > kPatienceMs;
}

void World::Prune(std::vector<size_t>& underWay) const {
  // Removes requests that are done, which frees room for new ones.
  underWay.erase(std::remove_if(underWay.begin(), underWay.end(),
                                [&](size_t i) { return m_out->requests[i].doneMs >= 0; }),
                 underWay.end());
}

// ---- The schedule's events ----

void World::SetLink(const Event& e, bool on) {
  // Seeding from both the run seed and the event's start makes each episode's draws repeatable and
  // different from other episodes'.
  const uint64_t seed = m_schedule.seed ^ (static_cast<uint64_t>(e.atMs) << 8);
  // Each datagram drawn with the event's chance, from a generator of its own.
  const auto drawn = [seed, chance = e.chance]() -> std::function<bool(uint64_t)> {
    // The generator is shared through shared_ptr, so every copy of the returned function draws
    // from one stream. The datagram argument is ignored.
    auto r = std::make_shared<std::mt19937_64>(seed);
    return [r, chance](uint64_t) { return std::uniform_real_distribution<double>(0, 1)(*r) < chance; };
  };
  switch (e.kind) {
    // Switching off installs nullptr, which ends the effect.
    case EventKind::kLoss: return m_qvs->SetLoss(on ? drawn() : nullptr);
    case EventKind::kDuplicates: return m_qvs->SetDuplicates(on ? drawn() : nullptr);
    case EventKind::kHoldAcks: {
      if (!on) return m_qvs->SetHold(nullptr);
      auto r = std::make_shared<std::mt19937_64>(seed);
      const double chance = e.chance;
      const int low = e.minMs, high = e.maxMs;
      return m_qvs->SetHold([r, chance, low, high](uint64_t) {
        // Each datagram is held with probability `chance`, for low to high ms; otherwise it is
        // held 0 ms.
        return std::uniform_real_distribution<double>(0, 1)(*r) < chance
                   ? std::uniform_int_distribution<int>(low, high)(*r)
                   : 0;
      });
    }
    case EventKind::kLateAnswers: {
      if (!on) return m_qvs->SetAnswerDelay(nullptr);
      auto r = std::make_shared<std::mt19937_64>(seed);
      const int low = e.minMs, high = e.maxMs;
      return m_qvs->SetAnswerDelay(
          [r, low, high] { return std::uniform_int_distribution<int>(low, high)(*r); });
    }
    case EventKind::kSilence: return m_qvs->SetDeaf(on);
    case EventKind::kDeafTo:
      // Deafness to a handset uses the shared handset user; a pager device is resolved at the
      // moment the episode begins. Switching off passes an empty name.
      return m_qvs->SetDeafTo(
          !on ? std::string() : e.program == Program::kHandset ? kHandsetUser : Resolve(e.program, e.device));
    default: return;
  }
}

void World::Begin(size_t index) {
  const Event& e = m_schedule.events[index];
  const int64_t now = Now();
  Active a;
  a.event = index;
  a.nextMs = now;
  // Only episodes with a duration stay active, plus batches, which run until all their parts are
  // done.
  bool keep = e.forMs > 0;
  // Records the fault window with its planned end; the device is filled in where a fault targets
  // one.
  auto span = [&](const std::string& device = "") {
    m_out->faults.push_back({now, now + e.forMs, e.kind, e.program, device,
                             static_cast<int>(index)});
  };
  switch (e.kind) {
    case EventKind::kRefresh: {
      const size_t r = NewRequest(ServiceRequest::Kind::kRefresh, e.program, "",
                                  static_cast<int>(index));
      Send(r);
      break;
    }
    case EventKind::kDownload: {
      const size_t r = NewRequest(ServiceRequest::Kind::kDownload, e.program,
                                  Resolve(e.program, e.device), static_cast<int>(index));
      Send(r);
      break;
    }
    case EventKind::kBatch:
      // Index + 1, so a batch id is never 0.
      a.batch = static_cast<int>(index) + 1;
      keep = true;
      break;
    case EventKind::kPagerMove: {
      const int from = PositionOf(kNumberPager);
      if (from < 0) break;
      RemovePager(from);
      int to = from;
      // Takes the next position in the cycle that differs from the old one and is empty. Example:
      // leaving 3 with m_nextPosition 0 tries 3 (the old one), then 4, which is free.
      while (to == from || !PagerAt(to).empty())
        to = kNumberPositions[(m_nextPosition++) % std::size(kNumberPositions)];
      PlacePager(0x12345678, to);
      break;
    }
    case EventKind::kPagerExchange: {
      // count 0 reports the removal; count 1 leaves it unreported. An empty position is left
      // unchanged.
      RemovePager(kPositionOfPager, e.count == 0);
      const uint32_t next =
          kFirstPositionPager + static_cast<uint32_t>(m_nextPositionPager++ % kPositionPagers);
      PlacePager(next, kPositionOfPager);
      break;
    }
    case EventKind::kHandsetUnplug:
      span(HandsetDeviceId(m_handsetId));
      // Unplug and replug are paired between Begin and End; the handset's memory is not touched.
      m_handsetLine.Unplug();
      NotePresence(Program::kHandset, HandsetDeviceId(m_handsetId), false, "unplugged");
      break;
    case EventKind::kHandsetSwap: {
      StopHandset();
      // Starting from m_nextHandset 1, swaps go to "456", "789", "123", and so on.
      const std::string next = kHandsetIds[m_nextHandset++ % std::size(kHandsetIds)];
      StartHandset(next);
      break;
    }
    case EventKind::kHandsetSilent:
      span(HandsetDeviceId(m_handsetId));
      if (m_handset) m_handset->SetSilent(true);
      break;
    case EventKind::kLineFaults: {
      span();
      FaultyLine& line = e.program == Program::kPager ? m_cuLine : m_handsetLine;
      // Faults are set per direction. End clears both directions, whichever were set.
      if (e.bothWays || e.direction == LineDirection::kToDevice)
        line.SetFaults(LineDirection::kToDevice, e.faults);
      if (e.bothWays || e.direction == LineDirection::kToProgram)
        line.SetFaults(LineDirection::kToProgram, e.faults);
      break;
    }
    case EventKind::kLoss:
    case EventKind::kDuplicates:
    case EventKind::kHoldAcks:
    case EventKind::kLateAnswers:
    case EventKind::kSilence:
    case EventKind::kDeafTo:
      // Only kDeafTo names a device in the fault window; the other link faults hit every device.
      span(e.kind == EventKind::kDeafTo ? Resolve(e.program, e.device) : "");
      SetLink(e, true);
      break;
    default:
      break;
  }
  if (keep) m_active.push_back(a);
}

void World::ReturnPager(Active& a, const Event& e) {
  a.out = false;
  if (e.device == kNumberPager) {
    // Back where it was, unless another took the place meanwhile.
    int position = a.sent;
    for (size_t i = 0; !PagerAt(position).empty() && i < std::size(kNumberPositions); ++i)
      position = kNumberPositions[i];
    // The pager goes back only if it is not already in the rack and the chosen position is free.
    if (PositionOf(kNumberPager) < 0 && PagerAt(position).empty()) PlacePager(0x12345678, position);
  } else if (PagerAt(kPositionOfPager).empty()) {
    PlacePager(static_cast<uint32_t>(a.batch), kPositionOfPager);
  }
}

void World::End(Active& a) {
  const Event& e = m_schedule.events[a.event];
  a.ended = true;
  switch (e.kind) {
    case EventKind::kPagerCycle:
      if (a.out) ReturnPager(a, e);
      break;
    case EventKind::kHandsetUnplug:
      // Presence is noted only if the replug succeeds.
      if (m_handsetLine.Replug(kHandsetCom))
        NotePresence(Program::kHandset, HandsetDeviceId(m_handsetId), true, "plugged in");
      break;
    case EventKind::kHandsetSilent:
      if (m_handset) m_handset->SetSilent(false);
      break;
    case EventKind::kLineFaults: {
      FaultyLine& line = e.program == Program::kPager ? m_cuLine : m_handsetLine;
      // Both directions are reset to default faults, whichever directions Begin set.
      line.SetFaults(LineDirection::kToDevice, LineFaults{});
      line.SetFaults(LineDirection::kToProgram, LineFaults{});
      break;
    }
    case EventKind::kLoss:
    case EventKind::kDuplicates:
    case EventKind::kHoldAcks:
    case EventKind::kLateAnswers:
    case EventKind::kSilence:
    case EventKind::kDeafTo:
      SetLink(e, false);
      break;
    default:
      break;
  }
}

void World::Step(Active& a, int64_t now) {
  const Event& e = m_schedule.events[a.event];
  // An episode with forMs 0 is never running, so a batch sends its parts without this flag.
  const bool running = now < e.EndMs();
  Prune(a.underWay);
  switch (e.kind) {
    case EventKind::kReads:
      // Keeps `count` reads under way while the episode runs. An empty position sends nothing
      // until a pager is back.
      while (running && static_cast<int>(a.underWay.size()) < e.count) {
        const std::string device = Resolve(e.program, e.device);
        if (device.empty()) break;
        const size_t r = NewRequest(ServiceRequest::Kind::kRead, e.program, device,
                                    static_cast<int>(a.event));
        a.underWay.push_back(r);
        Send(r);
      }
      break;
    case EventKind::kSpread:
    case EventKind::kBursts: {
      int toSend = 0;
      if (e.kind == EventKind::kSpread) {
        // A spread tops up to `count` under way. A burst sends `count` at once each period; nextMs
        // starts at Begin's time, so the first burst goes out on the first step.
        toSend = running ? e.count - static_cast<int>(a.underWay.size()) : 0;
      } else if (running && now >= a.nextMs) {
        toSend = e.count;
        a.nextMs = now + e.periodMs;
      }
      for (int i = 0; i < toSend; ++i) {
        std::vector<std::string> devices = DevicesOf(e.program);
        // A fixed device is used while it resolves; otherwise requests spread over the program's
        // current devices.
        if (!e.device.empty()) {
          const std::string one = Resolve(e.program, e.device);
          if (!one.empty()) devices = {one};
        }
        const std::string device = devices[std::uniform_int_distribution<size_t>(
            0, devices.size() - 1)(m_random)];
        // About 3 in 10 requests are writes, with two keys and a mark on a coin flip.
        const bool write = std::uniform_int_distribution<int>(0, 9)(m_random) < 3;
        const size_t r = NewRequest(write ? ServiceRequest::Kind::kWrite
                                          : ServiceRequest::Kind::kRead,
                                    e.program, device, static_cast<int>(a.event));
        if (write) DrawValues(r, 2, std::uniform_int_distribution<int>(0, 1)(m_random));
        a.underWay.push_back(r);
        Send(r);
      }
      break;
    }
    case EventKind::kTurns:
      // One under way until its result is in: the next goes once the
      // service knows how the last one ended.
      a.underWay.erase(std::remove_if(a.underWay.begin(), a.underWay.end(),
                                      [&](size_t i) { return Settled(i, now); }),
                       a.underWay.end());
      // Alternates write and read: a write of three keys (one marked), then a read of the same
      // device.
      if (running && a.underWay.empty()) {
        const std::string device = Resolve(e.program, e.device);
        const size_t r = NewRequest(a.writeNext ? ServiceRequest::Kind::kWrite
                                                : ServiceRequest::Kind::kRead,
                                    e.program, device, static_cast<int>(a.event));
        if (a.writeNext) DrawValues(r, 3, true);
        a.writeNext = !a.writeNext;
        a.underWay.push_back(r);
        Send(r);
      }
      break;
    case EventKind::kBatch:
      // Parts go one at a time; each waits until the previous one is done. Example: count 4 with
      // cut 2 sends parts 0 and 1, then a Refresh, then parts 2 and 3. Part 0 opens the batch,
      // part 3 closes it, and parts 2 and 3 are marked cutBefore.
      if (a.underWay.empty()) {
        if (a.sent >= e.count) {
          // Marks the batch as ended without End, since End only handles episodes with a duration.
          a.ended = true;
          break;
        }
        if (e.cut > 0 && a.sent == e.cut && !a.refreshed) {
          a.refreshed = true;
          const size_t r = NewRequest(ServiceRequest::Kind::kRefresh, e.program, "",
                                      static_cast<int>(a.event));
          a.underWay.push_back(r);
          Send(r);
          break;
        }
        std::string device = Resolve(e.program, e.device);
        // When the named pager is absent, the part goes to module A.
        if (device.empty()) device = kModuleA;
        const size_t r = NewRequest(ServiceRequest::Kind::kBatchPart, e.program, device,
                                    static_cast<int>(a.event));
        ServiceRequest& q = m_out->requests[r];
        q.batch = a.batch;
        q.opens = a.sent == 0;
        q.closes = a.sent == e.count - 1;
        q.cutBefore = a.refreshed;
        // Even-numbered parts carry a marked key.
        DrawValues(r, 1, a.sent % 2 == 0);
        ++a.sent;
        a.underWay.push_back(r);
        Send(r);
      }
      break;
    case EventKind::kPagerCycle:
      if (!running) break;
      // With period 3000 and 1000 out, the pager goes out at t, back at t + 1000 and out again at
      // t + 3000.
      if (now >= a.nextMs) {
        if (!a.out) {
          // a.sent keeps the number pager's place, a.batch the position
          // pager's number, for the way back.
          if (e.device == kNumberPager) {
            a.sent = PositionOf(kNumberPager);
            // If there is no pager to take out, nextMs stays unchanged and the next step tries
            // again.
            if (a.sent < 0) break;
            RemovePager(a.sent);
          } else {
            const std::string number = PagerAt(kPositionOfPager);
            if (number.empty()) break;
            // The position pager's number is parsed back from its hex id, so ReturnPager can place
            // it again.
            a.batch = static_cast<int>(std::strtoul(number.c_str(), nullptr, 16));
            RemovePager(kPositionOfPager);
          }
          a.out = true;
          a.nextMs = now + e.outMs;
        } else {
          ReturnPager(a, e);
          a.nextMs = now + e.periodMs - e.outMs;
        }
      }
      break;
    default:
      break;
  }
  // Once the time is over, End runs exactly once, because End sets `ended`.
  if (!running && e.forMs > 0 && !a.ended) End(a);
}

// ---- Watching the programs ----

void World::Sample(int64_t now) {
  for (auto& [program, child] :
       std::vector<std::pair<Program, ChildProcess*>>{{Program::kPager, &m_pager},
                                                      {Program::kHandset, &m_handsetProgram}}) {
    if (!child->Running()) continue;
    int status = -1;
    // Polls without waiting; a program that exited gets its time and status recorded and is not
    // sampled.
    if (child->WaitExit(0, &status)) {
      m_out->diedMs[program] = now;
      m_out->exitStatus[program] = status;
      continue;
    }
    const std::string proc = "/proc/" + std::to_string(child->Pid());
    ProcSample s;
    s.ms = now;
    s.program = program;
    s.rssKb = ProcStatusNumber(proc + "/status", "VmRSS");
    s.fds = ProcEntries(proc + "/fd");
    s.threads = ProcEntries(proc + "/task");
    struct stat st {};
    s.logBytes = stat(m_logs[program].c_str(), &st) == 0 ? st.st_size : 0;
    m_out->proc.push_back(s);
    // The ERROR lines written since the last look.
    long long& read = m_logRead[program];
    // A log that shrank, for example one that was truncated, is read again from its start.
    if (s.logBytes < read) read = 0;
    if (s.logBytes > read) {
      std::ifstream log(m_logs[program], std::ios::binary);
      log.seekg(read);
      std::string chunk(static_cast<size_t>(s.logBytes - read), '\0');
      log.read(&chunk[0], static_cast<std::streamsize>(chunk.size()));
      chunk.resize(static_cast<size_t>(log.gcount()));
      const size_t lastEnd = chunk.rfind('\n');
      // Only complete lines are consumed; a trailing partial line is left for the next look. If
      // there is no newline at all, nothing is consumed.
      if (lastEnd == std::string::npos) continue;
      chunk.resize(lastEnd + 1);
      read += static_cast<long long>(chunk.size());
      size_t at = 0;
      while (at < chunk.size()) {
        const size_t end = chunk.find('\n', at);
        const std::string line = chunk.substr(at, end - at);
        at = end + 1;
        const size_t level = line.find(" : ERROR ");
        // Keeps the line from "ERROR " onward, skipping " : ".
        if (level != std::string::npos) m_out->errors.push_back({now, program, line.substr(level + 3)});
      }
    }
  }
}

void World::Progress(int64_t now, const char* phase) {
  if (!m_options.progress) return;
  size_t sent = 0, refused = 0, open = 0;
  for (const ServiceRequest& r : m_out->requests) {
    sent += r.sendings.size();
    for (const ServiceRequest::Sending& s : r.sendings)
      if (s.code >= 300 && s.code != 200) ++refused;
    if (r.doneMs < 0) ++open;
  }
  std::string faults;
  for (const Active& a : m_active)
    if (!a.ended && m_schedule.events[a.event].forMs > 0)
      faults += std::string(" ") + KindName(m_schedule.events[a.event].kind);
  std::fprintf(m_options.progress,
               "soak seed %llu: %s %5.1fs/%ds  sent %zu (not 200: %zu)  under way %zu  "
               "records %zu  errors %zu |%s\n",
               static_cast<unsigned long long>(m_schedule.seed), phase, now / 1000.0,
               (m_schedule.options.faultMs + m_schedule.options.settleMs) / 1000, sent, refused,
               open, m_out->records.size(), m_out->errors.size(), faults.c_str());
  std::fflush(m_options.progress);
}

void World::StopPrograms() {
  for (auto& [program, child] :
       std::vector<std::pair<Program, ChildProcess*>>{{Program::kPager, &m_pager},
                                                      {Program::kHandset, &m_handsetProgram}}) {
    // Programs that were never started or already handled are skipped.
    if (!child->Running()) continue;
    int status = -1;
    if (child->WaitExit(0, &status)) {
      // It had ended by itself.
      m_out->diedMs[program] = Now();
      m_out->exitStatus[program] = status;
      continue;
    }
    // SIGTERM first; after kStopBoundMs the program is killed and its status recorded as -1.
    child->Signal(SIGTERM);
    if (!child->WaitExit(kStopBoundMs, &status)) {
      child->KillAndReap();
      status = -1;
    }
    m_out->exitStatus[program] = status;
  }
  for (auto& [program, path] : m_logs) {
    const std::string log = ReadFile(path);
    size_t at = log.size();
    // Steps back over newlines from the end with rfind, at most 40 times; logTail keeps the text
    // from the place it stops.
    for (int lines = 0; lines < 40 && at > 0; ++lines) at = log.rfind('\n', at - 1);
    m_out->logTail[program] = log.substr(at == std::string::npos ? 0 : at);
  }
}

bool World::Run() {
  m_t0 = static_cast<int64_t>(platform::MonotonicMs());
  if (!Prepare() || !StartDevices() || !StartPrograms()) {
    // Stops whatever did start, so a failed setup leaves no program running.
    StopPrograms();
    return false;
  }
  // The fault time starts once every device is logged in; what was noted
  // so far moves to that clock.
  {
    std::lock_guard<std::mutex> lock(m_notesLock);
    const int64_t start = static_cast<int64_t>(platform::MonotonicMs());
    const int64_t shift = start - m_t0.load();
    // Notes taken during startup are shifted so that 0 marks the start of the fault time. A note
    // taken 5 s into a 30 s startup becomes -25000.
    for (UnitNote& n : m_out->units) n.ms -= shift;
    for (Presence& p : m_out->presence) p.ms -= shift;
    m_t0 = start;
  }
  TakeRecords();
  const int64_t faultsEnd = m_schedule.options.faultMs;
  const int64_t settleEnd = faultsEnd + m_schedule.options.settleMs;
  size_t nextEvent = 0;
  bool settling = false, finalReads = false;
  for (;;) {
    const int64_t now = Now();
    TakeRecords();
    if (!settling) {
      // Events begin only before faultsEnd. Refreshes that fall later than that are not sent.
      while (nextEvent < m_schedule.events.size() &&
             m_schedule.events[nextEvent].atMs <= now && now < faultsEnd)
        Begin(nextEvent++);
    }
    for (Active& a : m_active)
      if (!a.ended || !a.underWay.empty()) Step(a, now);
    Retries(now);
    if (!settling && now >= faultsEnd) {
      // The faults stop: every episode ends, whatever it was doing.
      settling = true;
      for (Active& a : m_active)
        if (!a.ended && m_schedule.events[a.event].forMs > 0) End(a);
      m_out->faultsEndMs = now;
      Progress(now, "settle");
    }
    if (settling && !finalReads && now >= settleEnd) {
      // Every device present is read once more: what it holds is what the
      // service was told it holds.
      finalReads = true;
      m_out->settledMs = now;
      for (Program p : {Program::kPager, Program::kHandset}) {
        if ((p == Program::kPager && !m_schedule.options.pager) ||
            (p == Program::kHandset && !m_schedule.options.handset))
          continue;
        for (const std::string& device : DevicesOf(p)) {
          const size_t r = NewRequest(ServiceRequest::Kind::kRead, p, device, -1);
          m_out->requests[r].final = true;
          m_finalReads.push_back(r);
          Send(r);
        }
      }
      Progress(now, "final reads");
    }
    if (finalReads) {
      // The reads' values follow their answers, one device after another
      // (a module's read takes seconds), and the results owed follow the
      // values: time for them, also on a busy machine. A result still owed
      // at the bound is judged missing.
      if ((m_open.empty() && now >= m_out->settledMs + kFinalValuesMs && FinalValuesIn() &&
           ResultsIn()) ||
          now >= m_out->settledMs + kFinalReadsBoundMs)
        break;
    }
    if (now >= m_nextSample) {
      Sample(now);
      m_nextSample = now + 1000;
    }
    if (now >= m_nextProgress) {
      Progress(now, settling ? "settle" : "faults");
      m_nextProgress = now + 5000;
    }
    // Waits up to 20 ms for a record newer than m_seenSeq, so new service activity wakes the loop
    // early.
    m_qvs->WaitFor([&](const QvsRecord&) { return true; }, std::chrono::milliseconds(20),
                   m_seenSeq);
  }
  // Takes the last records and a final sample before stopping the programs. The service stops
  // after them, and the lines and devices after that.
  TakeRecords();
  Sample(Now());
  StopPrograms();
  m_out->endMs = Now();
  m_qvs->Stop();
  m_cuLine.Stop();
  m_handsetLine.Stop();
  if (m_cu) m_cu->Stop();
  if (m_handset) m_handset->Stop();
  // Returns true even if a program died; diedMs and exitStatus in the record show what happened.
  return true;
}

}  // namespace

bool RunWorld(const Schedule& schedule, const WorldOptions& options, RunRecord* out) {
  // The schedule is stored in the record before the run, so the record holds it even when setup
  // fails.
  out->schedule = schedule;
  World world(schedule, options, out);
  return world.Run();
}

}  // namespace qvn::sim::soak
