/*
 * Relays bytes between the device pseudo-terminal and the one the program opens, cutting each
 * direction's stream into units that end at any character of `m_ends` and damaging, dropping,
 * padding or delaying each unit by that direction's chances. One relay thread polls a stop pipe
 * and both sides, hands what it reads to Take, which gathers a unit up to its end character and
 * passes it to Carry, and asks Deliver both to write due units and how long poll may sleep. Carry
 * draws only from the seeded generator, reports every unit to the observer and queues it with a
 * due time. Only the fault settings are shared with other threads, under `m_lock`; Unplug and
 * Replug stop the thread before touching the queues and restart it if it was running.
 */
#include "sim/faulty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/clock.h"
#include "sim/line_rate.h"

namespace qvn::sim {
namespace {

// A unit whose end has not come by then is carried as it is.
constexpr uint64_t kFlushMs = 50;
// Longest poll sleep, so that with nothing pending the relay still looks at its queues every 200
// ms.
constexpr int kIdleMs = 200;

// The leading space joins items: Chance("noise", 0.05) gives " noise 0.05".
std::string Chance(const char* name, double p) {
  char text[64];
  std::snprintf(text, sizeof text, " %s %g", name, p);
  return text;
}

}  // namespace

// Only chances above zero are listed and substr(1) drops the first space, so garbleChar 0.01 with
// a 5-20 ms delay reads "garble-char 0.01 delay 5-20ms"; all zero reads "clean".
std::string LineFaults::Text() const {
  std::string text;
  if (garbleChar > 0) text += Chance("garble-char", garbleChar);
  if (garbleUnit > 0) text += Chance("garble-unit", garbleUnit);
  if (dropUnit > 0) text += Chance("drop-unit", dropUnit);
  if (noise > 0) text += Chance("noise", noise);
  if (delayMaxMs > 0)
    text += " delay " + std::to_string(delayMinMs) + "-" + std::to_string(delayMaxMs) + "ms";
  return text.empty() ? "clean" : text.substr(1);
}

FaultyLine::FaultyLine(std::string ends, uint64_t seed, Observer observer)
    : m_ends(std::move(ends)),
      m_observer(std::move(observer)),
      m_program(std::make_unique<Pty>()),
      m_random(seed) {}

FaultyLine::~FaultyLine() { Stop(); }

bool FaultyLine::Start() {
  // Refuses a second start and a device pty that failed to open; the stop pipe is made anew each
  // time because Stop closes it.
  if (m_thread.joinable() || !m_device.Ok()) return false;
  if (pipe2(m_stopPipe, O_CLOEXEC) != 0) return false;
  m_thread = std::thread([this] { Relay(); });
  return true;
}

void FaultyLine::Stop() {
  // The byte wakes Relay's poll, which returns on the pipe; the pipe is closed only after the join
  // so the thread never polls a closed descriptor.
  if (!m_thread.joinable()) return;
  const char byte = 0;
  if (write(m_stopPipe[1], &byte, 1) != 1) {
  }
  m_thread.join();
  close(m_stopPipe[0]);
  close(m_stopPipe[1]);
  m_stopPipe[0] = m_stopPipe[1] = -1;
}

void FaultyLine::SetFaults(LineDirection direction, const LineFaults& faults) {
  std::lock_guard<std::mutex> lock(m_lock);
  (direction == LineDirection::kToDevice ? m_toDevice : m_toProgram).faults = faults;
}

LineFaults FaultyLine::Faults(LineDirection direction) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return (direction == LineDirection::kToDevice ? m_toDevice : m_toProgram).faults;
}

void FaultyLine::Unplug() {
  const bool running = m_thread.joinable();
  Stop();
  m_program->CloseMaster();
  m_plugged = false;
  // What was on its way to the program is lost with the plug.
  m_toProgram.out.clear();
  m_toProgram.pending.clear();
  m_toDevice.pending.clear();
  if (running) Start();
}

bool FaultyLine::Replug(int n) {
  const bool running = m_thread.joinable();
  Stop();
  m_program = std::make_unique<Pty>();
  // A failed replug leaves the line unplugged: TargetFd then gives -1 and units for the program
  // are discarded when due.
  m_plugged = m_program->Ok() && m_program->LinkAsComPort(n);
  if (running) Start();
  return m_plugged;
}

int FaultyLine::TargetFd(LineDirection direction) const {
  if (direction == LineDirection::kToDevice) return m_device.SlaveFd();
  return m_plugged ? m_program->MasterFd() : -1;
}

void FaultyLine::Relay() {
  char buffer[4096];
  for (;;) {
    const uint64_t now = platform::MonotonicMs();
    // Runs before poll so due units go out first, and its result is the sleep until the next due
    // or flush time.
    const int wait = Deliver(now, kIdleMs);
    const int programFd = m_plugged ? m_program->MasterFd() : -1;
    pollfd fds[3] = {{m_stopPipe[0], POLLIN, 0},
                     {m_device.SlaveFd(), POLLIN, 0},
                     {programFd, POLLIN, 0}};
    // Without a program side only the stop pipe and the device are polled; any error but EINTR
    // ends the thread.
    if (poll(fds, programFd >= 0 ? 3 : 2, wait) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    bool programClosed = false;
    for (int i = 1; i <= 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        Take(i == 1 ? LineDirection::kToProgram : LineDirection::kToDevice, buffer,
             static_cast<size_t>(n), platform::MonotonicMs());
      } else if (i == 2 && (fds[i].revents & (POLLHUP | POLLERR))) {
        programClosed = true;
      }
    }
    // The program has its port closed for now: wait for it instead of
    // spinning on the hang-up.
    if (programClosed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void FaultyLine::Take(LineDirection direction, const char* data, size_t count, uint64_t now) {
  Direction& d = direction == LineDirection::kToDevice ? m_toDevice : m_toProgram;
  for (size_t i = 0; i < count; ++i) {
    // Marks the unit's first byte, from which Deliver counts the 50 ms flush.
    if (d.pending.empty()) d.pendingSinceMs = now;
    d.pending += data[i];
    if (m_ends.find(data[i]) != std::string::npos) {
      std::string unit;
      unit.swap(d.pending);
      Carry(direction, std::move(unit), now);
    }
  }
}

void FaultyLine::Carry(LineDirection direction, std::string unit, uint64_t now) {
  Direction& d = direction == LineDirection::kToDevice ? m_toDevice : m_toProgram;
  LineFaults faults;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Copied under the lock so SetFaults may change the chances from another thread; everything
    // else here belongs to the relay thread.
    faults = d.faults;
  }
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  // A printable character other than `was` and the line's end bytes.
  auto other = [&](char was) {
    std::uniform_int_distribution<int> pick(0x21, 0x7E);
    for (;;) {
      const char c = static_cast<char>(pick(m_random));
      if (c != was && m_ends.find(c) == std::string::npos) return c;
    }
  };
  CarriedUnit carried;
  carried.ms = now;
  carried.direction = direction;
  carried.sent = unit;
  std::string out = unit;
  // A dropped unit is still reported, with an empty delivered text.
  if (faults.dropUnit > 0 && chance(m_random) < faults.dropUnit) {
    carried.dropped = true;
    out.clear();
  } else {
    const bool ended = !out.empty() && m_ends.find(out.back()) != std::string::npos;
    const size_t body = ended ? out.size() - 1 : out.size();
    // The body leaves out the end character: for "AB\r" with end "\r" the body is 2 and the
    // garbled position is 0 or 1.
    if (faults.garbleUnit > 0 && body > 0 && chance(m_random) < faults.garbleUnit) {
      const size_t at = std::uniform_int_distribution<size_t>(0, body - 1)(m_random);
      out[at] = other(out[at]);
    }
    if (faults.garbleChar > 0) {
      for (char& c : out)
        if (chance(m_random) < faults.garbleChar) c = other(c);
    }
    if (faults.noise > 0 && chance(m_random) < faults.noise) {
      // One to eight printable, non-end characters are put in front of the unit.
      std::string noise(std::uniform_int_distribution<size_t>(1, 8)(m_random), ' ');
      for (char& c : noise) c = other(' ');
      out.insert(0, noise);
    }
  }
  carried.delivered = out;
  if (m_observer) m_observer(carried);
  if (out.empty()) return;
  uint64_t due = now;
  if (faults.delayMaxMs > 0) {
    // Drawn evenly from the minimum (at least 0) to the larger of both bounds, so min 5 and max 20
    // gives 5 to 20 ms.
    due += static_cast<uint64_t>(std::uniform_int_distribution<int>(
        std::max(0, faults.delayMinMs), std::max(faults.delayMinMs, faults.delayMaxMs))(m_random));
  }
  // Keeps order: a unit due at 30 behind one due at 40 also goes at 40.
  if (!d.out.empty()) due = std::max(due, d.out.back().dueMs);
  d.out.push_back({due, std::move(out)});
}

int FaultyLine::Deliver(uint64_t now, int idleMs) {
  uint64_t next = now + static_cast<uint64_t>(idleMs);
  for (LineDirection direction : {LineDirection::kToDevice, LineDirection::kToProgram}) {
    Direction& d = direction == LineDirection::kToDevice ? m_toDevice : m_toProgram;
    if (!d.pending.empty()) {
      // A unit whose end character has not come after 50 ms is carried as it is; otherwise its
      // flush time bounds the sleep.
      if (now >= d.pendingSinceMs + kFlushMs) {
        std::string unit;
        unit.swap(d.pending);
        Carry(direction, std::move(unit), now);
      } else {
        next = std::min(next, d.pendingSinceMs + kFlushMs);
      }
    }
    while (!d.out.empty() && d.out.front().dueMs <= now) {
      const int fd = TargetFd(direction);
      // A side that takes nothing for seconds loses what was for it, as a
      // line does whose receiver is gone.
      if (fd >= 0) WriteToLine(fd, d.out.front().bytes, 0);
      d.out.pop_front();
    }
    if (!d.out.empty()) next = std::min(next, d.out.front().dueMs);
  }
  // Milliseconds until the earliest due unit or flush, at most idleMs, and 0 when something is
  // already due.
  return static_cast<int>(next > now ? next - now : 0);
}

}  // namespace qvn::sim
