#pragma once
// What the device handler asks of the serial engine that it owns. The engine
// reports back through ICommunicationListener; it may do so from inside
// GetParameters (a pager already read answers at once) and SetParameters (a
// busy engine refuses at once), on the calling thread. So the device handler
// never holds its own lock while it calls the engine. That rule is not stated
// to the clang thread-safety analysis: the lock is the handler's, a layer
// above this interface, which cannot name it; and the form that would follow
// it through the handler's own calls (a negative requirement) is checked only
// with -Wthread-safety-negative, which the build does not turn on, since every
// function that takes a lock would then have to state it. The engine's own
// rules of this kind (no engine lock held while the port thread is stopped,
// none of the table lock where a read is announced) are stated with
// QVN_EXCLUDES in its header.
#include <string>

class CIntelHex;

class ITRVSerialEngine {
 public:
  virtual ~ITRVSerialEngine() = default;

  // Starts the engine's thread; the port is opened from there.
  virtual void Start() = 0;
  // Ends the engine's thread; with wait, returns once it has ended.
  virtual void Stop(bool wait) = 0;
  // The program's settings have changed.
  virtual void OnConfigUpdate() = 0;
  // True when a read of the device was started (or queued behind a busy engine).
  virtual bool GetParameters(const std::string& deviceId) = 0;
  // Writes the image to the device; true when the write was started (or
  // deferred). The engine keeps its own copy of what it needs.
  virtual bool SetParameters(const std::string& deviceId, const CIntelHex& image) = 0;
  // What became of a write asked of the engine: started (or deferred),
  // refused, or refused only because the engine is busy with another
  // operation, so that asking again later can succeed.
  enum class WriteStartResult { kStarted, kRefused, kBusy };
  // As SetParameters, with a busy engine's refusal told apart.
  virtual WriteStartResult TrySetParameters(const std::string& deviceId, const CIntelHex& image) {
    return SetParameters(deviceId, image) ? WriteStartResult::kStarted : WriteStartResult::kRefused;
  }
};
