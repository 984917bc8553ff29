#pragma once
// What the two device handler programs share on their application side: the
// ZML sequence numbers of their own messages, the sending of one payload to
// the management service, the batch logic of received key/value requests,
// and the small steps every received-service handler takes.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// How one message is sent (CQvsSender::Send).
struct QvsSendOptions {
  // What the message is about, such as a device's login state. A message
  // with a topic ends the redelivery of an earlier one of the same topic.
  std::string topic;
  // Sent again when its delivery fails, until a later message of its topic
  // is sent (a device's Login, which its Logout or a newer Login replaces).
  bool redeliver = false;
  // Goes out before the messages held back (see Hold), once a sink is there:
  // the answer to a request that is being handled.
  bool ahead = false;
};

// Sends payloads to the management service as distributions with one
// destination. Any thread may send at once; attaching and detaching the sink
// waits for sends under way, so once Detach returns nothing reaches the
// messaging handler any more.
//
// Messages may be held back: while a hold is on or no sink is attached yet
// after a hold, they are kept in order and handed over when the last hold is
// released with a sink attached. A program holds from its start-up until its
// messaging runs as configured, so nothing goes out before it can go the way
// it should (straight to the service, or through the host router).
//
// A message sent with redelivery whose delivery fails (the transport gave
// up, no answer came, its time to live ran out) is sent again the delay
// later (kRedeliveryDelayMs unless given), at most kRedeliveries times, by a
// thread of the sender's own that runs while a sink is attached; an outcome
// is known under the distribution list's lock, where nothing may be sent. A
// refused message is not sent again: its sender has said so.
class CQvsSender {
 public:
  static constexpr size_t kMaxHeld = 64;
  static constexpr int kRedeliveries = 5;
  static constexpr uint32_t kRedeliveryDelayMs = 2000;

  explicit CQvsSender(std::string address = kManagementServiceAddress,
                      uint32_t redeliveryDelayMs = kRedeliveryDelayMs);
  ~CQvsSender();
  CQvsSender(const CQvsSender&) = delete;
  CQvsSender& operator=(const CQvsSender&) = delete;

  void Hold();
  void Release();
  // With no hold on, hands over what was held, in order.
  void Attach(DistributionSink sink);
  // Drops what is held and every hold; later sends are refused.
  void Detach();

  // Builds the distribution (origin user when not empty, the Acceptance
  // event when asked for, every other setting its default) and hands it over,
  // or holds it back; drops this side's reference. False when it was refused,
  // when nothing is attached or held, or when kMaxHeld are held already; the
  // caller writes its own line then.
  bool Send(const CZMLData& payload, const std::string& originUser, bool acceptanceWanted,
            const QvsSendOptions& options = {});

  const std::string& GetAddress() const { return m_address; }
  size_t HeldCount() const;

 private:
  class CRedelivery;
  class CWatchedDistribution;

  CZKTDistribution* Make(const CZMLData& payload, const std::string& originUser,
                         bool acceptanceWanted, const std::string& topic, uint64_t generation);
  // Hands it over now, holds it back, or refuses it (and drops it).
  bool Deliver(CZKTDistribution* distribution, bool ahead);
  // The caller holds m_lock, shared or exclusive.
  bool HandOverLocked(CZKTDistribution* distribution);
  // The caller holds m_lock exclusively.
  void HandOverHeldLocked();
  // A message whose delivery failed, sent again (redelivery thread).
  void Redeliver(const CZMLData& payload, const std::string& originUser, bool acceptanceWanted,
                 const std::string& topic, uint64_t generation);

  std::string m_address;
  mutable std::shared_mutex m_lock;  // shared by senders, exclusive to change the rest
  // Held from a topic message's note to its hand-over, and by a redelivery
  // from its check to its hand-over, so a failed message sent again never
  // overtakes a later message of its topic (a Login after its Logout).
  // Never taken under the distribution list's lock.
  std::mutex m_topicOrder;
  DistributionSink m_sink;
  int m_holds = 0;
  std::deque<CZKTDistribution*> m_held;
  std::shared_ptr<CRedelivery> m_redelivery;
};

// The device side as the key/value batch logic sees it, for one request.
class IParameterAccess {
 public:
  virtual ~IParameterAccess() = default;
  // Starts reading every parameter; false when the read cannot start.
  virtual bool ReadAll() = 0;
  // The program knows the device (a write to it can start): a batch for a
  // device it does not know is refused as a write to it is.
  virtual bool KnowsDevice() = 0;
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

// The batch states of one program: "synchronized" opens a batch whose "set"
// values are gathered over several requests, "completed" closes it, and the
// gathered values are written together at the end of the closing request.
// Each device has a state of its own: a request for one device is handled as
// if no other had a batch open, and nothing gathered for one device reaches
// another. Requests come from the ZFW handler thread; a logout may drop a
// device's state from any thread. The device side is never called with the
// state locked, so it may log a device out from inside a call.
//
// Whatever the management service sends, what is kept is bounded: at most
// `maxNames` values per open batch (as many as a definition can name) and
// `maxDevices` open batches, each only for a device the program knows.
class CKeyValueBatch {
 public:
  // Far more devices than an installation has: a central unit's modules and
  // the positions of its charging rack, or the handset program's one handset.
  static constexpr size_t kDefaultMaxDevices = 512;

  explicit CKeyValueBatch(size_t maxNames, size_t maxDevices = kDefaultMaxDevices);
  CKeyValueBatch(const CKeyValueBatch&) = delete;
  CKeyValueBatch& operator=(const CKeyValueBatch&) = delete;

  // Walks the request for `device` and starts what it asks on the device
  // side. Refused (failure 400, logged) and changing nothing: a request that
  // would open a batch for a device the device side does not know, or while
  // `maxDevices` devices have one open, and one whose "set" would take an
  // open batch past `maxNames` names.
  KeyValueAnswer Handle(const CKeyValueRequestData& request, const std::string& device,
                        IParameterAccess& access);

  // The device was logged out: what its batch gathered is never written.
  // An open batch is logged as dropped.
  void DropDevice(const std::string& device);
  // The management service asked for every device again, as it does after
  // its own restart: no batch it opened before is ever completed, so every
  // device's state goes, each open batch with a line, and later writes are
  // written.
  void DropAll();

  size_t OpenBatches() const;

 private:
  struct State {
    std::map<std::string, std::string> pending;
    bool open = false;
    bool completed = false;
    bool resetRequested = false;
    bool IsIdle() const { return !open && !completed && !resetRequested && pending.empty(); }
  };
  // What a request asks of the device side once the state is settled.
  struct DeviceCall {
    enum Kind { kNone, kRead, kReset, kWrite } kind = kNone;
    std::map<std::string, std::string> values;
    bool reset = false;
    bool invalidate = false;
  };

  // Why a walk refused its request.
  enum class Refusal { kNone, kUnknownDevice, kTooManyNames };

  // The walk of one request over the device's state; the device call it
  // ends in, and the answer when it needs none. A refused walk leaves the
  // state half walked: it is not kept.
  KeyValueAnswer Walk(const CKeyValueRequestData& request, bool known, State& state,
                      DeviceCall& call, Refusal& refusal) const;
  // Keeps the state after a request; false when a new open batch is past the bound.
  bool StoreLocked(const std::string& device, State&& state);

  const size_t m_maxNames;
  const size_t m_maxDevices;
  mutable std::mutex m_lock;
  std::map<std::string, State> m_devices;  // only devices whose state is not idle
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
