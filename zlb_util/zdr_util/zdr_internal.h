#pragma once
// Inside the ZDR client: the object, the request text and the answer readers,
// exposed for tests and fuzz targets.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zlb_util/zdr_util/zdr_util.h"

constexpr size_t kZdrTextMax = 255;
constexpr size_t kZdrShortTextMax = 50;
constexpr size_t kZdrRequestBuffer = 4096;
constexpr size_t kZdrIdBuffer = 48;
constexpr char kZdrServiceIp[] = "127.0.0.1";
constexpr uint16_t kZdrServicePort = 10085;

struct ZdrObj {
  // The last answer.
  char address[kZdrTextMax + 1];
  char origAddr[kZdrTextMax + 1];
  char alias[kZdrTextMax + 1];
  int matchTypeDefault;
  char interfaceName[kZdrShortTextMax + 1];
  int forwarded;
  int addressDiffers;
  int reservedAlias;
  char userId[kZdrShortTextMax + 1];
  // The service.
  uint16_t servicePort;
  char serviceIp[16];
};

// XML escaping of a Latin-1 text: the five special characters become their
// entities, bytes outside printable ASCII (but tab, LF, CR) "&#n;". False when
// the result would not fit in max characters.
bool ZdrEscape(const char* text, std::string* out, size_t max = kZdrRequestBuffer);
// Undoes it: the five entities, "&#" with a decimal number, "&x" with two hex
// digits (one terminating character after a number is skipped). False for any
// other '&' or a number beyond one byte.
bool ZdrUnescape(const char* begin, const char* end, std::string* out);

// "%05d%05d%.20s" of the own application port, the process id and the time text.
bool ZdrMakeRequestId(uint16_t ownPort, char* buffer, size_t size);

// The request text; false when the subject cannot be escaped or the text does
// not fit its buffer. reverse: an "rquery" for an address.
bool ZdrBuildRequest(bool reverse, const char* requestId, const char* subject,
                     const char* aliasType, const char* originAddress, bool allowCache,
                     std::string* out);
// The changes of the later attempts, in place and of the same length.
bool ZdrDisallowCache(std::string* request);
bool ZdrLocalOnly(std::string* request);

// True when the text answers the request with this action and id.
bool ZdrAnswerMatches(const char* text, const char* action, const char* requestId);
// Fill the object's last answer; false when the answer does not read.
bool ZdrReadAddressAnswer(ZdrObj* obj, const char* text, bool lookAtForwarded);
bool ZdrReadAliasAnswer(ZdrObj* obj, const char* text, bool lookAtForwarded);
void ZdrClearAnswer(ZdrObj* obj);

namespace qvn::zdr::testing {
// A client for any service address; the programs have no such object.
ZdrHandle* CreateObjFor(const char* ip, uint16_t port);
}  // namespace qvn::zdr::testing
