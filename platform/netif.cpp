#include "platform/netif.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <mutex>

namespace qvn::platform {
namespace {

std::mutex g_fakeMutex;
enum class Fake { None, Table, Failure } g_fake = Fake::None;
std::vector<HardwareInterface> g_fakeTable;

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
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    HardwareInterface hw;
    hw.index = ll->sll_ifindex;
    hw.type = TypeOf(ll->sll_hatype);
    hw.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0 || ll->sll_hatype == ARPHRD_LOOPBACK;
    size_t n = ll->sll_halen <= sizeof ll->sll_addr ? ll->sll_halen : sizeof ll->sll_addr;
    hw.address.assign(ll->sll_addr, ll->sll_addr + n);
    out->push_back(std::move(hw));
  }
  freeifaddrs(list);
  return true;
}

namespace testing {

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
