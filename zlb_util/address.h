#pragma once
// Address texts of the messaging platform:
//   [user@]ip[:port][/[app][:appPort]][?query]
// held in two fixed-size records. The transport record (ZLN) has the host part
// and the application; the full record (ZFW) adds the user and the query, both
// kept %-decoded. The procedural functions return 1 for success, 0 for failure.
#include <cstddef>
#include <cstdint>

constexpr size_t kZlnIpMax = 15;
constexpr size_t kZlnAppMax = 20;
constexpr size_t kZfwUserMax = 255;
constexpr size_t kZfwQueryMax = 206;
// Longest composed text; a compose buffer holds this plus the terminator.
constexpr size_t kZfwAddressTextMax = 255;

struct ZlnAddressRecord {
  char ip[kZlnIpMax + 1];
  uint16_t port;
  char app[kZlnAppMax + 1];
  uint16_t appPort;
};

// Begins with the transport record, so transport accessors serve both.
struct ZfwAddressRecord {
  ZlnAddressRecord zln;
  char user[kZfwUserMax + 1];
  char query[kZfwQueryMax + 1];
};

// Clears the record, then stores ip (1..15 characters), port, app (NULL or at
// most 20 characters) and appPort.
int ZLNsetAddress(ZlnAddressRecord* record, const char* ip, uint16_t port, const char* app,
                  uint16_t appPort);
// Fills the transport record from an address text; user and query are skipped.
// NULL clears the record and succeeds. Fails only on an ip part of the wrong length.
int ZLNparseAddress(ZlnAddressRecord* record, const char* text);

// Stores user (at most 255) and query (at most 206), then the transport fields.
int ZfwSetRecord(ZfwAddressRecord* record, const char* user, const char* ip, uint16_t port,
                 const char* app, uint16_t appPort, const char* query);
// Parses the full form (fewer than 256 characters). NULL leaves the cleared
// record and succeeds.
int ZfwParseAddress(ZfwAddressRecord* record, const char* text);
// Composes the full form into buffer (at least kZfwAddressTextMax + 1 bytes).
// user, app and query may be NULL; ip is required. Fails instead of writing more
// than kZfwAddressTextMax characters.
int ZfwComposeAddress(char* buffer, const char* user, const char* ip, uint16_t port,
                      const char* app, uint16_t appPort, const char* query);
// The transport form of a record (no user, no query).
int ZLNcomposeAddress(char* buffer, const ZlnAddressRecord* record);
// The full form of a record.
int ZfwComposeRecord(char* buffer, const ZfwAddressRecord* record);

// Record accessors; a NULL record reads as empty.
const char* ZLNgetIp(const ZlnAddressRecord* record);
uint16_t ZLNgetPort(const ZlnAddressRecord* record);
const char* ZLNgetApp(const ZlnAddressRecord* record);
uint16_t ZLNgetAppPort(const ZlnAddressRecord* record);
const char* ZfwGetUser(const ZfwAddressRecord* record);
const char* ZfwGetQuery(const ZfwAddressRecord* record);

// %-codec: "%" and "@" become "%25" and "%40"; decoding turns every "%" with
// two hexadecimal digits into its byte and keeps any other "%" as it is.
// Encoding fails (0) when the result would not fit in capacity - 1 characters.
int ZfwPercentEncode(const char* text, char* out, size_t capacity);
// Decodes text[0..length) into out (capacity at least length + 1).
void ZfwPercentDecode(const char* text, size_t length, char* out);
