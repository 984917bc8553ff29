#include "common/ComPortLog.h"

#include <cstring>
#include <mutex>
#include <string>

#include "loggfunc/tracker.h"
#include "platform/serial_port.h"

namespace qvn::platform {

namespace {

struct Said {
  std::mutex mutex;
  bool named = false;
  std::string device;   // what the last "ComPort" line said
  std::string failure;  // the last failure's device and reason; empty after an opening
};

// Never freed, so a port thread that logs while the process exits finds it.
Said& Memory() {
  static Said* s = new Said;
  return *s;
}

}  // namespace

void NameComPortDevice(int number) {
  // Described before the lock: it reads the link, which takes its time.
  const std::string device = "ComPort " + std::to_string(number) + ": " +
                             qvn::platform::DescribeComPort(number);
  Said& said = Memory();
  {
    std::lock_guard<std::mutex> lock(said.mutex);
    if (said.named && said.device == device) return;
    said.named = true;
    said.device = device;
  }
  QVN_LOGTS(kLogInfo, kLogMaskGeneral, "%s", device.c_str());
}

void LogComPortOpenFailed(int number, int error) {
  const std::string name = "COM" + std::to_string(number);
  const std::string path = qvn::platform::ResolveSerialDevice(name);
  // The same link pointed at another missing device is another failure, so
  // the key holds what the number stands for, not only its path.
  const std::string failure =
      qvn::platform::DescribeComPort(number) + "\n" + std::to_string(error);
  bool news = false;
  {
    Said& said = Memory();
    std::lock_guard<std::mutex> lock(said.mutex);
    news = said.failure != failure;
    said.failure = failure;
  }
  QVN_LOGTS(news ? kLogError : kLogDebug, news ? kLogMaskGeneral : kLogMaskDetail,
            "Cannot open comport %s (%s): %s", name.c_str(),
            path.empty() ? "no device for this number" : path.c_str(), std::strerror(error));
}

void ComPortOpened() {
  Said& said = Memory();
  std::lock_guard<std::mutex> lock(said.mutex);
  said.failure.clear();
}

void ResetComPortLogForTest() {
  Said& said = Memory();
  std::lock_guard<std::mutex> lock(said.mutex);
  said.named = false;
  said.device.clear();
  said.failure.clear();
}

}  // namespace qvn::platform
