#pragma once
// A serial line with faults between a program and a simulated device. The
// program opens the slave of one pseudo-terminal pair (its COM port), the
// device simulator speaks on the master of a second pair, and a relay thread
// carries the bytes between the two a unit at a time (a line of the handset,
// a TRV frame: the bytes up to one of the line's end bytes), drawing the
// faults of each direction from a seed: characters garbled, a unit garbled in
// one character, a unit lost whole, noise in front of a unit, units held back.
// Every unit carried is told to an observer as it was sent and as it was
// delivered, so that a soak can tell what each side really heard.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "sim/pty.h"

namespace qvn::sim {

enum class LineDirection { kToDevice, kToProgram };

// What the line does to the units of one direction; chances from 0 to 1.
struct LineFaults {
  double garbleChar = 0;  // each character, its end byte too, is replaced with this chance
  double garbleUnit = 0;  // a unit has one character before its end replaced
  double dropUnit = 0;    // a unit is lost whole
  double noise = 0;       // one to eight bytes of noise go before a unit
  int delayMinMs = 0;     // each unit is held back between these two,
  int delayMaxMs = 0;     // in the order the units came
  bool Any() const {
    return garbleChar > 0 || garbleUnit > 0 || dropUnit > 0 || noise > 0 || delayMaxMs > 0;
  }
  // "clean", or the faults in force, e.g. "garble-unit 0.03 delay 150-500ms".
  std::string Text() const;
};

// One unit the line carried.
struct CarriedUnit {
  uint64_t ms = 0;  // monotonic, when it was taken off the sending side
  LineDirection direction = LineDirection::kToDevice;
  std::string sent;       // as the sending side wrote it
  std::string delivered;  // as the other side got it; "" when lost
  bool dropped = false;
};

class FaultyLine {
 public:
  using Observer = std::function<void(const CarriedUnit&)>;

  // `ends`: the bytes that end a unit ("\r" for the handset's lines; ETX,
  // ACK and NAK for TRV). A unit whose end does not come within 50 ms is
  // carried as it is. The observer runs on the relay thread.
  FaultyLine(std::string ends, uint64_t seed, Observer observer = nullptr);
  ~FaultyLine();
  FaultyLine(const FaultyLine&) = delete;
  FaultyLine& operator=(const FaultyLine&) = delete;

  bool Ok() const { return m_program && m_program->Ok() && m_device.Ok(); }
  // Points $QVN_ROOT/dev/COM<n> at the program's side.
  bool LinkAsComPort(int n) const { return m_program && m_program->LinkAsComPort(n); }
  // The device simulator's side: it talks on this pair's master.
  Pty& DeviceSide() { return m_device; }

  bool Start();
  void Stop();

  // Applies to units taken off the line from now on.
  void SetFaults(LineDirection direction, const LineFaults& faults);
  LineFaults Faults(LineDirection direction) const;

  // The device is unplugged: the program's side sees a hang-up, and nothing
  // is carried until it is plugged in again.
  void Unplug();
  // Plugged in again as a fresh pair linked as COM<n> (a program reopening
  // its port finds it there).
  bool Replug(int n);
  bool Plugged() const { return m_plugged; }

 private:
  struct Direction {
    LineFaults faults;        // under m_lock
    std::string pending;      // relay only: bytes of the unit not yet ended
    uint64_t pendingSinceMs = 0;
    struct Due {
      uint64_t dueMs;
      std::string bytes;
    };
    std::deque<Due> out;      // relay only: units to deliver, in order
  };

  void Relay();
  void Take(LineDirection direction, const char* data, size_t count, uint64_t now);
  void Carry(LineDirection direction, std::string unit, uint64_t now);
  // Writes what is due; returns the milliseconds to the next unit due or
  // pending flush (at most `idleMs`).
  int Deliver(uint64_t now, int idleMs);
  int TargetFd(LineDirection direction) const;

  const std::string m_ends;
  Observer m_observer;
  std::unique_ptr<Pty> m_program;
  Pty m_device;
  bool m_plugged = true;

  mutable std::mutex m_lock;
  std::mt19937_64 m_random;  // relay only, but for SetFaults' nothing
  Direction m_toDevice;
  Direction m_toProgram;

  std::thread m_thread;
  int m_stopPipe[2] = {-1, -1};
};

}  // namespace qvn::sim
