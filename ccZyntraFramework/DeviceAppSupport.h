#pragma once
// What the two device handler programs share on their application side: the
// ZML sequence numbers of their own messages, the sending of one payload to
// the management service, the batch logic of received key/value requests,
// and the small steps every received-service handler takes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>

#include "ccZlbkit/Service.h"
#include "ccZlbkit/ServiceHandler.h"
#include "ccZlbkit/ZMLHandler.h"
#include "ccZyntraFramework/ZyntraApp.h"
#include "zml_data/KeyValueData.h"
#include "zml_data/ZMLData.h"

namespace vlCommonClasses {

class CZKTDistribution;

// The management service; every message of a device handler goes there.
constexpr const char* kManagementServiceAddress = "127.0.0.1/ZivOrodoroDov:10138";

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

// Hands one distribution to the messaging handler: its id, 0 when refused.
// The call must not keep the caller's reference.
using DistributionSink = std::function<uint32_t(CZKTDistribution*)>;

// Sends payloads to the management service as distributions with one
// destination. Any thread may send at once; attaching and detaching the sink
// waits for sends under way, so once Detach returns nothing reaches the
// messaging handler any more.
class CQvsSender {
 public:
  explicit CQvsSender(std::string address = kManagementServiceAddress);
  CQvsSender(const CQvsSender&) = delete;
  CQvsSender& operator=(const CQvsSender&) = delete;

  void Attach(DistributionSink sink);
  void Detach();

  // Builds the distribution (origin user when not empty, the Acceptance
  // event when asked for, every other setting its default), hands it over and
  // drops this side's reference. False when it was refused or no sink is
  // attached; the caller writes its own line then.
  bool Send(const CZMLData& payload, const std::string& originUser, bool acceptanceWanted);

  const std::string& GetAddress() const { return m_address; }

 private:
  std::string m_address;
  std::shared_mutex m_lock;  // shared by senders, exclusive to change the sink
  DistributionSink m_sink;
};

// The device side as the key/value batch logic sees it, for one request.
class IParameterAccess {
 public:
  virtual ~IParameterAccess() = default;
  // Starts reading every parameter; false when the read cannot start.
  virtual bool ReadAll() = 0;
  // Resets every parameter to its default; false when that cannot start.
  virtual bool ResetAll() = 0;
  // Starts writing the values (over the defaults when reset); false when refused.
  virtual bool Write(const std::map<std::string, std::string>& values, bool reset) = 0;
  virtual void InvalidateDefinitions() = 0;
};

// How a received key/value request is answered.
enum class KeyValueAnswer {
  kCompletion,              // Completion
  kCompletionAndStatus200,  // Completion, then a keyValueResponse 200 with the request's id
  kFailure400,              // failure 400
};

// The batch state of one program: "synchronized" opens a batch whose "set"
// values are gathered over several requests, "completed" closes it, and the
// gathered values are written together at the end of the closing request.
// A batch belongs to the device it was opened for; nothing gathered for one
// device may reach another. Used from the ZFW handler thread only.
class CKeyValueBatch {
 public:
  // Walks the request for `device` and starts what it asks on the device
  // side. While a batch is open for another device the request is refused
  // (failure 400) and the batch stays as it is.
  KeyValueAnswer Handle(const CKeyValueRequestData& request, const std::string& device,
                        IParameterAccess& access);

  bool IsOpen() const { return m_open; }
  const std::map<std::string, std::string>& Pending() const { return m_pending; }

 private:
  // A walk that ended at a read or a reset outside an open batch: what the
  // request gathered for a write is never written, so it must not wait for
  // a later one.
  void DropUnwritten();

  std::map<std::string, std::string> m_pending;
  std::string m_device;  // the device the open batch belongs to
  bool m_open = false;
  bool m_completed = false;
  bool m_resetRequested = false;
};

// Answers a received key/value request as decided; sendStatus200 sends the
// keyValueResponse 200 after the Completion.
void AnswerKeyValueRequest(CZFWService& service, KeyValueAnswer answer,
                           const std::function<void()>& sendStatus200);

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

// The end of a device handler program's run, once its device handler has
// stopped: the sender lets go of the messaging, the distributions still in
// delivery (the last answers to the management service) get up to 2 s, and
// the messaging ends.
void EndDeviceApp(CZyntraApp& app, CQvsSender& qvs);

}  // namespace vlCommonClasses
