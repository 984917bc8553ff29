/*
 * Lists the host's network interfaces and IPv4 addresses from getifaddrs, and decides whether an
 * IPv4 address belongs to this host. Each query first checks a test override under its own mutex:
 * the hardware table can be replaced or made to fail, and the IPv4 table can be replaced, which
 * IsLocalIpv4 honours too. IsLocalIpv4 keeps a cache of the real addresses and reads them again
 * when the cache is invalid or at least a second old. ListIpv4Addresses reads the real table fresh
 * each time without touching that cache.
 */
#include "platform/netif.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/clock.h"

namespace qvn::platform {
namespace {

// Guards g_fake and g_fakeTable only; the IPv4 fake and cache have their own mutex, so the two
// kinds of query never wait on each other.
std::mutex g_fakeMutex;
enum class Fake { None, Table, Failure } g_fake = Fake::None;
std::vector<HardwareInterface> g_fakeTable;

// The own IPv4 addresses: an optional fake table, and the cache of the real one.
constexpr uint64_t kOwnAddressesMaxAgeMs = 1000;
std::mutex g_ipv4Mutex;
std::optional<std::vector<uint32_t>> g_fakeIpv4;
std::vector<uint32_t> g_ipv4Cache;
// False before the first successful read, after a failed read, and after ClearIpv4Addresses, each
// of which forces a fresh read on the next IsLocalIpv4.
bool g_ipv4CacheValid = false;
uint64_t g_ipv4CacheTime = 0;

bool ReadIpv4Addresses(std::vector<uint32_t>* out) {
  out->clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    out->push_back(ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
  }
  freeifaddrs(list);
  return true;
}

LinkType TypeOf(unsigned short hatype) {
  switch (hatype) {
    case ARPHRD_ETHER:
      return LinkType::Ethernet;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
      return LinkType::Wireless;
    default:
      return LinkType::Other;
  }
}

}  // namespace

bool ListHardwareInterfaces(std::vector<HardwareInterface>* out) {
  out->clear();
  {
    std::lock_guard<std::mutex> lock(g_fakeMutex);
    if (g_fake == Fake::Failure) return false;
    if (g_fake == Fake::Table) {
      *out = g_fakeTable;
      return true;
    }
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Only AF_PACKET entries carry a sockaddr_ll; the same interface's IPv4 and IPv6 entries are
    // skipped here.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    HardwareInterface hw;
    hw.index = ll->sll_ifindex;
    hw.type = TypeOf(ll->sll_hatype);
    hw.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0 || ll->sll_hatype == ARPHRD_LOOPBACK;
    // Clamps a reported length larger than the sll_addr array to its size, so the copy stays
    // inside it; an Ethernet interface gives 6 bytes.
    size_t n = ll->sll_halen <= sizeof ll->sll_addr ? ll->sll_halen : sizeof ll->sll_addr;
    hw.address.assign(ll->sll_addr, ll->sll_addr + n);
    out->push_back(std::move(hw));
  }
  freeifaddrs(list);
  return true;
}

bool ListIpv4Addresses(std::vector<uint32_t>* out) {
  {
    std::lock_guard<std::mutex> lock(g_ipv4Mutex);
    if (g_fakeIpv4) {
      *out = *g_fakeIpv4;
      return true;
    }
  }
  return ReadIpv4Addresses(out);
}

bool IsLocalIpv4(uint32_t ip) {
  // The loopback range needs no table: 0x7F000001 >> 24 is 127.
  if ((ip >> 24) == 127) return true;
  std::lock_guard<std::mutex> lock(g_ipv4Mutex);
  const std::vector<uint32_t>* table = &g_ipv4Cache;
  if (g_fakeIpv4) {
    table = &*g_fakeIpv4;
  } else {
    const uint64_t now = MonotonicMs();
    // With the one-second limit, a table read at 5000 ms serves a question at 5999 ms, and one at
    // 6000 ms reads it again.
    if (!g_ipv4CacheValid || now - g_ipv4CacheTime >= kOwnAddressesMaxAgeMs) {
      // A table that cannot be read leaves only loopback as local, and it is
      // tried again on the next question.
      g_ipv4CacheValid = ReadIpv4Addresses(&g_ipv4Cache);
      g_ipv4CacheTime = now;
    }
  }
  return ip != 0 && std::find(table->begin(), table->end(), ip) != table->end();
}

namespace testing {

void SetIpv4Addresses(const std::vector<uint32_t>& table) {
  std::lock_guard<std::mutex> lock(g_ipv4Mutex);
  g_fakeIpv4 = table;
}

void ClearIpv4Addresses() {
  std::lock_guard<std::mutex> lock(g_ipv4Mutex);
  g_fakeIpv4.reset();
  g_ipv4CacheValid = false;
}

void SetHardwareInterfaces(const std::vector<HardwareInterface>& table) {
  std::lock_guard<std::mutex> lock(g_fakeMutex);
  g_fake = Fake::Table;
  g_fakeTable = table;
}

void FailHardwareInterfaces() {
  std::lock_guard<std::mutex> lock(g_fakeMutex);
  g_fake = Fake::Failure;
}

void ClearHardwareInterfaces() {
  std::lock_guard<std::mutex> lock(g_fakeMutex);
  g_fake = Fake::None;
  g_fakeTable.clear();
}

}  // namespace testing
}  // namespace qvn::platform
