#pragma once
// Two network namespaces joined by a veth pair, for tests that need a sender
// on another host: "near" (10.218.0.1) holds the program's socket, "far"
// (10.218.0.2) the foreign sender. Nothing of the machine's own network is
// touched. Ready() is false where the machine does not allow namespaces; the
// test then skips.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qvn::test {

class Namespaces {
 public:
  // `tag` keeps the names of different test programs apart.
  explicit Namespaces(const std::string& tag = "qvn") {
    const std::string id = std::to_string(::getpid());
    m_near = tag + "-near-" + id;
    m_far = tag + "-far-" + id;
    if (std::system("command -v ip >/dev/null 2>&1") != 0) return;
    if (!Run("ip netns add " + m_near)) return;
    m_madeNear = true;
    if (!Run("ip netns add " + m_far)) return;
    m_madeFar = true;
    m_ready = Run("ip -n " + m_near + " link add va type veth peer name vb netns " + m_far) &&
              Run("ip -n " + m_near + " addr add 10.218.0.1/24 dev va") &&
              Run("ip -n " + m_far + " addr add 10.218.0.2/24 dev vb") &&
              Run("ip -n " + m_near + " link set lo up") &&
              Run("ip -n " + m_near + " link set va up") &&
              Run("ip -n " + m_far + " link set lo up") &&
              Run("ip -n " + m_far + " link set vb up");
  }
  ~Namespaces() {
    if (m_madeFar) Run("ip netns del " + m_far);
    if (m_madeNear) Run("ip netns del " + m_near);
  }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  bool Ready() const { return m_ready; }
  // Moves the calling thread (and the threads it starts) into a namespace.
  static bool Enter(const std::string& name) {
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }
  const std::string& Near() const { return m_near; }
  const std::string& Far() const { return m_far; }
  static constexpr const char* kNearIp = "10.218.0.1";
  static constexpr const char* kFarIp = "10.218.0.2";

 private:
  static bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string m_near, m_far;
  bool m_madeNear = false, m_madeFar = false, m_ready = false;
};

}  // namespace qvn::test
