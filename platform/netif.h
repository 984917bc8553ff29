#pragma once
// The hardware and IPv4 addresses of the host's network interfaces (from
// getifaddrs), with fake tables for tests.
#include <cstdint>
#include <vector>

namespace qvn::platform {

enum class LinkType { Ethernet, Wireless, Other };

struct HardwareInterface {
  int index = 0;                 // the kernel's interface index
  LinkType type = LinkType::Other;
  bool loopback = false;
  std::vector<uint8_t> address;  // the link-layer address
};

// Every interface that has a link-layer address. False when the table cannot
// be read.
bool ListHardwareInterfaces(std::vector<HardwareInterface>* out);

// Every IPv4 address of the host's interfaces, loopback ones included. False
// when the table cannot be read.
bool ListIpv4Addresses(std::vector<uint32_t>* out);

// True for the loopback range 127.0.0.0/8 and for an address of one of this
// host's interfaces. The interface table is read again once it is a second
// old, so an address the host gains or loses counts from then on.
bool IsLocalIpv4(uint32_t ip);

namespace testing {
// Replaces the table that ListIpv4Addresses reports (and IsLocalIpv4 uses).
void SetIpv4Addresses(const std::vector<uint32_t>& table);
// Back to the real table.
void ClearIpv4Addresses();
// Replaces the table that ListHardwareInterfaces reports.
void SetHardwareInterfaces(const std::vector<HardwareInterface>& table);
// Makes ListHardwareInterfaces fail.
void FailHardwareInterfaces();
// Back to the real table.
void ClearHardwareInterfaces();
}  // namespace testing

}  // namespace qvn::platform
