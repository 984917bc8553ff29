#pragma once
// The handset device handler: between the handset's serial engine, which
// knows one handset by its identification, its versions and its 1024-byte
// parameter memory, and the application, which speaks to the management
// service in symbolic parameters. It logs the handset in and out, turns read
// memory into named values and named values into memory records, starts
// firmware downloads and relays their progress.
//
// Threads: the application calls from its ZFW handler thread (requests) and
// main thread (start, stop, settings change); the engine reports on its own
// thread and, for a lost link, on the COM port thread. One lock guards the
// state here. The sender is called with it held, so the management service
// hears logins, answers and logouts in the order they happened; the engine is
// never called with it held, since the engine reports back from inside its
// own calls and its request operations may wait.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/CriticalSection.h"
#include "handset_handler/ICommunicationListener.h"
#include "handset_handler/IMXKSerialEngine.h"
#include "handset_handler/IZyntraSender.h"
#include "handset_handler/IntelHex.h"
#include "handset_handler/MXKParameterDefinition.h"
#include "handset_handler/MXKSerialCommunication.h"

namespace handset {

class CDH : public ICommunicationListener {
 public:
  // The handset's parameter memory, addressed from 0.
  static constexpr size_t kImageSize = kParameterMemorySize;
  // Largest firmware file read; handset images are far smaller.
  static constexpr size_t kMaxFirmwareFileBytes = 16u * 1024u * 1024u;
  // What every read reports as "UserID".
  static constexpr const char* kReportedUserId = "KWEL";

  using EngineFactory =
      std::function<std::unique_ptr<IMXKSerialEngine>(ICommunicationListener* listener)>;

  // The engine is made by the factory (which must return one) with this
  // handler as its listener; `owner` is not owned.
  CDH(IZyntraSender* owner, const EngineFactory& makeEngine);
  // With the program's serial engine.
  explicit CDH(IZyntraSender* owner);
  ~CDH() override;
  CDH(const CDH&) = delete;
  CDH& operator=(const CDH&) = delete;

  void Start();
  // Stops the engine; a load still running is answered as failed.
  void Stop();
  // Logs the handset out and forgets it, then reopens the port with the
  // "ComPort" setting read again.
  void OnConfigUpdate();
  void RefreshLogins();

  // Reloads the definitions and sends "$DataDump"; the values follow as a
  // key/value request of their own when the dump has arrived.
  bool GetParameters();
  // Every parameter's default value, written as a full image.
  bool ResetParameters(uint32_t requestId);
  // Writes the given values: a full image (defaults for every other
  // parameter) or only the given parameters' bytes. True when the load
  // started; its result follows as a key/value response. Refused whole,
  // with nothing sent, when a value cannot be written as given or names no
  // parameter of the definition. A "UserID" of kReportedUserId, as a read
  // reports it, is no value to write (a sparse write of nothing else is
  // answered done at once); another "UserID" cannot be written: passed over
  // beside other values, refused in a sparse write of nothing else.
  bool SetParameters(uint32_t requestId, const std::map<std::string, std::string>& values,
                     bool fullImage);
  // Loads a firmware file into the handset. True when the load started; its
  // progress and result follow through RespondDownload.
  bool UpdateFirmware(uint32_t requestId, const std::string& path);
  // The same for the file's content already read, so that a caller that
  // checks the content first (size, digest) loads exactly what it checked.
  bool UpdateFirmwareContent(uint32_t requestId, const std::string& content);
  void InvalidateDefinitions();

  // Reads a regular file of at most kMaxFirmwareFileBytes whole; false for
  // anything else (missing, a device or FIFO, too large, a read error).
  static bool ReadFirmwareFile(const std::string& path, std::string& content);
  // Splits the file into lines at CR and LF alike and checks every line on
  // its own before any of it is parsed into `records`: ':' and hex digits
  // only, length 2*LL+11, its checksum, record type 00 to 05. False for a
  // malformed line, a parse error or no end-of-file record; `reason` says
  // which.
  static bool ParseFirmware(const std::string& content, CIntelHex& records,
                            std::string* reason = nullptr);
  // Every parameter's default value at its address in a zeroed image of
  // kImageSize bytes; a parameter whose default cannot be encoded, or whose
  // bytes would not fit, is left out.
  static std::string GetDefaultParameterData(const CDeviceDefinition& definition);

  // What is known of the handset (empty while none is).
  std::string GetDeviceId() const;
  std::string GetSoftwareVersion() const;
  uint32_t GetRequestId() const;

  // ICommunicationListener
  void RemoveAllDevices(HandsetLoss why) override;
  void OnDeviceAdded(const std::string& deviceId, const std::string& bootVersion) override;
  void OnDeviceRemoved() override {}
  void OnAppVersion(const std::string& version) override;
  void OnAppVersionFailed() override {}
  void OnParameters(const CIntelHex& records) override;
  void OnParametersFailed() override;
  void OnParametersSet() override;
  void OnParametersSetFailed() override;
  void OnFirmwareUpdate() override;
  void OnFirmwareUpdateFailed() override;
  void OnFirmwareProgress(int percent) override;

 private:
  enum class LoadKind { kNone, kParameters, kFirmware };

  void LoadDefinitions(bool force);
  const CDeviceDefinition* FindDefinition(const std::string& version) const;
  // True, with a DEBUG line, when no handset is logged in; m_lock held.
  bool RefusedWithoutHandsetLocked(const char* what) const;
  // Starts a load through `start` (called without the lock) with the request
  // id held from before the call, so that an ending or progress reported
  // while the engine is still being called finds it.
  template <typename StartFn>
  bool StartLoad(uint32_t requestId, LoadKind kind, StartFn start);
  // Takes the running request out: its id and kind, or 0 when none runs.
  uint32_t TakeRequest(LoadKind& kind);
  // Takes the running request out and answers it as failed, as it can no
  // longer end; its id, or 0 when none ran (or nobody is there to answer).
  uint32_t FailRunningRequest();
  void LoginDevice();
  // Answers a running request as failed, logs the handset out (when its
  // Login went out) and forgets it.
  void LogoutDevice(HandsetLoss why);
  void EndParameterLoad(bool ok, const char* noIdText);
  void EndFirmwareLoad(bool ok, const char* noIdText);

  IZyntraSender* const m_owner;
  std::unique_ptr<IMXKSerialEngine> m_engine;

  // Under m_lock.
  int m_lastPercent = -1;
  uint32_t m_requestId = 0;
  LoadKind m_loadKind = LoadKind::kNone;
  bool m_readRunning = false;  // a dump was asked for and has not arrived
  bool m_definitionsLoaded = false;
  std::string m_deviceId;
  // A Login went out for m_deviceId: only then does a Logout.
  bool m_loggedIn = false;
  std::string m_bootVersion;
  std::string m_softwareVersion;
  std::vector<std::unique_ptr<CDeviceDefinition>> m_definitions;
  mutable CCriticalSection m_lock;
};

}  // namespace handset
