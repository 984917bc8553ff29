// qvn-event: set, reset or wait for a named event shared between processes.
//
//   qvn-event set   NAME
//   qvn-event reset NAME
//   qvn-event wait  NAME [TIMEOUT_MS]
//
// An event exists only while some process holds it open, as the programs do
// with "QVNShutdownEvent" while they run: set and reset fail when nobody
// holds it. wait holds the event itself (creating it when needed) until it is
// set or the time-out passes.
// Exit status: 0 done (wait: the event is set), 1 no such event, failure or
// time-out, 2 bad usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/named_event.h"

namespace platform = qvn::platform;

namespace {

// The usage: asked for (--help, -h) on stdout with status 0, after a wrong
// call on stderr with status 2.
int Usage(bool asked = false) {
  fprintf(asked ? stdout : stderr,
          "usage: qvn-event set NAME\n"
          "       qvn-event reset NAME\n"
          "       qvn-event wait NAME [TIMEOUT_MS]\n");
  return asked ? 0 : 2;
}

int Fail(const char* what, const std::string& name) {
  int err = errno;
  if (err == ENOENT)
    fprintf(stderr, "qvn-event: no process holds the event \"%s\"\n", name.c_str());
  else
    fprintf(stderr, "qvn-event: cannot %s the event \"%s\": %s\n", what, name.c_str(),
            strerror(err));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) return Usage(true);
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  const std::string name = argv[2];
  if (platform::NamedEvent::FilePath(name).empty()) {
    fprintf(stderr, "qvn-event: \"%s\" cannot name an event\n", name.c_str());
    return 2;
  }

  if (command == "set" || command == "reset") {
    if (argc != 3) return Usage();
    std::unique_ptr<platform::NamedEvent> ev = platform::NamedEvent::Open(name);
    if (!ev) return Fail("open", name);
    bool ok = command == "set" ? ev->Set() : ev->Reset();
    if (!ok) return Fail(command.c_str(), name);
    return 0;
  }

  if (command == "wait") {
    if (argc > 4) return Usage();
    int timeoutMs = platform::kWaitInfinite;
    if (argc == 4) {
      char* end = nullptr;
      errno = 0;
      long v = strtol(argv[3], &end, 10);
      if (errno || end == argv[3] || *end || v < 0 || v > 0x7fffffffL) return Usage();
      timeoutMs = static_cast<int>(v);
    }
    std::unique_ptr<platform::NamedEvent> ev = platform::NamedEvent::Create(name);
    if (!ev) return Fail("create", name);
    int r = platform::WaitAny(std::vector<platform::WaitItem>{{nullptr, -1, ev.get()}}, timeoutMs);
    if (r == 0) return 0;
    if (r == platform::kWaitTimeout) {
      fprintf(stderr, "qvn-event: \"%s\" was not set within %d ms\n", name.c_str(), timeoutMs);
      return 1;
    }
    return Fail("wait for", name);
  }
  return Usage();
}
