#pragma once
// A manual-reset event shared between processes by name.
//
// The event is a one-byte state file "$QVN_ROOT/run/<name>.event" ('0' or '1').
// Every process that has the event open holds a shared flock() on that file, so
// the event exists exactly while somebody holds it: the first holder finds no
// other lock and starts the event unsignalled (a state left behind by holders
// that have all gone means nothing), and a process that merely opens an
// existing event fails when nobody holds it. The file is never replaced, since
// the holders' locks live on its inode; the state byte is rewritten in place.
//
// A waiter follows the file with inotify, so the event sits in the same poll()
// as the in-process events (see WaitItem in platform/event.h).
#include <memory>
#include <string>

namespace qvn::platform {

class NamedEvent {
 public:
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Creates the event, or opens it when another process holds it. Null on
  // failure (a bad name or a run folder that cannot be written), with errno set.
  static std::unique_ptr<NamedEvent> Create(const std::string& name);
  // Opens the event only when another process holds it; null (errno ENOENT)
  // when nobody does.
  static std::unique_ptr<NamedEvent> Open(const std::string& name);

  bool Set();
  bool Reset();
  bool IsSet() const;
  // Readable when the state file may have changed; the waiter then calls
  // DrainChanges() and looks at IsSet(). -1 when the file cannot be watched.
  int Fd() const { return m_notifyFd; }
  // Drains the change notifications (non-blocking).
  void DrainChanges();
  const std::string& Name() const { return m_name; }

  // The state file of a name, or "" when the name cannot be a file name.
  static std::string FilePath(const std::string& name);

 private:
  NamedEvent() = default;
  static std::unique_ptr<NamedEvent> Acquire(const std::string& name, bool create);
  bool WriteState(char state);

  std::string m_name;
  int m_fd = -1;
  int m_notifyFd = -1;
};

}  // namespace qvn::platform
