#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/clock.h"
#include "platform/named_event.h"

namespace qvn::platform {

Event::Event(bool manualReset, bool initiallySignalled) : m_manual(manualReset) {
  m_fd = eventfd(initiallySignalled ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Event::~Event() {
  if (m_fd >= 0) close(m_fd);
}

bool Event::Set() {
  if (m_fd < 0) return false;
  // The count only has to be above zero: a take and a reset read all of it at
  // once, so setting a set event changes nothing a waiter sees, and the write
  // needs no look at the count first (which would cost a second system call
  // on every set). A manual-reset event stays readable until Reset drains it,
  // an auto-reset one until a waiter takes it.
  uint64_t one = 1;
  if (write(m_fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
  return errno == EAGAIN;  // the count is at its limit: set all the same
}

bool Event::Reset() {
  if (m_fd < 0) return false;
  uint64_t v = 0;
  while (read(m_fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
  }
  return true;
}

bool Event::TryTake() {
  if (m_fd < 0) return false;
  if (m_manual) {
    pollfd p{m_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  }
  uint64_t v = 0;
  return read(m_fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
}

namespace {

// Milliseconds left until `deadline` on the process clock, for poll().
int Remaining(uint64_t deadline) {
  uint64_t now = MonotonicMs();
  if (now >= deadline) return 0;
  uint64_t left = deadline - now;
  return left > 0x7fffffffu ? 0x7fffffff : static_cast<int>(left);
}

// A named event that cannot be followed with inotify is looked at this often.
constexpr int kNamedEventPollMs = 250;

}  // namespace

int WaitAny(const std::vector<WaitItem>& items, int timeoutMs) {
  // Register for clock adjustments before reading the clock, so an adjustment
  // made between the two still wakes this wait.
  const int wake = ClockWakeFd();
  const bool infinite = timeoutMs < 0;
  const uint64_t deadline = infinite ? 0 : MonotonicMs() + static_cast<uint64_t>(timeoutMs);
  std::vector<pollfd> fds(items.size() + 1);
  for (;;) {
    // A named event's notifications only report changes, so its state is
    // looked at before every poll; a set one makes the poll a mere check.
    bool namedSet = false;
    bool namedBlind = false;
    for (size_t i = 0; i < items.size(); ++i) {
      int fd = items[i].event ? items[i].event->Fd() : items[i].fd;
      if (items[i].named) {
        fd = items[i].named->Fd();
        namedSet = namedSet || items[i].named->IsSet();
        namedBlind = namedBlind || fd < 0;
      }
      fds[i] = pollfd{fd, POLLIN, 0};
    }
    fds[items.size()] = pollfd{wake, POLLIN, 0};
    int wait = infinite ? -1 : Remaining(deadline);
    if (namedBlind && (wait < 0 || wait > kNamedEventPollMs)) wait = kNamedEventPollMs;
    if (namedSet) wait = 0;
    int n = PollWithClock(fds.data(), fds.size(), wait);
    if (n < 0) {
      if (errno == EINTR) continue;  // retried with the time left
      return kWaitFailed;
    }
    if (fds[items.size()].revents & POLLIN) DrainClockWakeFd();
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].named) {
        if (fds[i].revents & POLLIN) items[i].named->DrainChanges();
        if (items[i].named->IsSet()) return static_cast<int>(i);
        continue;
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (items[i].event) {
          if (items[i].event->TryTake()) return static_cast<int>(i);
          continue;  // another waiter took the auto-reset signal first
        }
        return static_cast<int>(i);
      }
      if (fds[i].revents & POLLNVAL) return kWaitFailed;
    }
    if (!infinite && Remaining(deadline) == 0) return kWaitTimeout;
  }
}

int WaitAny(const std::vector<Event*>& events, int timeoutMs) {
  std::vector<WaitItem> items;
  items.reserve(events.size());
  for (Event* e : events) items.push_back(WaitItem{e, -1});
  return WaitAny(items, timeoutMs);
}

int WaitAll(const std::vector<Event*>& events, int timeoutMs) {
  (void)ClockWakeFd();  // registered before the clock is read, as in WaitAny
  const bool infinite = timeoutMs < 0;
  const uint64_t deadline = infinite ? 0 : MonotonicMs() + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    bool all = true;
    for (Event* e : events) {
      pollfd p{e->Fd(), POLLIN, 0};
      if (poll(&p, 1, 0) != 1) {
        all = false;
        break;
      }
    }
    if (all) {
      // Take the auto-reset signals together; when another waiter took one
      // in between, give back those already taken and wait again.
      std::vector<Event*> taken;
      bool allTaken = true;
      for (Event* e : events) {
        if (e->IsManualReset()) continue;
        if (std::find(taken.begin(), taken.end(), e) != taken.end()) continue;  // listed twice
        if (!e->TryTake()) {
          allTaken = false;
          break;
        }
        taken.push_back(e);
      }
      if (allTaken) return 0;
      for (Event* e : taken) e->Set();
      continue;
    }
    if (!infinite && Remaining(deadline) == 0) return kWaitTimeout;
    // Wait for any change, then look again.
    std::vector<pollfd> fds;
    for (Event* e : events) {
      pollfd p{e->Fd(), POLLIN, 0};
      if (poll(&p, 1, 0) != 1) fds.push_back(pollfd{e->Fd(), POLLIN, 0});
    }
    fds.push_back(pollfd{ClockWakeFd(), POLLIN, 0});
    int n = PollWithClock(fds.data(), fds.size(), infinite ? -1 : Remaining(deadline));
    if (n < 0 && errno != EINTR) return kWaitFailed;
    if (fds.back().revents & POLLIN) DrainClockWakeFd();
  }
}

void SleepMs(int ms) { WaitAny(std::vector<WaitItem>{}, ms < 0 ? 0 : ms); }

}  // namespace qvn::platform
