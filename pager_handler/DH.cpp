/*
 * Keeps the pager devices that an engine reports and turns their parameter memory images into
 * named values through definition files. It relays reads, writes, logins and status to the owner.
 * Application calls and engine reports meet in m_devices and m_pendingWrite under m_lock. A write
 * to a device not yet read first starts a read and waits as the single pending write, which
 * OnParameters resumes. A write handed to the engine is tracked by the record's requestId until
 * EndWrite answers it, while writeStarting and startOutcome catch reports that arrive during
 * TrySetParameters.
 */
#include "pager_handler/DH.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "common/CircularBuffer.h"
#include "common/StringUtil.h"
#include "loggfunc/tracker.h"
#include "device_shared/HexDump.h"
#include "device_shared/ReportedUserId.h"
#include "pager_handler/IntelHex.h"
#include "pager_handler/ParameterImage.h"
#include "pager_handler/TRVSerialCommunication.h"

using vlCommonClasses::CCriticalSectionLock;

namespace {

constexpr const char* kWriteSuccessStatus = "STATUS_INFO_TRV_PAGER_PARAMETER_WRITE_SUCCESS";
// The bound on the end of any image. Both reads and writes are refused past it.
constexpr uint32_t kMaxImage = 0x10000;
// The highest start address accepted for read data.
constexpr uint32_t kMaxReadAddress = 0xFFFF;
// The first size tried by FormatText; it doubles until the text fits.
constexpr uint32_t kFirstFormatBuffer = 300;

// vsnprintf returns the length it needs. When that does not fit, the buffer doubles and a fresh
// copy of args is formatted again, because each call uses up its va_list. Example: a 700-character
// text tries 300, then 600, then fits in 1200. A format error gives the empty text.
std::string FormatText(const char* format, va_list args) {
  std::vector<char> buffer(kFirstFormatBuffer);
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

CDH::CDH(IZyntraSender* sender, const EngineFactory& makeEngine) : m_owner(sender) {
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "Initializing Communication");
  // The factory gets this object as its listener, so engine reports come back into the On...
  // methods below.
  m_engine = makeEngine(this);
}

CDH::CDH(IZyntraSender* sender)
    : CDH(sender, [](ICommunicationListener* listener) -> std::unique_ptr<ITRVSerialEngine> {
        return std::make_unique<CTRVSerialCommunication>(listener);
      }) {}

CDH::~CDH() {
  // The engine is stopped, and the writes it left open are answered, before it is destroyed.
  Stop();
  m_engine.reset();
}

void CDH::Start() {
  if (m_engine) m_engine->Start();
}

void CDH::Stop() {
  if (m_engine) m_engine->Stop(true);
  FailOpenWrites();
}

void CDH::FailOpenWrites() {
  // The engine has ended, so a write it was running never reports back; the
  // management service was told the write had started and gets its result.
  std::vector<std::pair<std::string, uint32_t>> open;
  std::unique_ptr<PendingWrite> pending;
  {
    CCriticalSectionLock lock(m_lock);
    // Only records with a write in flight are collected. Their requestId is cleared so EndWrite
    // cannot answer them a second time, and the owner is called after the lock is released.
    for (auto& device : m_devices) {
      if (device.second.requestId == 0) continue;
      open.emplace_back(device.first, device.second.requestId);
      device.second.requestId = 0;
    }
    // The pending write is taken too, since the read it waits for will not come now that the
    // engine has ended.
    pending = std::move(m_pendingWrite);
  }
  if (pending) open.emplace_back(pending->deviceId, pending->requestId);
  for (const auto& write : open) {
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Stopping: write %u of device '%s' answered as failed",
              write.second, PrintableText(write.first).c_str());
    if (m_owner) m_owner->SendKeyValueResponse(write.first, write.second, false);
  }
}

void CDH::OnConfigUpdate() {
  if (m_engine) m_engine->OnConfigUpdate();
}

// ------------------------------------------------------------ application side

bool CDH::GetParameters(const std::string& deviceId) {
  // Definition files are reread on every read request (force), so new or changed files are picked
  // up. Writes and reports use the cached set.
  LoadDefinitions(true);
  {
    CCriticalSectionLock lock(m_lock);
    // A device the program does not hold (gone, or not announced yet) cannot
    // be read: a busy engine would only queue the read and fail it later, its
    // request meanwhile waiting with its room held.
    if (m_devices.count(deviceId) == 0) {
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Read of '%s' refused: the device is not known",
                PrintableText(deviceId).c_str());
      return false;
    }
    // The device is being read for the write that waits on it. Asked of the
    // engine, this read could be merged into that one, which feeds the write
    // and reports nothing: it shares the read, and reports once the write
    // has ended, so its values are those the device then holds.
    if (m_pendingWrite && m_pendingWrite->deviceId == deviceId) {
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Read of '%s' shares the read before its write",
                PrintableText(deviceId).c_str());
      m_pendingWrite->readWanted = true;
      return true;
    }
  }
  // The engine is asked outside the lock. The result is false when there is no engine or the
  // engine refuses.
  return m_engine && m_engine->GetParameters(deviceId);
}

bool CDH::ResetParameters(const std::string& deviceId, uint32_t requestId) {
  // Always refused, whatever the device or request.
  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Parameter reset not supported.");
  return false;
}

void CDH::InvalidateDefinitions() {
  CCriticalSectionLock lock(m_lock);
  // Only marks the cache stale: the next LoadDefinitions call rereads the files even without
  // force.
  m_definitionsLoaded = false;
}

void CDH::RefreshLogins() {
  CCriticalSectionLock lock(m_lock);
  // LoginDevice takes m_lock again inside this lock, as other nested calls in this class do. A
  // Login is sent again for each held device.
  for (const auto& device : m_devices) LoginDevice(device.first);
}

bool CDH::KnowsDevice(const std::string& deviceId) {
  CCriticalSectionLock lock(m_lock);
  return m_devices.count(deviceId) != 0;
}

bool CDH::SetParameters(const std::string& deviceId, uint32_t requestId,
                        const std::map<std::string, std::string>& asked, bool reset, bool* busy) {
  // "UserID" names the device (a read reports the device id): never a value.
  std::map<std::string, std::string> values = asked;
  // A false from TakeReportedUserId ends the write with false, and no answer is sent to the owner.
  if (!TakeReportedUserId(values, deviceId, false)) return false;
  if (values.empty() && reset) {
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Factory reset not supported");
    return false;
  }
  // A device the program does not hold (gone, or not announced yet) is
  // refused at once, as a read of it is: its missing record is no missing
  // definition file, and a pager just gone from the rack is no error.
  std::string deviceType;
  std::string paramVersion;
  if (!GetDeviceInfo(deviceId, deviceType, paramVersion)) {
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Write of '%s' refused: the device is not known",
              PrintableText(deviceId).c_str());
    // Any write waiting on this device's read is answered as failed, and the owner also hears that
    // the read failed.
    FailPendingWrite(TakePendingWrite(deviceId));
    if (m_owner) m_owner->SendReadFailed(deviceId);
    return false;
  }
  // The cached definitions serve here, unlike in GetParameters, which forces a reread.
  LoadDefinitions(false);
  const std::shared_ptr<const CDeviceDefinition> definition =
      FindDefinition(deviceType, paramVersion);
  if (!definition) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Could not find mathing param def-file for device id '%s'",
              PrintableText(deviceId).c_str());
    CDefinitionReader::LogFolderSearched();
    OnParametersFailed(deviceId);
    return false;
  }
  if (definition->writeLength == 0) {
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Zero write length.");
    // No byte of this device is written. A write naming nothing is done as
    // far as anyone can tell, and the management service hears so; one
    // naming values is done only when the device holds them already.
    if (values.empty()) {
      AnswerWriteDone(deviceId, requestId);
      return true;
    }
  }

  // The end is computed in 64 bits so that start plus length cannot wrap. Example: start 0x100 and
  // length 0x80 give end 0x180, the image size the write needs.
  const uint64_t end = uint64_t{definition->writeStartAddress} + definition->writeLength;
  std::string image;
  {
    CCriticalSectionLock lock(m_lock);
    const auto found = m_devices.find(deviceId);
    // The device may have gone since GetDeviceInfo. In that case the result is false with no
    // answer.
    if (found == m_devices.end()) return false;
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "Following parameters exists for device:");
    for (const auto& parameter : definition->parameters)
      QVN_LOGTS(kLogDebug, kLogMaskDetail, "   '%s'", PrintableText(parameter.first).c_str());
    // Example: start 0xFF00 with length 0x200 gives end 0x10100, which is past kMaxImage and is
    // refused.
    if (end > kMaxImage) {
      QVN_LOGTS(kLogError, kLogMaskGeneral, "Parameter memory too large.");
      return false;
    }
    DeviceRecord& record = found->second;
    // writeStarting covers the time inside TrySetParameters before requestId is set, so both must
    // be checked.
    if (record.requestId != 0 || record.writeStarting) {
      // A second write would take over the answer of the one running.
      QVN_LOGTS(kLogError, kLogMaskGeneral, "Parameterwrite already in progress. (device '%s')",
                PrintableText(deviceId).c_str());
      if (busy) *busy = true;
      return false;
    }
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "%s - Prefilling with memory dump from preceding read.",
              "CDH::SetParameters");
    // OnParameters pads every non-empty read image to this same end, so a shorter non-empty image
    // does not fit this definition.
    if (record.image.size() < end) {
      if (!record.image.empty()) {
        QVN_LOGTS(kLogError, kLogMaskGeneral, "Unexpected length mismatch (%u,%u)",
                  static_cast<unsigned>(end), static_cast<unsigned>(record.image.size()));
        return false;
      }
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "The device has not been read.");
      if (m_pendingWrite) {
        // The one place for a write that reads first is another device's.
        QVN_LOGTS(kLogError, kLogMaskGeneral, "Parameterwrite already in progress. (device '%s')",
                  PrintableText(deviceId).c_str());
        if (busy) *busy = true;
        return false;
      }
      image.clear();
    } else {
      // Whole: what lies past the window is compared, and the device keeps it.
      image = record.image;
    }
  }
  // Without an image, the values wait in m_pendingWrite for a read. OnParameters then calls
  // SetParameters again with them once the image is stored.
  if (image.empty()) return StartRead(deviceId, requestId, values);
  BeepCodes beep;
  if (!BuildWriteImage(deviceId, *definition, values, image, beep)) return false;
  // Reached only when the values were encoded into the image. Nothing is sent to the engine, and
  // the owner hears that the write succeeded.
  if (definition->writeLength == 0) {
    AnswerWriteDone(deviceId, requestId);
    return true;
  }
  return StartWrite(deviceId, requestId, *definition, image, beep, busy);
}

void CDH::AnswerWriteDone(const std::string& deviceId, uint32_t requestId) {
  if (!m_owner) return;
  // The success status goes out before the key-value response, in the same order EndWrite uses.
  m_owner->SendStatusInfo(kWriteSuccessStatus, std::string());
  m_owner->SendKeyValueResponse(deviceId, requestId, true);
}

bool CDH::StartRead(const std::string& deviceId, uint32_t requestId,
                    const std::map<std::string, std::string>& values) {
  // The pending write is in place before the engine is asked: the engine may
  // answer from inside GetParameters.
  PendingWrite* mine = nullptr;
  {
    CCriticalSectionLock lock(m_lock);
    m_pendingWrite.reset(new PendingWrite{requestId, deviceId, values});
    mine = m_pendingWrite.get();
  }
  if (m_engine && m_engine->GetParameters(deviceId)) return true;
  CCriticalSectionLock lock(m_lock);
  // Only the write this call placed is removed. A report during GetParameters may already have
  // taken it and answered it. The refusal reaches the caller as false only.
  if (m_pendingWrite.get() == mine) m_pendingWrite.reset();
  return false;
}

bool CDH::BuildWriteImage(const std::string& deviceId, const CDeviceDefinition& definition,
                          const std::map<std::string, std::string>& values, std::string& image,
                          BeepCodes& written) {
  BeepCodes beep;
  {
    CCriticalSectionLock lock(m_lock);
    const auto found = m_devices.find(deviceId);
    if (found == m_devices.end()) return false;
    // The beep codes are copied under the lock, and encoding then runs outside it.
    beep = found->second.beep;
  }
  if (!EncodeParameterImage(definition, values, beep, image)) return false;
  // The next write rebuilds the beep area from these: those of the read
  // would undo the codes this write changes.
  written = DecodeBeepCodes(definition, image);
  LogHexDump("CDH::SetParameters", reinterpret_cast<const uint8_t*>(image.data()), image.size());
  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Parameter write start address = 0x%x, length = 0x%x",
            definition.writeStartAddress, definition.writeLength);
  return true;
}

bool CDH::StartWrite(const std::string& deviceId, uint32_t requestId,
                     const CDeviceDefinition& definition, const std::string& image,
                     const BeepCodes& beep, bool* busy) {
  // Only the write window of the whole image, from writeStartAddress for writeLength bytes, goes
  // into the Intel HEX data sent to the engine.
  CCircularBuffer window(image.data() + definition.writeStartAddress,
                         static_cast<int>(definition.writeLength));
  CIntelHex hex;
  hex.AddBinary(definition.writeStartAddress, window);
  {
    CCriticalSectionLock lock(m_lock);
    const auto found = m_devices.find(deviceId);
    if (found == m_devices.end()) return false;
    // Reports that arrive while the engine is still being asked are kept
    // until it has answered: a refusal reaches the caller as false only.
    found->second.writeStarting = true;
    found->second.startOutcome = StartOutcome::kNone;
    // The image and beep codes become the record's own only when the write succeeds, either here
    // or in EndWrite.
    found->second.writtenImage = image;
    found->second.writtenBeep = beep;
  }
  const ITRVSerialEngine::WriteStartResult result =
      m_engine ? m_engine->TrySetParameters(deviceId, hex)
               : ITRVSerialEngine::WriteStartResult::kRefused;
  const bool started = result == ITRVSerialEngine::WriteStartResult::kStarted;
  if (result == ITRVSerialEngine::WriteStartResult::kBusy && busy) *busy = true;

  StartOutcome outcome = StartOutcome::kNone;
  {
    CCriticalSectionLock lock(m_lock);
    const auto found = m_devices.find(deviceId);
    if (found == m_devices.end()) {
      // The device went while the write was being started; its answer is ours.
      if (started && m_owner) m_owner->SendKeyValueResponse(deviceId, requestId, false);
      return started;
    }
    DeviceRecord& record = found->second;
    record.writeStarting = false;
    outcome = record.startOutcome;
    record.startOutcome = StartOutcome::kNone;
    // If the write was not started, or was already ended by a report during the call, nothing
    // stays in flight. Otherwise requestId marks the write as running until EndWrite.
    if (!started || outcome != StartOutcome::kNone) {
      if (started && outcome == StartOutcome::kSucceeded) {
        record.image = record.writtenImage;
        record.beep = record.writtenBeep;
      }
      record.writtenImage.clear();
    } else {
      record.requestId = requestId;
    }
  }
  // An outcome caught during the call is answered here, after the lock is released. A refused
  // start sends no response: its false return is the whole answer.
  if (started && outcome != StartOutcome::kNone && m_owner)
    m_owner->SendKeyValueResponse(deviceId, requestId, outcome == StartOutcome::kSucceeded);
  return started;
}

void CDH::GetDefaultParameterData(const std::map<std::string, CParameterInfo>& parameters,
                                  uint8_t* buffer, size_t length) {
  FillDefaultParameterData(parameters, buffer, length);
}

// -------------------------------------------------------------- engine reports

void CDH::RemoveAllDevices() {
  std::unique_ptr<PendingWrite> pending;
  {
    CCriticalSectionLock lock(m_lock);
    while (!m_devices.empty()) LogoutDevice(m_devices.begin()->first);
    pending = std::move(m_pendingWrite);
  }
  // Whatever is still pending belongs to a device not in the map, so it is failed here.
  FailPendingWrite(std::move(pending));
}

void CDH::OnDeviceAdded(const std::string& deviceId, const std::string& appName,
                        const std::string& appVersion, const std::string& paramVersion,
                        const std::string& userId, const std::string& deviceSpecId) {
  CCriticalSectionLock lock(m_lock);
  // A repeated announcement of a device already held changes nothing and sends no second Login.
  if (AddDevice(deviceId, appName, appVersion, paramVersion, userId, deviceSpecId))
    LoginDevice(deviceId);
}

void CDH::OnDeviceAddedWithImage(const std::string& deviceId, const std::string& appName,
                                 const std::string& appVersion, const std::string& paramVersion,
                                 const std::string& userId, const std::string& deviceSpecId,
                                 const CIntelHex& image) {
  // The login invites requests: the image is kept before it goes out, and a
  // request from another thread waits on the lock until both are done.
  CCriticalSectionLock lock(m_lock);
  const bool added = AddDevice(deviceId, appName, appVersion, paramVersion, userId, deviceSpecId);
  // With storeOnly set, the image is kept and decoded but nothing is reported. This runs even for
  // a device already held, which refreshes its image.
  OnParameters(deviceId, image, true);
  if (added) LoginDevice(deviceId);
}

bool CDH::AddDevice(const std::string& deviceId, const std::string& appName,
                    const std::string& appVersion, const std::string& paramVersion,
                    const std::string& userId, const std::string& deviceSpecId) {
  CCriticalSectionLock lock(m_lock);
  if (m_devices.count(deviceId)) return false;
  DeviceRecord record;
  record.appName = appName;
  record.appVersion = appVersion;
  // Example: an empty paramVersion with appVersion "2.1" stores "2.1", so the definition is
  // matched on the application version.
  record.paramVersion = paramVersion.empty() ? appVersion : paramVersion;
  record.userId = userId;
  record.deviceSpecIdOverride = deviceSpecId;
  m_devices.emplace(deviceId, std::move(record));
  return true;
}

void CDH::OnDeviceRemoved(const std::string& deviceId) {
  // LogoutDevice answers the writes of a held device, and the pending-write step covers a device
  // that was never held.
  LogoutDevice(deviceId);
  // A write waiting for the read of a device never announced.
  FailPendingWrite(TakePendingWrite(deviceId));
}

void CDH::OnParameters(const std::string& deviceId, const CIntelHex& hex, bool storeOnly) {
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "%s - device id: '%s', data length: %u ", "CDH::OnParameters",
            PrintableText(deviceId).c_str(), hex.GetDataLength());
  LoadDefinitions(false);
  // The definition is found from the device's appName and paramVersion, so an unknown device finds
  // none.
  const std::shared_ptr<const CDeviceDefinition> definition = DefinitionFor(deviceId);
  if (!definition) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Could not find mathing param def-file for device id '%s'",
              PrintableText(deviceId).c_str());
    CDefinitionReader::LogFolderSearched();
    OnParametersFailed(deviceId);
    return;
  }

  std::string image;
  if (hex.GetDataLength() > 0) {
    const uint32_t start = hex.GetStartAddress();
    const uint32_t length = hex.GetDataLength();
    // Example: start 0xFFF0 with length 0x20 ends at 0x10010, which is past kMaxImage, so the read
    // fails.
    if (start > kMaxReadAddress || uint64_t{start} + length > kMaxImage) {
      QVN_LOGTS(kLogError, kLogMaskGeneral, "Too large start address 0x%x or length 0x%x", start,
                length);
      OnParametersFailed(deviceId);
      return;
    }
    CCircularBuffer data;
    hex.GetData(data, true);
    // The bytes before start are zero, so image offsets equal device addresses. Example: start
    // 0x40 with 0x100 bytes gives a 0x140-byte image whose data begins at offset 0x40.
    image.assign(start, '\0');
    image += data.PeekString(data.GetLength());
    const uint64_t end = uint64_t{definition->writeStartAddress} + definition->writeLength;
    // The image is padded only up to a valid end. An image longer than end is kept as it was read.
    if (image.size() < end && end <= kMaxImage) {
      QVN_LOGTS(kLogDebug, kLogMaskGeneral,
                "The length of read intel hex data is less than defined in .def! Appending zereoes!");
      image.resize(static_cast<size_t>(end), '\0');
    }
    CCriticalSectionLock lock(m_lock);
    const auto found = m_devices.find(deviceId);
    // The image is stored only for a held device, but it is still decoded and reported below.
    if (found != m_devices.end()) found->second.image = image;
    const CCircularBuffer dump(image.data(), static_cast<int>(image.size()));
    LogDataBlock("OnParameters", dump);
  } else {
    // With no data, the image kept from an earlier read or Login stands in.
    CCriticalSectionLock lock(m_lock);
    const auto found = m_devices.find(deviceId);
    if (found != m_devices.end()) image = found->second.image;
    const CCircularBuffer dump(image.data(), static_cast<int>(image.size()));
    LogDataBlock("OnParameters1", dump);
  }
  // An image kept without a read (the one a pager brings at its Login) is
  // decoded as a read's is: a write right after it builds on its beep codes.
  std::map<std::string, std::string> values;
  if (!image.empty()) DecodeImage(deviceId, *definition, image, values);
  if (storeOnly) return;
  if (image.empty()) {
    // Nothing was read and nothing is kept: every value would read as its default.
    QVN_LOGTS(kLogError, kLogMaskGeneral, "No memory image for device '%s'", PrintableText(deviceId).c_str());
    OnParametersFailed(deviceId);
    return;
  }

  std::unique_ptr<PendingWrite> pending = TakePendingWrite(deviceId);
  if (!pending) {
    // With no pending write for this device, the read came from GetParameters. The values go to
    // the owner with the device id under the user-id name.
    values[kUserIdName] = deviceId;
    if (m_owner) m_owner->SendKeyValueRequest(deviceId, values);
    return;
  }
  // A GetParameters call that shared this read is answered after the write. The flag makes
  // ReportValuesAfterWrite report once.
  if (pending->readWanted) {
    CCriticalSectionLock lock(m_lock);
    const auto found = m_devices.find(deviceId);
    if (found != m_devices.end()) found->second.valuesAfterWrite = true;
  }
  // SetParameters now finds the image just stored and builds the write. A false needs an explicit
  // failed answer here, because the pending entry has already been taken.
  if (!SetParameters(pending->deviceId, pending->requestId, pending->values, false) && m_owner)
    m_owner->SendKeyValueResponse(pending->deviceId, pending->requestId, false);
  // This reports at once if the write has already ended. If the write is still running, EndWrite
  // calls it again.
  ReportValuesAfterWrite(deviceId);
}

void CDH::ReportValuesAfterWrite(const std::string& deviceId) {
  {
    CCriticalSectionLock lock(m_lock);
    const auto found = m_devices.find(deviceId);
    if (found == m_devices.end()) return;
    DeviceRecord& record = found->second;
    // Reporting is held back while a write is starting or running. The flag is cleared only when
    // the values actually go out.
    if (!record.valuesAfterWrite || record.requestId != 0 || record.writeStarting) return;
    record.valuesAfterWrite = false;
  }
  ReportValues(deviceId);
}

void CDH::ReportValues(const std::string& deviceId) {
  LoadDefinitions(false);
  const std::shared_ptr<const CDeviceDefinition> definition = DefinitionFor(deviceId);
  std::string image;
  {
    CCriticalSectionLock lock(m_lock);
    const auto found = m_devices.find(deviceId);
    if (found != m_devices.end()) image = found->second.image;
  }
  if (!definition || image.empty()) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "No values to report for device '%s'",
              PrintableText(deviceId).c_str());
    return;
  }
  std::map<std::string, std::string> values;
  DecodeImage(deviceId, *definition, image, values);
  values[kUserIdName] = deviceId;
  if (m_owner) m_owner->SendKeyValueRequest(deviceId, values);
}

void CDH::DecodeImage(const std::string& deviceId, const CDeviceDefinition& definition,
                      const std::string& image, std::map<std::string, std::string>& values) {
  BeepCodes beep;
  // Decoding runs outside the lock. Only the beep codes are stored back, and only for a held
  // device.
  DecodeParameterImage(definition, image, values, beep);
  CCriticalSectionLock lock(m_lock);
  const auto found = m_devices.find(deviceId);
  if (found == m_devices.end()) return;
  // What this image holds replaces what an earlier one held.
  found->second.beep = std::move(beep);
}

void CDH::OnParametersFailed(const std::string& deviceId) {
  QVN_LOGTS(kLogError, kLogMaskGeneral, "Failed to read parameters from device (%s)!",
            PrintableText(deviceId).c_str());
  // A read failure also fails a write that was waiting on this device's read.
  FailPendingWrite(TakePendingWrite(deviceId));
  if (m_owner) m_owner->SendReadFailed(deviceId);
}

void CDH::OnParametersSet(const std::string& deviceId, const std::string& statusName) {
  if (!EndWrite(deviceId, statusName, true))
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Received OnParametersSet callback but have no ID!");
}

void CDH::OnParametersSetFailed(const std::string& deviceId, const std::string& statusName) {
  if (!EndWrite(deviceId, statusName, false))
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Received OnParametersSetFailed callback but have no ID!");
}

bool CDH::EndWrite(const std::string& deviceId, const std::string& statusName, bool success) {
  // The engine's status is relayed before anything else, even when no write matches it.
  if (m_owner) m_owner->SendStatusInfo(statusName, std::string());
  uint32_t requestId = 0;
  {
    CCriticalSectionLock lock(m_lock);
    const auto found = m_devices.find(deviceId);
    if (found != m_devices.end()) {
      DeviceRecord& record = found->second;
      // A report that arrives during TrySetParameters only notes its outcome, and StartWrite
      // answers it.
      if (record.writeStarting) {
        record.startOutcome = success ? StartOutcome::kSucceeded : StartOutcome::kFailed;
        return true;
      }
      if (record.requestId != 0) {
        requestId = record.requestId;
        record.requestId = 0;
        if (success) {
          // On success, the written image replaces the device image. On failure, the image from
          // the earlier read is kept.
          record.image = std::move(record.writtenImage);
          record.beep = record.writtenBeep;
        }
        record.writtenImage.clear();
      }
    }
  }
  // With no running write there is nothing to answer, and the caller logs the stray report.
  if (requestId == 0) return false;
  if (m_owner) m_owner->SendKeyValueResponse(deviceId, requestId, success);
  ReportValuesAfterWrite(deviceId);
  return true;
}

void CDH::OnStatusInfoFormat(const std::string& statusName, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The va_list is formatted once into text, and FormatText copies it for each attempt.
  const std::string text = FormatText(format, args);
  va_end(args);
  OnStatusInfoText(statusName, text);
}

void CDH::OnStatusInfoText(const std::string& statusName, const std::string& text) {
  if (m_owner) m_owner->SendStatusInfo(statusName, text);
}

void CDH::OnStatusInfo(const std::string& statusName) { OnStatusInfoText(statusName, std::string()); }

void CDH::OnProgressInfoFormat(const std::string& statusName, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatText(format, args);
  va_end(args);
  if (m_owner) m_owner->SendProgressInfo(statusName, text);
}

void CDH::OnProgressInfo(const std::string& statusName) {
  if (m_owner) m_owner->SendProgressInfo(statusName, std::string());
}

// -------------------------------------------------------------------- internal

void CDH::LoginDevice(const std::string& deviceId) {
  CCriticalSectionLock lock(m_lock);
  const auto found = m_devices.find(deviceId);
  if (found == m_devices.end() || !m_owner) return;
  const DeviceRecord& r = found->second;
  const std::string specId =
      r.deviceSpecIdOverride.empty() ? r.appName + "-" + deviceId : r.deviceSpecIdOverride;
  m_owner->SendLogin(deviceId, specId, r.userId, r.appName, r.appVersion, r.paramVersion);
}

void CDH::LogoutDevice(const std::string& deviceId) {
  CCriticalSectionLock lock(m_lock);
  const auto found = m_devices.find(deviceId);
  if (found == m_devices.end()) return;
  const DeviceRecord& r = found->second;
  const std::string specId =
      r.deviceSpecIdOverride.empty() ? r.appName + "-" + deviceId : r.deviceSpecIdOverride;
  // The device's Logout is the last the service hears of it: the writes
  // that end with it (one still running, which can no longer be matched to
  // its answer, and one waiting for its read) are answered before it.
  if (r.requestId != 0 && m_owner) m_owner->SendKeyValueResponse(deviceId, r.requestId, false);
  FailPendingWrite(TakePendingWrite(deviceId));
  if (m_owner) m_owner->SendLogout(deviceId, specId, r.userId, r.appName);
  // r refers into the map, so the erase must come last, after the Logout has used the record's
  // fields.
  EraseDevice(deviceId);
}

void CDH::EraseDevice(const std::string& deviceId) {
  CCriticalSectionLock lock(m_lock);
  m_devices.erase(deviceId);
}

bool CDH::GetDeviceInfo(const std::string& deviceId, std::string& deviceType,
                        std::string& paramVersion) {
  CCriticalSectionLock lock(m_lock);
  const auto found = m_devices.find(deviceId);
  if (found == m_devices.end()) {
    deviceType.clear();
    paramVersion.clear();
    return false;
  }
  deviceType = found->second.appName;
  paramVersion = found->second.paramVersion;
  return true;
}

void CDH::LoadDefinitions(bool force) {
  CCriticalSectionLock lock(m_lock);
  // Files are reread when forced, when never loaded, or when the last load found none. An empty
  // result is therefore retried on every call.
  if (!force && m_definitionsLoaded && !m_definitions.empty()) return;
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "Reading definitions");
  m_definitions.clear();
  CTRVParameterDefinition reader;
  for (const DefinitionFileEntry& entry : reader.ListDefinitionFiles()) {
    std::unique_ptr<CDeviceDefinition> definition = reader.LoadDefinition(entry);
    // Definitions that fail to load are skipped without notice.
    if (definition) m_definitions.push_back(std::move(definition));
  }
  m_definitionsLoaded = true;
}

std::shared_ptr<const CDeviceDefinition> CDH::FindDefinition(const std::string& deviceType,
                                                             const std::string& paramVersion) {
  CCriticalSectionLock lock(m_lock);
  // If two definitions share a type and version, the first in file-list order wins.
  for (const auto& definition : m_definitions)
    if (definition->deviceType == deviceType && definition->parameterVersion == paramVersion)
      return definition;
  return nullptr;
}

std::shared_ptr<const CDeviceDefinition> CDH::DefinitionFor(const std::string& deviceId) {
  std::string deviceType;
  std::string paramVersion;
  if (!GetDeviceInfo(deviceId, deviceType, paramVersion)) return nullptr;
  return FindDefinition(deviceType, paramVersion);
}

std::unique_ptr<CDH::PendingWrite> CDH::TakePendingWrite(const std::string& deviceId) {
  CCriticalSectionLock lock(m_lock);
  // Only this device's pending write is taken. Another device's stays in place.
  if (!m_pendingWrite || m_pendingWrite->deviceId != deviceId) return nullptr;
  return std::move(m_pendingWrite);
}

void CDH::FailPendingWrite(std::unique_ptr<PendingWrite> pending) {
  // A null entry, or having no owner, sends nothing.
  if (pending && m_owner) m_owner->SendKeyValueResponse(pending->deviceId, pending->requestId, false);
}
