#include "sim/line_rate.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace qvn::sim {
namespace {

constexpr long long kNsPerSecond = 1000000000LL;

long long NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * kNsPerSecond + t.tv_nsec;
}

void SleepUntilNs(long long when) {
  const timespec t{static_cast<time_t>(when / kNsPerSecond), static_cast<long>(when % kNsPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

bool WriteAll(int fd, const char* data, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = write(fd, data + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
  }
  return true;
}

// Nanoseconds after the start at which character k (from 1) is on the wire.
long long DueNs(size_t k, unsigned baud) {
  return static_cast<long long>(k) * kBitsPerCharacter * kNsPerSecond / baud;
}

}  // namespace

long long WireTimeUs(size_t count, unsigned baud) {
  return baud == 0 ? 0 : DueNs(count, baud) / 1000;
}

bool WriteToLine(int fd, const std::string& bytes, unsigned baud, long long startNs) {
  if (baud == 0) return WriteAll(fd, bytes.data(), bytes.size());
  // Absolute due times, so time lost to scheduling is made up by writing the
  // characters that are already due together, never by drifting later.
  const long long start = startNs != 0 ? startNs : NowNs();
  size_t sent = 0;
  while (sent < bytes.size()) {
    const long long elapsed = NowNs() - start;
    size_t due = sent;
    while (due < bytes.size() && DueNs(due + 1, baud) <= elapsed) ++due;
    if (due == sent) {
      SleepUntilNs(start + DueNs(sent + 1, baud));
      continue;
    }
    if (!WriteAll(fd, bytes.data() + sent, due - sent)) return false;
    sent = due;
  }
  return true;
}

void LineArrival::Note(size_t count) {
  const unsigned baud = m_baud;
  if (baud == 0 || count == 0) return;
  // Characters written while the line was still busy queue behind it. One
  // reader notes; the compare-exchange keeps a concurrent change whole.
  long long due = m_dueNs.load();
  while (!m_dueNs.compare_exchange_weak(due, std::max(due, NowNs()) + DueNs(count, baud))) {
  }
}

long long LineArrival::Wait() const {
  const long long due = m_dueNs.load();
  const long long now = NowNs();
  if (m_baud == 0 || due <= now) return now;
  SleepUntilNs(due);
  return due;
}

}  // namespace qvn::sim
