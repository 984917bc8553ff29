#pragma once
// The pager device handler: between the serial engine, which knows devices by
// id and memory images, and the application, which speaks to the management
// service in symbolic parameters. It keeps the devices the engine announced,
// logs them in and out, turns read images into named values and named values
// into written images, and relays status and progress texts.
//
// Threads: the application's requests arrive on the ZFW handler thread, the
// engine's reports on the engine thread (and a few on the caller's). One
// re-entrant lock guards every table here; the engine is never called while
// it is held, since the engine reports back from inside its own calls.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/CriticalSection.h"
#include "pager_handler/ICommunicationListener.h"
#include "pager_handler/ITRVSerialEngine.h"
#include "pager_handler/IZyntraSender.h"
#include "device_shared/ParameterDefinition.h"
#include "pager_handler/ParameterImage.h"

class CDH : public ICommunicationListener {
 public:
  using EngineFactory =
      std::function<std::unique_ptr<ITRVSerialEngine>(ICommunicationListener* listener)>;

  // The engine is made by the factory with this handler as its listener.
  CDH(IZyntraSender* sender, const EngineFactory& makeEngine);
  // With the program's serial engine.
  explicit CDH(IZyntraSender* sender);
  ~CDH() override;
  CDH(const CDH&) = delete;
  CDH& operator=(const CDH&) = delete;

  void Start();
  void Stop();
  void OnConfigUpdate();

  // Reloads the definitions and starts a read; true when it started. A read
  // of a device whose write waits for its read first shares that read, and
  // its values are reported once the write has ended.
  bool GetParameters(const std::string& deviceId);
  // Writes the values; true when the write started (its result follows as a
  // key/value response) or was answered at once. "UserID" is never a value
  // to write; another device's, named alone, refuses the write. A value
  // outside the write window that the device's image holds already, or that
  // a read of it reports, is passed over; another one refuses the write whole.
  // With `busy`, it is set when the write was refused only because another
  // is running (of the device, or the engine's): asking again later can
  // succeed.
  bool SetParameters(const std::string& deviceId, uint32_t requestId,
                     const std::map<std::string, std::string>& values, bool reset,
                     bool* busy = nullptr);
  bool ResetParameters(const std::string& deviceId, uint32_t requestId);
  void InvalidateDefinitions();
  void RefreshLogins();
  // The device is one the engine announced and has not removed.
  bool KnowsDevice(const std::string& deviceId);
  // 0xFF, then every parameter's default value at its address.
  static void GetDefaultParameterData(const std::map<std::string, CParameterInfo>& parameters,
                                      uint8_t* buffer, size_t length);

  // ICommunicationListener
  void RemoveAllDevices() override;
  void OnDeviceAdded(const std::string& deviceId, const std::string& appName,
                     const std::string& appVersion, const std::string& paramVersion,
                     const std::string& userId, const std::string& deviceSpecId) override;
  void OnDeviceAddedWithImage(const std::string& deviceId, const std::string& appName,
                              const std::string& appVersion, const std::string& paramVersion,
                              const std::string& userId, const std::string& deviceSpecId,
                              const CIntelHex& image) override;
  void OnDeviceRemoved(const std::string& deviceId) override;
  void OnParameters(const std::string& deviceId, const CIntelHex& hex, bool storeOnly) override;
  void OnParametersFailed(const std::string& deviceId) override;
  void OnParametersSet(const std::string& deviceId, const std::string& statusName) override;
  void OnParametersSetFailed(const std::string& deviceId, const std::string& statusName) override;
  void OnStatusInfoFormat(const std::string& statusName, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  void OnStatusInfoText(const std::string& statusName, const std::string& text) override;
  void OnStatusInfo(const std::string& statusName) override;
  void OnProgressInfoFormat(const std::string& statusName, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  void OnProgressInfo(const std::string& statusName) override;

 private:
  // How a write that was being handed to the engine ended while it was.
  enum class StartOutcome { kNone, kSucceeded, kFailed };

  struct DeviceRecord {
    uint32_t requestId = 0;  // the write running for this device; 0 when none
    std::string appName;     // also the device type of its definition
    std::string appVersion;
    std::string paramVersion;
    std::string userId;
    std::string deviceSpecIdOverride;
    std::string image;          // last read from or written to the device
    std::string writtenImage;   // the image of the write running for it
    bool writeStarting = false;  // the engine is being handed a write
    StartOutcome startOutcome = StartOutcome::kNone;
    BeepCodes beep;         // those of the image held
    BeepCodes writtenBeep;  // those of writtenImage
    // A read shared the read-before-write of the write now being made: its
    // values are reported when that write ends.
    bool valuesAfterWrite = false;
  };

  struct PendingWrite {
    uint32_t requestId = 0;
    std::string deviceId;
    std::map<std::string, std::string> values;
    bool readWanted = false;  // a read was asked meanwhile and shares this one
  };

  // The engine's report on the write running for a device; false when none is.
  bool EndWrite(const std::string& deviceId, const std::string& statusName, bool success);
  // Keeps a newly announced device; false when it is known already.
  bool AddDevice(const std::string& deviceId, const std::string& appName,
                 const std::string& appVersion, const std::string& paramVersion,
                 const std::string& userId, const std::string& deviceSpecId);
  void LoginDevice(const std::string& deviceId);
  void LogoutDevice(const std::string& deviceId);
  void EraseDevice(const std::string& deviceId);
  bool GetDeviceInfo(const std::string& deviceId, std::string& deviceType,
                     std::string& paramVersion);
  void LoadDefinitions(bool force);
  std::shared_ptr<const CDeviceDefinition> FindDefinition(const std::string& deviceType,
                                                          const std::string& paramVersion);
  std::shared_ptr<const CDeviceDefinition> DefinitionFor(const std::string& deviceId);
  // The pending write when it belongs to the device, taken out of its place.
  std::unique_ptr<PendingWrite> TakePendingWrite(const std::string& deviceId);
  void FailPendingWrite(std::unique_ptr<PendingWrite> pending);
  // Answers every write still open as failed (the engine has stopped).
  void FailOpenWrites();
  // Builds the written image from the stored one, and the beep codes it
  // holds; false when the write fails.
  bool BuildWriteImage(const std::string& deviceId, const CDeviceDefinition& definition,
                       const std::map<std::string, std::string>& values, std::string& image,
                       BeepCodes& beep);
  bool StartRead(const std::string& deviceId, uint32_t requestId,
                 const std::map<std::string, std::string>& values);
  bool StartWrite(const std::string& deviceId, uint32_t requestId,
                  const CDeviceDefinition& definition, const std::string& image,
                  const BeepCodes& beep, bool* busy);
  // A write that writes no byte (none of its values lies in the window, as
  // none can in an empty one) is done as soon as it is asked.
  void AnswerWriteDone(const std::string& deviceId, uint32_t requestId);
  void DecodeImage(const std::string& deviceId, const CDeviceDefinition& definition,
                   const std::string& image, std::map<std::string, std::string>& values);
  // Sends the values the held image of the device holds, "UserID" with them.
  void ReportValues(const std::string& deviceId);
  // Reports the values a read shared with the device's write asked for, once
  // that write has ended; nothing when none was asked or the write still runs.
  void ReportValuesAfterWrite(const std::string& deviceId);

  IZyntraSender* m_owner;
  std::unique_ptr<ITRVSerialEngine> m_engine;
  bool m_definitionsLoaded = false;
  std::unique_ptr<PendingWrite> m_pendingWrite;
  std::map<std::string, DeviceRecord> m_devices;
  std::vector<std::shared_ptr<const CDeviceDefinition>> m_definitions;
  CCriticalSection m_lock;
};
