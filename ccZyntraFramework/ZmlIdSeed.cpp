#include "ccZyntraFramework/ZmlIdSeed.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/paths.h"

namespace vlCommonClasses {

std::string GetZMLIdPath(const std::string& serviceName) {
  std::string path = qvn::platform::XdgStateHome() + "/Veltrane_Field_Systems";
  qvn::platform::MakeDirs(path);
  path += "/ZyntraFramework";
  qvn::platform::MakeDirs(path);
  return path + "/" + serviceName + "_ZmlId";
}

int ReadZMLIdSeed(const std::string& path) {
  // Anything but a regular file there reads as no file: opening a FIFO would
  // hold the program until something writes to it.
  FILE* file = qvn::platform::OpenRegularStream(path, "r");
  if (!file) return 0;
  int c = std::fgetc(file);
  while (c != EOF && std::isspace(c)) c = std::fgetc(file);
  char text[32] = {};
  size_t n = 0;
  while (c != EOF && n + 1 < sizeof text && !std::isspace(c)) {
    text[n++] = static_cast<char>(c);
    c = std::fgetc(file);
  }
  std::fclose(file);
  const char* p = text;
  char* end = nullptr;
  long long number = std::strtoll(p, &end, 10);
  if (end == p) return std::rand();
  if (number > INT_MAX) number = INT_MAX;
  if (number < INT_MIN) number = INT_MIN;
  // The seed wraps as the 32-bit id counter does, instead of overflowing.
  return static_cast<int>(static_cast<uint32_t>(number) + 1000u);
}

}  // namespace vlCommonClasses
