#pragma once
// The pager program's serial port: the line to the paging central unit at 9600
// or 19200 baud with the configured parity. Open failures and the final
// closing are reported; a port that cannot be opened is tried again every 5 s.
#include <atomic>
#include <memory>

#include "device_shared/ComPortHandlerBase.h"
#include "pager_handler/IComPortHandlerListener.h"
#include "pager_handler/TrvStream.h"

struct ComPortSettings {
  int portNumber = 0;  // the n of "\\.\COM<n>"
  int baudRate = 0;    // 9600 selects 9600 baud, anything else 19200
  int parity = 0;      // 2 none, 1 odd, anything else even
};

class CComPortHandler : public CComPortHandlerFor<IComPortHandlerListener> {
 public:
  static constexpr uint32_t kSilenceLimitMs = 20000;

  // `port` null: the terminal device named by the port number.
  explicit CComPortHandler(std::unique_ptr<qvn::platform::SerialPort> port = nullptr);
  ~CComPortHandler() override;

  // Takes effect at the next opening.
  void SetSettings(const ComPortSettings& settings);
  bool Start(const ComPortSettings& settings, IComPortHandlerListener* listener);
  // Ends the thread and waits for it.
  void Stop();

  // The line settings a port setting record stands for.
  static qvn::platform::SerialSettings LineSettings(const ComPortSettings& settings);

 protected:
  void Run() override;
  void RequestStop() override;
  // Received bytes go to the engine a whole unit at a time: every character
  // handed over on its own costs the engine a message and a wake-up.
  unsigned HandOverCount(const uint8_t* buffer, unsigned held, unsigned count) override;
  void NotifyConnect() override;

 private:
  bool OpenConfiguredPort();

  CTrvUnitEnds m_unitEnds;  // port thread only

  std::atomic<bool> m_running{true};
  std::mutex m_settingsMutex;
  ComPortSettings m_settings;
};
