#pragma once
// A pseudo-terminal pair for serial-port tests. The slave is put in raw mode
// and kept open here for the pair's whole life, so its settings survive the
// program under test closing and reopening it; the test plays the device on
// the master. LinkAsComPort makes the slave the program's "COM<n>".
#include <termios.h>

#include <atomic>
#include <string>

namespace qvn::sim {

class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool Ok() const { return m_master >= 0 && m_slave >= 0; }
  const std::string& SlavePath() const { return m_slavePath; }
  int MasterFd() const { return m_master; }
  // The slave end this object keeps open (non-blocking): a relay between two
  // pairs reads and writes the device's side of one on it.
  int SlaveFd() const { return m_slave; }

  // Points $QVN_ROOT/dev/COM<n> at the slave, replacing an existing link in
  // one step (so a program reopening the port never finds it missing).
  bool LinkAsComPort(int n) const;
  // The slave's current line settings.
  bool SlaveSettings(termios* t) const;

  // Writes all bytes on the master (the device sends them), paced at the
  // line rate when one is set, from `startNs` (monotonic; 0: now).
  bool Send(const std::string& bytes, long long startNs = 0);
  // Paces Send at `baud` (8E1, 11 bits a character); 0, the default: unpaced.
  void SetLineRate(unsigned baud) { m_baud = baud; }
  unsigned LineRate() const { return m_baud; }
  // Reads from the master until `count` bytes have come or `timeoutMs` of real
  // time has passed; returns what came.
  std::string Receive(size_t count, int timeoutMs);
  // Whatever the master has now, without waiting.
  std::string ReceiveAvailable();
  // The device goes away: the slave side sees a hang-up.
  void CloseMaster();

 private:
  int m_master = -1;
  int m_slave = -1;
  std::string m_slavePath;
  std::atomic<unsigned> m_baud{0};
};

// $QVN_ROOT/dev/COM<n>.
std::string ComPortLinkPath(int n);

// The link $QVN_ROOT/dev/COM<n> as the simulators' front ends make it for the
// time they run. QVN_ROOT defaults to the installed system's folder, whose
// links lead to the real devices, so a name that is taken is left alone
// unless replacing it was asked for. The link is the simulator's while it
// points at the simulator's own pseudo-terminal: when the object goes (the
// front ends end on SIGINT, SIGTERM and SIGHUP through their normal return)
// a replaced link is pointed back at its old target and one that was not
// there is removed; a link someone has pointed elsewhere meanwhile stays.
class ComPortLink {
 public:
  ComPortLink() = default;
  ~ComPortLink() { Remove(); }
  ComPortLink(const ComPortLink&) = delete;
  ComPortLink& operator=(const ComPortLink&) = delete;

  // Points COM<n> at `target`. False with a one-line reason in *error when
  // the folder cannot be made, or when the name exists and `replace` is
  // false (the reason then says what is there and names --replace), or when
  // `replace` is true and the name is something other than a link, which
  // could not be put back.
  bool Make(int n, const std::string& target, bool replace, std::string* error);
  // While the link still points at the target: points it back at the target
  // of the link it replaced, or removes it when it replaced none, in one
  // step either way, so a program reopening the port finds the old device.
  // Idempotent.
  void Remove();

 private:
  std::string m_path;
  std::string m_target;
  std::string m_replaced;  // the replaced link's target; empty: none
};

}  // namespace qvn::sim
