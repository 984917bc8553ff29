#pragma once
// The batch logic of the key/value requests the management service sends:
// "synchronized" ... "completed" over several requests, per device.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "zml_data/KeyValueData.h"

namespace vlCommonClasses {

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
  // The last Write was refused only for now (the device side is busy with
  // another): asking again later can succeed.
  virtual bool RefusedForNow() const { return false; }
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
  // open batch past `maxNames` names. Also refused: the close of a dropped
  // batch (below), which would otherwise write only what came after the drop;
  // that refusal ends the wait for it.
  KeyValueAnswer Handle(const CKeyValueRequestData& request, const std::string& device,
                        IParameterAccess& access);

  // The device was logged out: what its open batch gathered is never
  // written, and the batch is logged as dropped. A reset or a reload of the
  // definitions that a completed batch left for the next write stays.
  void DropDevice(const std::string& device);
  // The management service asked for every device again, as it does after
  // its own restart: every open batch is dropped, each with a line, and
  // later writes are written. What a completed batch left for the next write
  // stays, as for a logout.
  //
  // A dropped batch is remembered until its close: the first request ending
  // in "completed" for the device after the drop, refused so that the
  // service sends the whole batch again instead of being told its values
  // were written. Nothing tells that close from another write ending so (a
  // write-back of the device's own upload), so the first one is taken for
  // it; later ones are written. The request refused stays refused when it is
  // sent again (its id), also while a batch sent again is open; a
  // "synchronized" before any close ends the memory.
  void DropAll();

  size_t OpenBatches() const;

 private:
  // An open batch that was dropped: what names it in the refusal of its
  // "completed".
  struct DroppedBatch {
    uint32_t openedBy = 0;  // the id of the request whose "synchronized" opened it
    size_t values = 0;      // values it had gathered
    const char* why = "";   // why it was dropped, as its line said
    uint32_t closedBy = 0;  // the id of the request refused as its close, once refused
  };
  // Where a device's batch stands: none, open (gathering values), or dropped
  // open and awaiting its close.
  enum class Phase { kIdle, kOpen, kDropped };
  struct State {
    Phase phase = Phase::kIdle;
    uint32_t openedBy = 0;  // while open: the id of the request that opened it
    DroppedBatch dropped;   // while dropped
    // The last dropped batch whose close was refused: that request is
    // refused again when it is sent again.
    std::optional<DroppedBatch> refusedClose;
    std::map<std::string, std::string> pending;
    // A batch was completed: the definitions are read again after the next
    // write.
    bool reloadAtNextWrite = false;
    // A reset was asked inside a batch: the write that ends it, or the next
    // one when it ended with nothing to write, writes over the defaults.
    bool resetAtNextWrite = false;
    bool IsIdle() const {
      return phase == Phase::kIdle && !reloadAtNextWrite && !resetAtNextWrite && pending.empty() &&
             !refusedClose;
    }
  };
  // What a request asks of the device side once the state is settled.
  struct DeviceCall {
    enum Kind { kNone, kRead, kReset, kWrite } kind = kNone;
    std::map<std::string, std::string> values;
    bool reset = false;
    bool invalidate = false;
  };

  // Why a walk refused its request.
  enum class Refusal { kNone, kUnknownDevice, kTooManyNames, kDroppedBatch, kCloseSentAgain };

  // The walk of one request over the device's state; the device call it
  // ends in, and the answer when it needs none. A refused walk leaves the
  // state half walked: it is not kept.
  KeyValueAnswer Walk(const CKeyValueRequestData& request, bool known, State& state,
                      DeviceCall& call, Refusal& refusal) const;
  // Keeps the state after a request; false when a new open batch is past the bound.
  bool StoreLocked(const std::string& device, State&& state);
  // Drops the state's open batch, if it has one, and remembers it; what
  // else the state carries stays. False when there was none.
  static bool DropOpenBatch(State& state, const char* why, DroppedBatch& dropped);
  // The dropped batch's close, request `closedBy`, is refused: the batch
  // awaits it no more, and that request stays refused. The batch it closed.
  static DroppedBatch RefuseClose(State& state, uint32_t closedBy);
  static void LogDropped(const std::string& device, const DroppedBatch& dropped);

  const size_t m_maxNames;
  const size_t m_maxDevices;
  mutable std::mutex m_lock;
  std::map<std::string, State> m_devices;  // only devices whose state is not idle
};

}  // namespace vlCommonClasses
