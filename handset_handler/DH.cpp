#include "handset_handler/DH.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>

#include "common/StringUtil.h"
#include "device_shared/HexText.h"
#include "device_shared/ReportedUserId.h"
#include "loggfunc/loggfunc.h"
#include "loggfunc/tracker.h"

namespace handset {

namespace {

using Lock = vlCommonClasses::CCriticalSectionLock;

// One record line of a firmware file, checked on its own: ':', then hex
// digits only, exactly 2*LL+11 characters, a checksum that makes the bytes sum
// to 0, and a record type the handset knows (00 to 05).
bool CheckRecordLine(const std::string& line, std::string& reason) {
  if (line.size() < 11 || line[0] != ':') {
    reason = "not a record";
    return false;
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 1; i + 1 < line.size(); i += 2) {
    const int high = HexDigitValue(line[i]);
    const int low = HexDigitValue(line[i + 1]);
    if (high < 0 || low < 0) {
      reason = "not a hex digit";
      return false;
    }
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  if (line.size() % 2 == 0 || HexDigitValue(line.back()) < 0) {
    reason = "odd number of digits";
    return false;
  }
  if (line.size() != 2u * bytes[0] + 11u) {
    reason = "length does not match its byte count";
    return false;
  }
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  if (sum != 0) {
    reason = "bad checksum";
    return false;
  }
  if (bytes[3] > 0x05) {
    reason = "unknown record type";
    return false;
  }
  return true;
}

// The bytes of `value` at the parameter's address in `image`; false (with
// the image's own out-of-range line) when they would not fit.
bool PutValueBytes(const CMXKParameterInfo& parameter, CCircularBuffer& value,
                   std::string& image) {
  std::string current;
  if (!parameter.GetValueBytes(image, current)) return false;
  const int length = value.GetLength();
  if (parameter.memoryAddress + static_cast<uint64_t>(length) > image.size()) return false;
  image.replace(parameter.memoryAddress, static_cast<size_t>(length),
                reinterpret_cast<const char*>(value.GetData()), static_cast<size_t>(length));
  return true;
}

void AddImageRecords(std::string& image, CIntelHex& records) {
  CCircularBuffer bytes(image.data(), static_cast<int>(image.size()));
  records.AddBinary(0, bytes);
}

}  // namespace

CDH::CDH(IZyntraSender* owner, const EngineFactory& makeEngine) : m_owner(owner) {
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "Initializing Communication");
  m_engine = makeEngine(this);
}

CDH::CDH(IZyntraSender* owner)
    : CDH(owner, [](ICommunicationListener* listener) -> std::unique_ptr<IMXKSerialEngine> {
        return std::make_unique<CMXKSerialCommunication>(listener);
      }) {}

CDH::~CDH() {
  // The engine thread and the port thread report into this object: both end
  // before anything here goes.
  m_engine.reset();
}

void CDH::Start() { m_engine->Start(); }

void CDH::Stop() {
  m_engine->Stop();
  // The engine has ended, so a load it was running never reports back; the
  // management service was told it had started and gets its result.
  if (const uint32_t requestId = FailRunningRequest())
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Stopping: request %u answered as failed", requestId);
}

void CDH::OnConfigUpdate() {
  LogoutDevice(HandsetLoss::kSettingsChanged);
  m_engine->OnConfigUpdate();
}

void CDH::RefreshLogins() { LoginDevice(); }

void CDH::InvalidateDefinitions() {
  Lock lock(m_lock);
  m_definitionsLoaded = false;
}

std::string CDH::GetDeviceId() const {
  Lock lock(m_lock);
  return m_deviceId;
}

std::string CDH::GetSoftwareVersion() const {
  Lock lock(m_lock);
  return m_softwareVersion;
}

uint32_t CDH::GetRequestId() const {
  Lock lock(m_lock);
  return m_requestId;
}

// --- definitions ---

void CDH::LoadDefinitions(bool force) {
  Lock lock(m_lock);
  if (!force && m_definitionsLoaded && !m_definitions.empty()) return;
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "Reading definitions");
  m_definitions.clear();
  CMXKParameterDefinition parser;
  std::list<std::string> paths;
  parser.ListDefinitionFiles(paths);
  for (const std::string& path : paths) {
    std::unique_ptr<CDeviceDefinition> definition = parser.LoadDefinition(path);
    if (definition) m_definitions.push_back(std::move(definition));
  }
  m_definitionsLoaded = true;
}

// A write while no handset is logged in (unplugged, swapped, not yet
// identified) has no version to find a definition by: that is no missing
// definition file, and the log says so at DEBUG, as a read refused then is.
bool CDH::RefusedWithoutHandsetLocked(const char* what) const {
  if (!m_softwareVersion.empty()) return false;
  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Parameter %s refused: no handset is logged in", what);
  return true;
}

const CDeviceDefinition* CDH::FindDefinition(const std::string& version) const {
  for (const auto& definition : m_definitions)
    if (definition->parameterVersion == version) return definition.get();
  return nullptr;
}

std::string CDH::GetDefaultParameterData(const CDeviceDefinition& definition) {
  std::string image(kImageSize, '\0');
  for (const auto& [name, parameter] : definition.parameters) {
    CCircularBuffer value;
    if (!CMXKParameterDefinition::EncodeValue(parameter, parameter.defaultValue, value)) {
      QVN_LOGTS(kLogError, kLogMaskGeneral, "Default value of parameter '%s' left out",
                PrintableText(name).c_str());
      continue;
    }
    PutValueBytes(parameter, value, image);
  }
  return image;
}

// --- requests (ZFW handler thread) ---

bool CDH::GetParameters() {
  LoadDefinitions(true);
  const bool started = m_engine->RequestDataDump();
  if (started) {
    Lock lock(m_lock);
    m_readRunning = true;
  }
  return started;
}

template <typename StartFn>
bool CDH::StartLoad(uint32_t requestId, LoadKind kind, StartFn start) {
  {
    Lock lock(m_lock);
    // The ending of the load before has not been reported yet: a second one
    // would take over its answer.
    if (m_requestId != 0) return false;
    m_requestId = requestId;
    m_loadKind = kind;
    m_lastPercent = -1;
  }
  const bool started = start();
  if (!started) {
    Lock lock(m_lock);
    if (m_requestId == requestId && m_loadKind == kind) {
      m_requestId = 0;
      m_loadKind = LoadKind::kNone;
      m_lastPercent = -1;
    }
  }
  return started;
}

bool CDH::ResetParameters(uint32_t requestId) {
  CIntelHex records;
  {
    LoadDefinitions(true);
    Lock lock(m_lock);
    if (RefusedWithoutHandsetLocked("reset")) return false;
    const CDeviceDefinition* definition = FindDefinition(m_softwareVersion);
    if (!definition) {
      QVN_LOGTS(kLogError, kLogMaskGeneral, "Could not find matching param def-file");
      CDefinitionReader::LogFolderSearched();
      return false;
    }
    std::string image = GetDefaultParameterData(*definition);
    AddImageRecords(image, records);
  }
  return StartLoad(requestId, LoadKind::kParameters,
                   [&] { return m_engine->StartDataLoad(records); });
}

bool CDH::SetParameters(uint32_t requestId, const std::map<std::string, std::string>& asked,
                        bool fullImage) {
  CIntelHex records;
  // "UserID" names the device (a read reports kReportedUserId): never a value to write.
  std::map<std::string, std::string> values = asked;
  if (!TakeReportedUserId(values, kReportedUserId, fullImage)) return false;
  {
    LoadDefinitions(false);
    Lock lock(m_lock);
    if (RefusedWithoutHandsetLocked("write")) return false;
    const CDeviceDefinition* definition = FindDefinition(m_softwareVersion);
    if (!definition) {
      QVN_LOGTS(kLogError, kLogMaskGeneral, "Could not find mathing param def-file");
      CDefinitionReader::LogFolderSearched();
      return false;
    }
    // Only the reported "UserID" was named (a read of a handset at its
    // defaults, written back): nothing to load, and nothing asked is left
    // unwritten, as the pager answers the same write.
    if (!fullImage && values.empty()) {
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Parameter write: no value to write");
      if (m_owner) m_owner->SendKeyValueResponse(requestId, true);
      return true;
    }
    std::string image = fullImage ? GetDefaultParameterData(*definition)
                                  : std::string(kImageSize, '\0');
    for (const auto& [name, text] : values) {
      // One value that cannot be written fails the whole write: nothing goes
      // to the handset, so its memory never holds something else than asked.
      // A name the definition does not have (or left out when it was read)
      // names nothing that could be written.
      const auto found = definition->parameters.find(name);
      if (found == definition->parameters.end()) {
        QVN_LOGTS(kLogError, kLogMaskGeneral,
                  "Parameter write refused: '%s' is no parameter of the definition",
                  PrintableText(name).c_str());
        return false;
      }
      const CMXKParameterInfo& parameter = found->second;
      CCircularBuffer value;
      if (!CMXKParameterDefinition::EncodeValue(parameter, text, value) ||
          !PutValueBytes(parameter, value, image)) {
        QVN_LOGTS(kLogError, kLogMaskGeneral, "Parameter write refused: value '%s' for '%s'",
                  PrintableText(text).c_str(), PrintableText(name).c_str());
        return false;
      }
      if (!fullImage) {
        // Only this parameter's own range goes to the handset.
        CCircularBuffer bytes(image.data() + parameter.memoryAddress, value.GetLength());
        records.AddBinary(parameter.memoryAddress, bytes);
      }
    }
    if (fullImage) AddImageRecords(image, records);
  }
  return StartLoad(requestId, LoadKind::kParameters,
                   [&] { return m_engine->StartDataLoad(records); });
}

bool CDH::UpdateFirmware(uint32_t requestId, const std::string& path) {
  std::string content;
  if (!ReadFirmwareFile(path, content)) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Cannot read firmware file '%s'",
              PrintableText(path).c_str());
    return false;
  }
  return UpdateFirmwareContent(requestId, content);
}

bool CDH::UpdateFirmwareContent(uint32_t requestId, const std::string& content) {
  CIntelHex records;
  std::string reason;
  if (!ParseFirmware(content, records, &reason)) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Firmware file refused: %s", reason.c_str());
    return false;
  }
  return StartLoad(requestId, LoadKind::kFirmware,
                   [&] { return m_engine->StartAppLoad(records); });
}

bool CDH::ReadFirmwareFile(const std::string& path, std::string& content) {
  content.clear();
  // Non-blocking, so that a FIFO or device named here cannot hold the thread
  // in open(); it is refused right after.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<uint64_t>(info.st_size) <= kMaxFirmwareFileBytes;
  if (ok) {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      content.append(chunk, static_cast<size_t>(n));
      if (content.size() > kMaxFirmwareFileBytes) {  // grew while being read
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok) content.clear();
  return ok;
}

bool CDH::ParseFirmware(const std::string& content, CIntelHex& records, std::string* reason) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= content.size()) {
    const size_t end = content.find_first_of("\r\n", start);
    const size_t stop = end == std::string::npos ? content.size() : end;
    if (stop > start) lines.push_back(content.substr(start, stop - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Every line first: nothing of a file with one bad line goes out.
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string why;
    if (!CheckRecordLine(lines[i], why)) {
      if (reason) *reason = "line " + std::to_string(i + 1) + ": " + why;
      return false;
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    records.Parse(lines[i]);
    if (records.HasError()) {
      if (reason) *reason = "line " + std::to_string(i + 1) + ": cannot be parsed";
      return false;
    }
  }
  if (!records.IsEndOfFile()) {
    if (reason) *reason = "no end-of-file record";
    return false;
  }
  return true;
}

// --- login and logout ---

void CDH::LoginDevice() {
  Lock lock(m_lock);
  if (m_deviceId.empty()) return;
  std::string appVersion;
  std::string paramVersion;
  if (!m_softwareVersion.empty()) {
    appVersion = m_softwareVersion + " (Boot " + m_bootVersion + ")";
    paramVersion = m_softwareVersion;
  } else {
    appVersion = "N/A (Boot " + m_bootVersion + ")";
    paramVersion = "0.0";
  }
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "Send login: app=%s, param=%s", appVersion.c_str(),
            paramVersion.c_str());
  if (m_owner) m_owner->SendLogin(m_deviceId, appVersion, paramVersion);
  m_loggedIn = true;
}

void CDH::LogoutDevice(HandsetLoss why) {
  Lock lock(m_lock);
  // A request running for the handset can no longer end: it is answered
  // before the handset is logged out.
  FailRunningRequest();
  OnParametersFailed();
  if (m_deviceId.empty()) return;
  // The management service never heard of a handset whose Login did not go
  // out (its version never came): it gets no Logout either.
  if (m_loggedIn) {
    QVN_LOGTS(kLogInfo, kLogMaskGeneral, "Handset %s logged out: %s",
              PrintableText(m_deviceId).c_str(), HandsetLossText(why));
    if (m_owner) m_owner->SendLogout(m_deviceId);
  } else {
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Handset %s forgotten before its login: %s",
              PrintableText(m_deviceId).c_str(), HandsetLossText(why));
  }
  m_loggedIn = false;
  m_deviceId.clear();
  m_bootVersion.clear();
  m_softwareVersion.clear();
}

uint32_t CDH::FailRunningRequest() {
  Lock lock(m_lock);
  LoadKind kind = LoadKind::kNone;
  const uint32_t requestId = TakeRequest(kind);
  if (requestId == 0 || !m_owner) return 0;
  if (kind == LoadKind::kFirmware)
    m_owner->RespondDownload(requestId, true, false, -1);
  else
    m_owner->SendKeyValueResponse(requestId, false);
  return requestId;
}

uint32_t CDH::TakeRequest(LoadKind& kind) {
  Lock lock(m_lock);
  const uint32_t requestId = m_requestId;
  kind = m_loadKind;
  m_requestId = 0;
  m_loadKind = LoadKind::kNone;
  m_lastPercent = -1;
  return requestId;
}

// --- engine reports ---

void CDH::RemoveAllDevices(HandsetLoss why) { LogoutDevice(why); }

void CDH::OnDeviceAdded(const std::string& deviceId, const std::string& bootVersion) {
  bool askVersion = false;
  {
    Lock lock(m_lock);
    // The keep-alive reports the same handset every second. Its version is
    // asked again with each while none has come (the answer was lost, and
    // its question has ended): without it there is no Login.
    if (!m_bootVersion.empty()) {
      if (!m_softwareVersion.empty() || deviceId != m_deviceId) return;
      askVersion = true;
    } else {
      m_deviceId = deviceId;
      m_bootVersion = bootVersion;
      askVersion = m_softwareVersion.empty();
      // A version that came in before the identification logs in at once.
      if (!askVersion) LoginDevice();
    }
  }
  if (askVersion) m_engine->RequestAppVersion();
}

void CDH::OnAppVersion(const std::string& version) {
  Lock lock(m_lock);
  if (version == m_softwareVersion) return;
  m_softwareVersion = version;
  if (!m_bootVersion.empty()) LoginDevice();
}

void CDH::OnParameters(const CIntelHex& records) {
  std::map<std::string, std::string> values;
  {
    Lock lock(m_lock);
    m_readRunning = false;
    const CDeviceDefinition* definition = FindDefinition(m_softwareVersion);
    if (!definition) {
      QVN_LOGTS(kLogError, kLogMaskGeneral, "Could not find mathing param def-file");
      CDefinitionReader::LogFolderSearched();
      QVN_LOGTS(kLogError, kLogMaskGeneral, "Failed to read parameters from device!");
      return;
    }
    CCircularBuffer data;
    records.GetData(data);
    std::string image(kImageSize, '\0');
    image.replace(0, std::min<size_t>(kImageSize, static_cast<size_t>(data.GetLength())),
                  reinterpret_cast<const char*>(data.GetData()),
                  std::min<size_t>(kImageSize, static_cast<size_t>(data.GetLength())));
    for (const auto& [name, parameter] : definition->parameters) {
      std::string bytes;
      if (!parameter.GetValueBytes(image, bytes)) continue;
      // Bytes no record carried (an end record too early, a record refused
      // and never sent again, records placed elsewhere) would be reported as
      // zeros, or as the default where zero is out of range: the handset
      // holds something else there, so nothing of this dump is reported.
      if (!records.Covers(parameter.memoryAddress, parameter.memoryLength)) {
        QVN_LOGTS(kLogError, kLogMaskGeneral,
                  "Parameter %s at 0x%x, length %u, not in the dump received",
                  PrintableText(name).c_str(), parameter.memoryAddress, parameter.memoryLength);
        QVN_LOGTS(kLogError, kLogMaskGeneral, "Failed to read parameters from device!");
        return;
      }
      std::string value = CMXKParameterDefinition::DecodeValue(
          parameter, CCircularBuffer(bytes.data(), static_cast<int>(bytes.size())));
      if (value == parameter.defaultValue) continue;
      if (parameter.dataFormat == DataFormat::kDecimal && parameter.IsOutOfRange(value)) {
        value = parameter.defaultValue;
        QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Parameter %s: set to default",
                  PrintableText(name).c_str());
      }
      values[name] = value;
    }
    values[kUserIdName] = kReportedUserId;
    if (m_owner) m_owner->SendKeyValueRequest(values);
  }
}

void CDH::OnParametersFailed() {
  Lock lock(m_lock);
  // Once per read, whether the engine or the loss of the link notices first.
  if (!m_readRunning) return;
  m_readRunning = false;
  QVN_LOGTS(kLogError, kLogMaskGeneral, "Failed to read parameters from device!");
  if (m_owner) m_owner->SendReadFailed();
}

void CDH::EndParameterLoad(bool ok, const char* noIdText) {
  Lock lock(m_lock);
  if (m_requestId == 0 || m_loadKind != LoadKind::kParameters) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "%s", noIdText);
    return;
  }
  LoadKind kind;
  const uint32_t requestId = TakeRequest(kind);
  if (m_owner) m_owner->SendKeyValueResponse(requestId, ok);
}

void CDH::EndFirmwareLoad(bool ok, const char* noIdText) {
  Lock lock(m_lock);
  if (m_requestId == 0 || m_loadKind != LoadKind::kFirmware) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "%s", noIdText);
    return;
  }
  LoadKind kind;
  const uint32_t requestId = TakeRequest(kind);
  if (m_owner) m_owner->RespondDownload(requestId, !ok, ok, ok ? 100 : -1);
}

void CDH::OnParametersSet() {
  EndParameterLoad(true, "Received OnParametersSet callback but have no ID!");
}

void CDH::OnParametersSetFailed() {
  EndParameterLoad(false, "Received OnParametersSetFailed callback but have no ID!");
}

void CDH::OnFirmwareUpdate() {
  EndFirmwareLoad(true, "Received OnFirmwareUpdate callback but have no ID!");
}

void CDH::OnFirmwareUpdateFailed() {
  EndFirmwareLoad(false, "Received OnFirmwareUpdateFailed callback but have no ID!");
}

void CDH::OnFirmwareProgress(int percent) {
  Lock lock(m_lock);
  if (m_requestId == 0 || m_loadKind != LoadKind::kFirmware) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Received OnFirmwareProgress callback but have no ID!");
    return;
  }
  if (percent == m_lastPercent) return;
  m_lastPercent = percent;
  if (m_owner) m_owner->RespondDownload(m_requestId, false, false, percent);
}

}  // namespace handset
