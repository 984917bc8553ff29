#pragma once
// The parameter memory of a handset holding every default of the sample
// definition tests/data/handset_1_4.def: Volume 5 at 0, RingDelay 300 at 2,
// Mode 1 at 4, Counter 0 at 5, Name "Handset" at 0x10 (16 bytes), Key
// 00000000 at 0x40, Tail AB CD at 0x3FE.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qvn::test {

constexpr size_t kHandsetImageSize = 1024;

inline std::vector<uint8_t> HandsetSampleDefaultImage() {
  std::vector<uint8_t> image(kHandsetImageSize, 0);
  image[0] = 5;
  image[2] = 0x2C;
  image[3] = 0x01;
  image[4] = 1;
  const std::string name = "Handset";
  std::copy(name.begin(), name.end(), image.begin() + 0x10);
  image[0x3FE] = 0xAB;
  image[0x3FF] = 0xCD;
  return image;
}

}  // namespace qvn::test
