#pragma once
// What the two device handler programs share on their application side: the
// ZML sequence numbers of their own messages, the small steps every
// received-service handler takes, and their start-up and end. The sender to
// the management service (QvsSender.h), the received key/value requests
// (KeyValueRequests.h) and their batch logic (KeyValueBatch.h) have files of
// their own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "ccZlbkit/Service.h"
#include "ccZlbkit/ServiceHandler.h"
#include "ccZlbkit/ZMLHandler.h"
#include "ccZyntraFramework/KeyValueRequests.h"
#include "ccZyntraFramework/QvsSender.h"
#include "ccZyntraFramework/ZyntraApp.h"
#include "zml_data/KeyValueData.h"
#include "zml_data/ZMLData.h"

namespace vlCommonClasses {

// The ids of the messages a program starts itself. Taken from several threads
// at once (the serial engine's and the ZFW handler's), so the counter is
// atomic; each call hands out a different id.
class CZmlSequence {
 public:
  // Seeded from the calendar time (see MakeSeed).
  CZmlSequence();
  explicit CZmlSequence(uint32_t first) : m_next(first) {}
  CZmlSequence(const CZmlSequence&) = delete;
  CZmlSequence& operator=(const CZmlSequence&) = delete;

  // The runtime's generator seeded with timeSeconds / 3, one draw shifted
  // into the upper half, plus 1. Computed in 32-bit unsigned arithmetic: a
  // draw may use all 31 bits, and its upper bits are dropped rather than
  // overflowing a signed number. Never 0.
  static uint32_t MakeSeed(int timeSeconds);

  // The current value, then the counter goes up by 1. 0 means "no id" in the
  // payloads, so the wrap skips it.
  uint32_t Next();
  uint32_t Peek() const { return m_next.load(); }

 private:
  std::atomic<uint32_t> m_next;
};

// Without the communication marker a received service is answered straight
// to the sender's port.
void SetDirectUnlessCommMode(CService& service);

// Registers an application's handler so that destination addresses with or
// without a user part and a query are taken.
bool RegisterAppServiceHandler(CZMLHandler& zmlHandler, CZFWServiceHandler& handler);

// ---- Start-up of a device handler program

struct DeviceAppIdentity {
  std::string serviceName;  // also the log-option and web-status file name
  std::string programName;  // base name of the log file, name of the log
  uint16_t port = 0;        // own UDP port
  // The key below HKEY_LOCAL_MACHINE whose "ComPort" names the device port;
  // what that number became is logged at start.
  const char* settingsKey = nullptr;
};

// The start-up steps both programs take before their device handler exists:
// under the communication marker the host router's file paths; the
// executable's folder as current folder; the application-data folders; the
// rotating log file; CZyntraApp::Init; the log with the debug marker's mask;
// direct mode without the communication marker; the device file that the
// "ComPort" number stands for is logged. False, with one stderr line
// naming the path or port and the OS error, when the application-data folder
// is missing, the log cannot be written (nothing is logged then) or the
// framework could not be initialised ("Failed to init ZKT").
bool InitDeviceApp(CZyntraApp& app, const DeviceAppIdentity& identity);

// "Failed to start ZYNTRA commmunication, port occupied?" as a log line, as
// event 1 and, with the port, on stderr.
void ReportMessagingStartFailure(uint16_t port);

// The sink that hands distributions to the application's messaging handler,
// with a refusal reported. Attach it after InitDeviceApp succeeded.
DistributionSink MessagingSink(CZyntraApp& app);
// Attaches the sender to the application's messaging: the sink above, and
// the free places of the messaging's send queue as the sender's room.
void AttachMessaging(CQvsSender& qvs, CZyntraApp& app);

// The end of a device handler program's run, once its device handler has
// stopped: the reads still waiting for their values are answered as failed,
// what waits in the sender's queues and is in delivery (the last answers to
// the management service) gets up to 2 s, the sender lets go of the
// messaging, and the messaging ends.
void EndDeviceApp(CZyntraApp& app, CQvsSender& qvs, CKeyValueRequests& requests);

}  // namespace vlCommonClasses
