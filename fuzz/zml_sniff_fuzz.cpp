// Raw received text through the sniffers, which look at it without parsing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zml_data/zml_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  char buffer[64];
  const size_t sizes[] = {1, 8, sizeof buffer};
  for (size_t s : sizes) {
    ZMLsniffClass(text.c_str(), buffer, s);
    ZMLsniffType(text.c_str(), buffer, s);
  }
  ZMLisMessage(text.c_str());
  return 0;
}
