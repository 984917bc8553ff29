#pragma once
// The ZDR name-query client: asks the platform's name service for the address
// of an alias (query) or the alias of an address (reverse query), over ZLN,
// synchronously, with three attempts. The service is named by a built-in
// address, 127.0.0.1 port 10085; for that local address no client object is
// made, so callers take their no-object paths and no query is ever sent.
#include <cstdint>

struct ZdrObj;
// The handle callers hold; it points to the client object.
struct ZdrHandle {
  ZdrObj* obj;
};

// Query results (status out).
enum : int {
  kZdrOk = 0,
  kZdrEmptyAnswer = 1,
  kZdrObjectMissing = 2,
  kZdrSubjectMissing = 3,
  kZdrSubjectTooLong = 4,
  kZdrReservedAlias = 5,
  kZdrTimeout = 8,
  kZdrFailure = 9,
};

// A client for the built-in service address: NULL for the local service (no
// log line); NULL with "Unable get ZDR port" for a port of 0.
ZdrHandle* ZDRcreateObj();
// A client for the same service; the last answer is not copied.
ZdrHandle* ZDRcopyObj(const ZdrHandle* handle);
// Frees object and handle and clears *handle. Always 1.
int ZDRdestroyObj(ZdrHandle** handle);
// The address of `alias`, or NULL (status says why). matchType: 0..3, from
// whether the answer carried MatchTypeDefault (+1) and named an original
// address other than the address (+2).
const char* ZDRquery(ZdrHandle* handle, const char* alias, const char* aliasType, int* status,
                     int* matchType);
// The alias of `address`, or NULL.
const char* ZDRreverseQuery(ZdrHandle* handle, const char* address, int* status,
                            int* matchTypeDefault);
// The UserId of the last answer; NULL (and "Obj missing") without object.
const char* ZDRgetUserId(const ZdrHandle* handle);
// The forwarded flag of the last answer; 0 without object.
int ZDRisForwarded(const ZdrHandle* handle);
