// The "VMRK" discovery datagram: parameters, the message packet and the
// Announce, Discover and Offer messages, with their writer and reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service_discovery/SdBuffer.h"

namespace LibSd {

enum SdMessageType : int { kSdAnnounce = 1, kSdDiscover = 2, kSdOffer = 3 };

// Parameter codes.
enum SdCode : int {
  kSdClientAttrFirst = 1,
  kSdClientAttrLast = 7,
  kSdClientAddressKind = 8,
  kSdClientAddress = 9,
  kSdServiceName = 33,
  kSdServiceAttrFirst = 34,
  kSdServiceAttrLast = 37,
  kSdServiceAddressKind = 38,
  kSdServiceAddress = 39,
  kSdFilterFirst = 65,  // V equals F
  kSdFilterNotEqual = 66,
  kSdFilterLessEqual = 67,
  kSdFilterGreaterEqual = 68,
  kSdFilterLess = 69,
  kSdFilterLast = 70,  // V greater than F
  kSdDomain = 97,
};

// Address kinds of codes 8 and 38.
enum SdAddressKind : uint32_t { kSdKindIp = 1, kSdKindIpPort = 2, kSdKindText = 3 };

constexpr uint8_t kSdVersion = 1;
constexpr uint8_t kSdHeaderLength = 7;
constexpr uint16_t kSdPort = 3217;
constexpr const char* kSdBroadcast = "255.255.255.255";
constexpr const char* kSdTypeMismatch = "Message buffer does not match message type.";
// The largest number a length number can carry.
constexpr uint32_t kSdMaxLengthNumber = 32767;

// IPv4 address (host order, written big-endian) and port.
struct SdAddress {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const SdAddress& o) const { return ip == o.ip && port == o.port; }
};
std::string SdDottedIp(uint32_t ip);
// Parses a dotted IPv4 text; false when it is not one.
bool SdParseIp(const std::string& text, uint32_t* ip);

// Length numbers: one byte below 128, two bytes up to 32767. Returns false
// (and writes nothing) for larger numbers.
bool SdWriteLength(SdBuffer& out, uint32_t value);
// Takes one length number from the front; a two-byte form cut after its first
// byte, or no byte at all, reads as 0.
uint32_t SdReadLength(SdBuffer& in);

class SdParameter {
 public:
  SdParameter() = default;
  SdParameter(int code, uint32_t value);
  SdParameter(int code, const SdAddress& address);
  SdParameter(int code, const std::string& text);
  SdParameter(int code, const char* text) : SdParameter(code, std::string(text)) {}
  SdParameter(int code, SdBuffer value) : code_(code), value_(std::move(value)) {}

  int Code() const { return code_; }
  bool Empty() const { return value_.Empty(); }
  const SdBuffer& Value() const { return value_; }

  // Big-endian over the value's bytes (the low 32 bits of longer values).
  uint32_t AsInteger() const;
  // Four address bytes then the port; missing bytes read as 0.
  SdAddress AsAddress() const;
  std::string AsText() const;

  // Appends the entry; an empty value or one too long for a length number is
  // left out. Returns whether the entry was written.
  bool Write(SdBuffer& out) const;

  bool operator==(const SdParameter& o) const { return code_ == o.code_ && value_ == o.value_; }
  bool operator!=(const SdParameter& o) const { return !(*this == o); }

 private:
  int code_ = 0;
  SdBuffer value_;
};

bool SdIsFilterCode(int code);
// Compares the other message's text `value` with the filter text `filter` by
// the filter's code; any code outside 65 to 70 fails.
bool SdFilterPasses(int code, const std::string& value, const std::string& filter);

struct SdPacket {
  explicit SdPacket(int type = 0) : type(type) {}

  uint8_t version = kSdVersion;
  uint8_t headerLength = kSdHeaderLength;
  int type;
  std::map<int, SdParameter> singles;
  std::map<int, std::vector<SdParameter>> filters;
  SdBuffer raw;

  // Same version, header length, type, single parameters and filters.
  bool SameContent(const SdPacket& o) const;
};

class SdMessage {
 public:
  virtual ~SdMessage() = default;

  int Type() const { return packet_.type; }
  const std::string& Address() const { return address_; }
  void SetAddress(const std::string& address) { address_ = address; }
  SdPacket& Packet() { return packet_; }
  const SdPacket& Packet() const { return packet_; }

  // Sets the entry of a single code, or appends to the list of a filter code.
  // An empty value or code 0 is ignored.
  void Put(const SdParameter& parameter);
  // The single parameter of `code`; an empty one (code 0) when absent.
  SdParameter Get(int code) const;
  std::string Text(int code) const { return Get(code).AsText(); }
  const std::vector<SdParameter>& Filters(int code) const;

  // Writes the datagram into the packet's buffer and returns its bytes.
  std::vector<uint8_t> Encode();
  // Reads a received datagram of this message's type. False (with the packet
  // left without parameters) when the header is malformed or names another
  // type; never throws.
  bool Decode(const uint8_t* data, size_t size);

 protected:
  explicit SdMessage(int type) : packet_(type) {}
  SdMessage(const SdMessage&) = default;
  SdMessage& operator=(const SdMessage&) = default;

 private:
  std::string address_;
  SdPacket packet_;
};

class SdAnnounce : public SdMessage {
 public:
  SdAnnounce() : SdMessage(kSdAnnounce) {}
};

class SdDiscover : public SdMessage {
 public:
  SdDiscover() : SdMessage(kSdDiscover) {}
  // Where an answer goes: always the datagram's sender; the client address
  // (codes 8 and 9) is kept as a parameter but never used as a destination.
  void ResolveAddress(const std::string& senderIp);
};

class SdOffer : public SdMessage {
 public:
  SdOffer() : SdMessage(kSdOffer) {}
  // The answer to a Discover: its service name and its address.
  explicit SdOffer(const SdDiscover& discover);
};

// Reads a received datagram as the message its type byte names. The version
// byte is taken as 1, as the handler does for every datagram. Returns null
// when the datagram is shorter than a header, names no known type or its
// header does not decode; `why` then says why.
std::unique_ptr<SdMessage> SdReadDatagram(const uint8_t* data, size_t size,
                                          std::string* why = nullptr);

// Match of a requesting message `r` (Discover or Announce) against a
// described service `a`: equal service names and domains, and each service
// attribute that `r` gives equal to `a`'s.
bool SdServiceMatches(const SdMessage& r, const SdMessage& a);
// Match of an outstanding request `q` against a received Offer `o`. The
// filters of `o` are looked up by client attribute code; as filters are kept
// under their own codes, none applies and this step always passes.
bool SdOfferAnswers(const SdMessage& q, const SdMessage& o);

}  // namespace LibSd
