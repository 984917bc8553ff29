// One parameter described by the first 24 bytes, decoded from an image made of
// the rest; what is decoded is encoded again and must fit the parameter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device_shared/ParameterDefinition.h"

namespace {
uint32_t Take32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 24;
  if (size < kHeader) return 0;
  CParameterInfo p;
  p.symbolicName = "P";
  p.dataFormat = static_cast<DataFormat>(data[0] % 4);  // 3: no known format
  p.reversedByteOrder = data[1] & 1;
  p.fillStringsWithFF = data[1] & 2;
  p.textEncoding = data[1] & 16 ? DeviceTextEncoding::kLatin1 : DeviceTextEncoding::kPagerCharset;
  p.beepCode = (data[1] & 4) && p.dataFormat == DataFormat::kHex;
  p.hasMinimum = p.hasMaximum = data[1] & 8;
  p.bitShift = data[2] % 8;
  p.bitMask = static_cast<uint32_t>(data[3]) << p.bitShift & 0xFF;
  p.memoryAddress = Take32(data + 4) % 0x20000;
  p.memoryLength = data[8] % 64;
  p.beepCodeNumber = data[9] % 40;
  p.beepAreaAddress = Take32(data + 10);
  p.maxLength = data[14];
  p.minimum = static_cast<int32_t>(Take32(data + 15));
  p.maximum = static_cast<int32_t>(Take32(data + 19));
  const std::string image(reinterpret_cast<const char*>(data + kHeader), size - kHeader);

  std::string bytes;
  if (!p.GetValueBytes(image, bytes)) bytes = image.substr(0, p.memoryLength);
  const std::string text = p.DecodeValue(bytes, image);
  p.IsOutOfRange(text);
  std::string encoded;
  const bool written = p.EncodeValue(text, encoded);
  if (written && encoded.size() > p.memoryLength) std::abort();
  // A decimal written back reads as the text it was written from.
  if (written && p.dataFormat == DataFormat::kDecimal && p.DecodeValue(encoded, image) != text)
    std::abort();
  HexTextToBytes(text, p.memoryLength);
  return 0;
}
