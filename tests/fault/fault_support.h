#pragma once
// Shared pieces of the messaging fault tests: what a process holds (resident
// memory, open descriptors), the transport-layer junk every receiver must
// survive, and a request flood at a fixed rate.
#include <dirent.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/fault/zln_peer.h"
#include "sim/qvs.h"
#include "sim/proc.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

namespace qvn::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds hold freed memory back, so resident memory says little.
constexpr bool kFaultSanitized = true;
#else
constexpr bool kFaultSanitized = false;
#endif

inline long EnvSeconds(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

// VmRSS of a process ("self" or a pid), -1 when it cannot be read.
inline long ResidentKb(const std::string& pid = "self") {
  return static_cast<long>(qvn::sim::ProcStatusNumber("/proc/" + pid + "/status", "VmRSS"));
}

inline int OpenFds(const std::string& pid = "self") { return qvn::sim::ProcEntries("/proc/" + pid + "/fd"); }

// Datagrams that are no readable ZLN frame: random bytes, "ZLN" followed by
// garbage, the given well-formed frame with its length fields out of range,
// and datagrams of the largest size UDP carries.
inline std::vector<std::string> TransportJunk(const std::string& frame, uint32_t seed) {
  std::mt19937 random(seed);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
  };
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  std::vector<std::string> out;
  for (int i = 0; i < 200; ++i) out.push_back(bytes(1 + random() % 1500));
  for (int i = 0; i < 200; ++i) out.push_back("ZLN" + bytes(random() % 1500));
  for (const char* length : {"4294967295", "4294967296", "99999999999999999999999", "-1", "0",
                             "65537", "x"}) {
    std::string f = frame;
    const size_t at = f.find("Content-Length:");
    if (at == std::string::npos) continue;
    f.replace(at, f.find("\r\n", at) - at, std::string("Content-Length:") + length);
    out.push_back(f);
    out.push_back(replace(f, "TSeq:", "FNbr:1\r\nTLen:" + std::string(length) + "\r\nTSeq:"));
    out.push_back(replace(f, "TSeq:", std::string("FNbr:") + length + "\r\nTLen:100\r\nTSeq:"));
  }
  out.push_back("ZLN" + std::string(65504, 'A'));
  if (frame.size() < 65507) out.push_back(frame + std::string(65507 - frame.size(), ' '));
  out.push_back(bytes(65507));
  return out;
}

// Resident memory and descriptors of a process over the rounds of a soak:
// the round `warmRound` sets the level (the first ones warm up allocator and
// caches); later rounds may not rise above it.
class Flatness {
 public:
  // `cacheKb`: what a bounded cache may still add to the live heap after the
  // level is taken, its fill following the rate a loaded machine delivers.
  explicit Flatness(std::string pid = "self", int warmRound = 2, long cacheKb = 0)
      : m_pid(std::move(pid)), m_warmRound(warmRound), m_cacheKb(cacheKb) {}
  void Note(int round) {
    m_rounds = round + 1;
    m_rssLast = ResidentKb(m_pid);
    const int fds = OpenFds(m_pid);
    // The live heap of this process: all of it while it has one arena.
    const long heap = m_pid == "self" ? static_cast<long>(mallinfo2().uordblks / 1024) : -1;
    if (std::getenv("QVN_SOAK_TRACE"))
      std::printf("soak round %d: resident %ld kB, live heap %ld kB, descriptors %d\n", round,
                  m_rssLast, heap, fds);
    if (round == m_warmRound) {
      m_rssWarm = m_rssLast;
      m_fdsWarm = fds;
      m_heapWarm = heap;
    }
    m_fdsRecent[round % 3] = fds;
    if (round >= m_warmRound) {
      m_rssMax = std::max(m_rssMax, m_rssLast);
      m_fdsMax = std::max(m_fdsMax, fds);
      m_heapMax = std::max(m_heapMax, heap);
    }
  }
  // Checks the figures against a bound for resident memory and prints them
  // for the record.
  void Check(const char* what, long seconds, long rssBoundKb) const {
    ASSERT_GE(m_rounds, m_warmRound + 2) << "the soak is too short to judge";
    std::printf("[figures] %s soak %ld s, %d rounds: resident %ld kB after warm-up, at most %ld "
                "kB, %ld kB at the end; descriptors %d, at most %d",
                what, seconds, m_rounds, m_rssWarm, m_rssMax, m_rssLast, m_fdsWarm, m_fdsMax);
    if (m_heapWarm >= 0) std::printf("; live heap %ld kB, at most %ld kB", m_heapWarm, m_heapMax);
    std::printf("\n");
    // A program opens a file now and then (a log, a status file), so one
    // sample may catch a descriptor in use; a leak stays in all of the last three.
    EXPECT_LE(*std::min_element(m_fdsRecent, m_fdsRecent + 3), m_fdsWarm) << "descriptors leak";
    if (kFaultSanitized) return;
    EXPECT_LT(m_rssMax - m_rssWarm, rssBoundKb) << "resident memory grows (kB)";
    const char* arenas = std::getenv("MALLOC_ARENA_MAX");
    if (m_heapWarm >= 0 && arenas && std::string(arenas) == "1") {
      EXPECT_LT(m_heapMax - m_heapWarm, 2 * 1024 + m_cacheKb) << "the live heap grows (kB)";
    }
  }

 private:
  std::string m_pid;
  int m_warmRound;
  long m_cacheKb;
  int m_rounds = 0;
  long m_rssWarm = -1, m_rssMax = 0, m_rssLast = 0;
  long m_heapWarm = -1, m_heapMax = -1;
  int m_fdsWarm = -1, m_fdsMax = 0;
  int m_fdsRecent[3] = {0, 0, 0};
};

struct FloodResult {
  uint64_t sent = 0;
  double seconds = 0;
};

// Sends the documents in turn, each as a new ZLN request, at `rate` per
// second for `seconds`; `tick` runs between the millisecond batches.
inline FloodResult SendFlood(const ZlnPeer& peer, const std::vector<std::string>& docs,
                             const std::string& type, uint16_t port, int rate, double seconds,
                             const std::function<void()>& tick = {}) {
  using Clock = std::chrono::steady_clock;
  FloodResult out;
  const auto start = Clock::now();
  const auto total = static_cast<uint64_t>(rate * seconds);
  while (out.sent < total) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto due = std::min<uint64_t>(total, static_cast<uint64_t>(elapsed * rate) + 1);
    for (; out.sent < due; ++out.sent) peer.SendRequest(docs[out.sent % docs.size()], type, port);
    if (tick) tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

// ---- rounds of faults against a program as a process ----

// Asks until the probe (a request the program answers with Completion) is
// answered so (a request refused with 301 while the program drains a backlog
// is never answered); the time it took, at most about `bound`.
inline std::chrono::milliseconds TimeToService(qvn::sim::QvsSim& qvs,
                                               const qvn::sim::QvsRequest& probe,
                                               std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  while (Clock::now() - start < bound) {
    bool served = false;
    for (const qvn::sim::QvsRecord& a : qvs.SendAndWait(probe, std::chrono::milliseconds(2000)))
      served = served || (a.type == "Completion" && a.code == 200);
    if (served) break;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Request bodies that are no message document: half of one, and a root
// element without its end tag.
inline std::vector<std::string> NotDocuments(const std::string& document) {
  return {document.substr(0, document.size() / 2), "<zyntra version=\"1.0\"/>"};
}

struct RoundFigures {
  std::map<int, uint64_t> acks;
  FloodResult flood;
  std::chrono::milliseconds recovery{0};
  std::chrono::milliseconds silentRecovery{0};
};

// One round against the program at 127.0.0.1:port: transport junk and
// documents that do not read, a flood of probes at 10,000/s, and the service
// silent for a moment; the program must serve the probe after each.
inline void FaultRound(const ZlnPeer& peer, qvn::sim::QvsSim& qvs,
                       const qvn::sim::QvsRequest& probe, uint16_t port, double floodSeconds,
                       uint32_t seed, std::chrono::milliseconds bound, RoundFigures* out) {
  std::string type;
  std::vector<std::string> docs;
  for (int i = 0; i < 200; ++i) {
    std::string body;
    ASSERT_FALSE(qvn::sim::QvsRequestDocument(probe, qvs.Address(), &body, &type).empty());
    docs.push_back(body);
  }
  for (const std::string& junk : TransportJunk(ZlnPeer::Frame(docs[0], type), seed))
    peer.SendRaw(junk, port);
  // Bodies that are no message document: refused with 403, never taken.
  for (const std::string& doc : NotDocuments(docs[0])) peer.SendRequest(doc, type, port);
  ASSERT_LT(TimeToService(qvs, probe, bound), bound) << "after the junk";
  out->flood = SendFlood(peer, docs, type, port, 10000, floodSeconds);
  out->recovery = TimeToService(qvs, probe, bound);
  ASSERT_LT(out->recovery, bound) << "after the flood";
  out->acks = peer.Acks();
  qvs.SetDeaf(true);
  qvs.Send(probe);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  qvs.SetDeaf(false);
  out->silentRecovery = TimeToService(qvs, probe, bound);
  ASSERT_LT(out->silentRecovery, bound) << "after the silent service";
}

// The open descriptors of a process and what each refers to.
inline std::map<int, std::string> FdTargets(const std::string& pid) {
  std::map<int, std::string> targets;
  const std::string folder = "/proc/" + pid + "/fd";
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[512] = {};
      const ssize_t n = readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
      targets[std::atoi(e->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    closedir(d);
  }
  return targets;
}

// Whether the process's main thread is blocked in poll(), where a program's
// settings watch waits for the rest of its life; false while it runs or when
// its state cannot be read.
inline bool MainThreadWaits(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/task/" + pid + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && (number == SYS_poll || number == SYS_ppoll);
}

// What a process holds, taken before a round to judge it after.
struct Holdings {
  long rssKb = 0;
  int fds = 0;
  std::map<int, std::string> fdTargets;  // at the look with the fewest
};
// Taken once the program's start-up is through: its main thread waits in the
// settings watch. That first wait is where the main thread gets the
// descriptor that wakes it when the clock is adjusted, which every waiting
// thread holds for its life; a slow start-up (a sanitizer on a busy machine)
// reaches it only after the program has logged in and answered.
// The descriptor count is the least of a few looks 10 ms apart: a program
// opens a socket for a moment to find its route to a peer, and the log
// opens its file for each line, so one look may catch one of those.
inline Holdings HoldingsOf(const std::string& pid) {
  EXPECT_TRUE(WaitUntil([&] { return MainThreadWaits(pid); })) << "the main thread never waits";
  Holdings holdings;
  holdings.fdTargets = FdTargets(pid);
  for (int i = 0; i < 9; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::map<int, std::string> look = FdTargets(pid);
    if (look.size() < holdings.fdTargets.size()) holdings.fdTargets = std::move(look);
  }
  holdings.fds = static_cast<int>(holdings.fdTargets.size());
  holdings.rssKb = ResidentKb(pid);
  return holdings;
}

// The descriptors that differ between two looks, for a failure message.
inline std::string FdDifference(const Holdings& before, const Holdings& after) {
  std::string text;
  for (const auto& [fd, target] : after.fdTargets) {
    const auto was = before.fdTargets.find(fd);
    if (was == before.fdTargets.end() || was->second != target)
      text += " +" + std::to_string(fd) + " " + target;
  }
  for (const auto& [fd, target] : before.fdTargets)
    if (!after.fdTargets.count(fd)) text += " -" + std::to_string(fd) + " " + target;
  return text;
}

// After a junk-and-flood round: every acknowledgement was 200 or 301, but for
// the 403 of the bodies that are no document, and some were 200; the process
// holds the descriptors it held before and (outside sanitizer builds) has not
// grown by 32 MiB; prints the round's figures.
inline void ExpectFloodSurvived(const char* program, const std::string& pid,
                                const Holdings& before, const RoundFigures& round) {
  for (const auto& a : round.acks)
    EXPECT_TRUE(a.first == 200 || a.first == 301 || a.first == 403) << a.first;
  const auto count = [&](int code) {
    const auto it = round.acks.find(code);
    return it == round.acks.end() ? uint64_t{0} : it->second;
  };
  EXPECT_LE(count(403), NotDocuments("").size());
  EXPECT_GT(count(200), 0u);
  const Holdings after = HoldingsOf(pid);
  EXPECT_EQ(after.fds, before.fds) << "descriptors:" << FdDifference(before, after);
  if (!kFaultSanitized) {
    EXPECT_LT(after.rssKb - before.rssKb, 32 * 1024) << "resident memory grew (kB)";
  }
  std::printf("[figures] %s: flood of %llu requests in %.1f s; acknowledged 200: %llu, 301: "
              "%llu; served %lld ms after the flood, %lld ms after the service came back; "
              "resident %ld -> %ld kB, descriptors %d -> %d\n",
              program, static_cast<unsigned long long>(round.flood.sent), round.flood.seconds,
              static_cast<unsigned long long>(count(200)),
              static_cast<unsigned long long>(count(301)),
              static_cast<long long>(round.recovery.count()),
              static_cast<long long>(round.silentRecovery.count()), before.rssKb, after.rssKb,
              before.fds, after.fds);
}

}  // namespace qvn::test
