// Arbitrary bytes as a definition file: parse it, then decode and encode every
// parameter it defines over a small image, as the device handler would.
#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device_shared/ParameterDefinition.h"

namespace {
void Quiet(void*, const char*, ...) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xmlSetGenericErrorFunc(nullptr, Quiet);
  CTRVParameterDefinition reader;
  const auto definition =
      reader.ParseDefinition(std::string(reinterpret_cast<const char*>(data), size));
  if (!definition) return 0;
  std::string image(512, '\0');
  for (size_t i = 0; i < image.size() && i < size; ++i) image[i] = static_cast<char>(data[i]);
  for (const auto& entry : definition->parameters) {
    const CParameterInfo& p = entry.second;
    std::string bytes;
    if (p.GetValueBytes(image, bytes)) {
      const std::string text = p.DecodeValue(bytes, image);
      p.IsOutOfRange(text);
    }
    std::string encoded;
    if (p.EncodeValue(p.defaultValue, encoded) && encoded.size() > p.memoryLength) std::abort();
  }
  return 0;
}
