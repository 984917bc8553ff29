#pragma once
// The hardware addresses of the host's network interfaces (from getifaddrs),
// with a fake table for tests.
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

namespace testing {
// Replaces the table that ListHardwareInterfaces reports.
void SetHardwareInterfaces(const std::vector<HardwareInterface>& table);
// Makes ListHardwareInterfaces fail.
void FailHardwareInterfaces();
// Back to the real table.
void ClearHardwareInterfaces();
}  // namespace testing

}  // namespace qvn::platform
