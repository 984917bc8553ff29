/*
 * Encodes and decodes the discovery datagram. It has a 7-byte header of magic, version, header
 * length and type, followed by entries of length-number code, length-number size and value bytes.
 * SdMessage keeps single parameters keyed by code and filter parameters as lists keyed by code,
 * and builds each datagram in the packet's raw buffer. SdReadDatagram picks the message class from
 * the type byte before decoding. The matching functions compare message texts to decide whether a
 * service or an offer answers a request.
 */
#include "service_discovery/SdMessage.h"

#include <cstdio>

namespace LibSd {

namespace {

const uint8_t kMagic[4] = {'V', 'M', 'R', 'K'};

void AppendBigEndian(SdBuffer& out, uint32_t value, size_t width) {
  for (size_t i = width; i > 0; --i) out.AppendByte(static_cast<uint8_t>(value >> (8 * (i - 1))));
}

// Text comparison byte by byte, the shorter text first when one is a prefix
// of the other.
int CompareBytes(const std::string& a, const std::string& b) {
  // Bytes compare as unsigned, so 0x80 sorts after 'z'.
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<uint8_t>(a[i]);
    const auto y = static_cast<uint8_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::string SdDottedIp(uint32_t ip) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
                ip & 0xFF);
  return text;
}

bool SdParseIp(const std::string& text, uint32_t* ip) {
  uint32_t value = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    size_t digits = 0;
    uint32_t octet = 0;
    // At most three digits per part. "1234.0.0.1" fails because the fourth digit is where a dot is
    // expected, and "256" fails the range check. Leading zeros such as "01" are accepted.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
      octet = octet * 10 + static_cast<uint32_t>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || octet > 255) return false;
    value = (value << 8) | octet;
  }
  if (pos != text.size()) return false;
  *ip = value;
  return true;
}

bool SdWriteLength(SdBuffer& out, uint32_t value) {
  if (value < 128) {
    out.AppendByte(static_cast<uint8_t>(value));
    return true;
  }
  if (value > kSdMaxLengthNumber) return false;
  // The low seven bits are written with the high bit set, then the rest. Example: 300 (0x12C)
  // becomes 0xAC 0x02, and 32767 becomes 0xFF 0xFF.
  out.AppendByte(static_cast<uint8_t>((value & 0x7F) | 0x80));
  out.AppendByte(static_cast<uint8_t>(value >> 7));
  return true;
}

uint32_t SdReadLength(SdBuffer& in) {
  if (in.Empty()) return 0;
  const uint8_t first = in.PeekByte(0);
  if ((first & 0x80) == 0) {
    in.Drop(1);
    return first;
  }
  // A lone flagged byte is still consumed, so a caller looping until empty always makes progress.
  if (in.Size() < 2) {
    in.Drop(1);
    return 0;
  }
  const uint8_t second = in.PeekByte(1);
  in.Drop(2);
  // Reverses SdWriteLength: 0xAC 0x02 gives 0x2C | (2 << 7) = 300.
  return (first & 0x7Fu) | (static_cast<uint32_t>(second) << 7);
}

SdParameter::SdParameter(int code, uint32_t value) : code_(code) {
  size_t width = 1;
  while (width < 4 && (value >> (8 * width)) != 0) ++width;
  AppendBigEndian(value_, value, width);
}

SdParameter::SdParameter(int code, const SdAddress& address) : code_(code) {
  AppendBigEndian(value_, address.ip, 4);
  // A port of 0 is left out, so such an address is only four bytes; AsAddress then reads the port
  // as 0.
  if (address.port != 0) AppendBigEndian(value_, address.port, 2);
}

SdParameter::SdParameter(int code, const std::string& text) : code_(code) {
  value_.AppendText(text);
}

uint32_t SdParameter::AsInteger() const {
  uint32_t value = 0;
  for (size_t i = 0; i < value_.Size(); ++i) value = (value << 8) | value_.PeekByte(i);
  return value;
}

SdAddress SdParameter::AsAddress() const {
  SdAddress address;
  for (size_t i = 0; i < 4; ++i) address.ip = (address.ip << 8) | value_.PeekByte(i);
  address.port = static_cast<uint16_t>((value_.PeekByte(4) << 8) | value_.PeekByte(5));
  return address;
}

std::string SdParameter::AsText() const { return value_.CopyText(value_.Size()); }

bool SdParameter::Write(SdBuffer& out) const {
  // The code and size are both checked against 1 to 32767 before writing, so the unchecked
  // SdWriteLength calls below always succeed and an entry is never half written.
  if (value_.Empty() || code_ <= 0 || static_cast<uint32_t>(code_) > kSdMaxLengthNumber ||
      value_.Size() > kSdMaxLengthNumber) {
    return false;
  }
  SdWriteLength(out, static_cast<uint32_t>(code_));
  SdWriteLength(out, static_cast<uint32_t>(value_.Size()));
  out.Append(value_);
  return true;
}

bool SdIsFilterCode(int code) { return code >= kSdFilterFirst && code <= kSdFilterLast; }

bool SdFilterPasses(int code, const std::string& value, const std::string& filter) {
  const int c = CompareBytes(value, filter);
  switch (code) {
    case kSdFilterFirst: return c == 0;
    case kSdFilterNotEqual: return c != 0;
    case kSdFilterLessEqual: return c <= 0;
    case kSdFilterGreaterEqual: return c >= 0;
    case kSdFilterLess: return c < 0;
    case kSdFilterLast: return c > 0;
    default: return false;
  }
}

bool SdPacket::SameContent(const SdPacket& o) const {
  return version == o.version && headerLength == o.headerLength && type == o.type &&
         singles == o.singles && filters == o.filters;
}

void SdMessage::Put(const SdParameter& parameter) {
  if (parameter.Code() == 0 || parameter.Empty()) return;
  if (SdIsFilterCode(parameter.Code())) {
    // Filter codes collect every occurrence; any other code keeps only the last one put.
    packet_.filters[parameter.Code()].push_back(parameter);
  } else {
    packet_.singles[parameter.Code()] = parameter;
  }
}

SdParameter SdMessage::Get(int code) const {
  const auto it = packet_.singles.find(code);
  return it == packet_.singles.end() ? SdParameter() : it->second;
}

const std::vector<SdParameter>& SdMessage::Filters(int code) const {
  // A static empty list lets the function return a reference even when the code is absent.
  static const std::vector<SdParameter> kNone;
  const auto it = packet_.filters.find(code);
  return it == packet_.filters.end() ? kNone : it->second;
}

std::vector<uint8_t> SdMessage::Encode() {
  SdBuffer& out = packet_.raw;
  out.Clear();
  out.Reserve(256);
  out.Append(kMagic, sizeof kMagic);
  out.AppendByte(packet_.version);
  // Header bytes beyond the first seven are skipped on receipt and never
  // kept, so what is sent always has the plain header.
  out.AppendByte(kSdHeaderLength);
  out.AppendByte(static_cast<uint8_t>(packet_.type));
  // The std::map iteration writes singles, then filters, each in ascending code order. Entries
  // whose Write fails are omitted without notice.
  for (const auto& entry : packet_.singles) entry.second.Write(out);
  for (const auto& entry : packet_.filters) {
    for (const SdParameter& filter : entry.second) filter.Write(out);
  }
  return out.Bytes();
}

bool SdMessage::Decode(const uint8_t* data, size_t size) {
  // The type is saved first because the packet is cleared before the header is checked against it.
  const int ownType = packet_.type;
  packet_.singles.clear();
  packet_.filters.clear();
  packet_.raw.Clear();
  if (size > 0) packet_.raw.Append(data, size);
  SdBuffer& in = packet_.raw;

  if (in.Size() < kSdHeaderLength) return false;
  for (size_t i = 0; i < sizeof kMagic; ++i) {
    if (in.PeekByte(i) != kMagic[i]) return false;
  }
  const uint8_t version = in.PeekByte(4);
  const uint8_t headerLength = in.PeekByte(5);
  const uint8_t type = in.PeekByte(6);
  // The upper nibble of the version must be zero. Bytes beyond a header longer than seven are
  // dropped unread; a header length past the end empties the buffer and yields no parameters.
  if ((version & 0xF0) != 0 || headerLength < kSdHeaderLength || type < kSdAnnounce ||
      type > kSdOffer || type != ownType) {
    return false;
  }
  packet_.version = version;
  packet_.headerLength = headerLength;
  in.Drop(headerLength);

  while (!in.Empty()) {
    const uint32_t code = SdReadLength(in);
    // When the code consumed the last byte, the length reads as 0 and the loop ends.
    const uint32_t length = SdReadLength(in);
    SdBuffer value;
    value.Reserve(length);
    const size_t present = length < in.Size() ? length : in.Size();
    for (size_t i = 0; i < present; ++i) value.AppendByte(in.PeekByte(i));
    in.Drop(present);
    // A value cut off by the end of the datagram is completed with zeros.
    for (size_t i = present; i < length; ++i) value.AppendByte(0);
    // Entries with code 0 or a zero length are discarded here by Put.
    Put(SdParameter(static_cast<int>(code), std::move(value)));
  }
  return true;
}

void SdDiscover::ResolveAddress(const std::string& senderIp) {
  // The answer goes back where the datagram came from: a client address
  // inside the datagram would let anyone aim our offers at a third host.
  SetAddress(senderIp);
}

SdOffer::SdOffer(const SdDiscover& discover) : SdOffer() {
  // Copies only the service name; the Discover's address is normally the sender set by
  // ResolveAddress.
  Put(discover.Get(kSdServiceName));
  SetAddress(discover.Address());
}

std::unique_ptr<SdMessage> SdReadDatagram(const uint8_t* data, size_t size, std::string* why) {
  auto fail = [why](const char* reason) -> std::unique_ptr<SdMessage> {
    if (why) *why = reason;
    return nullptr;
  };
  if (size < kSdHeaderLength) return fail("datagram shorter than a header");
  std::unique_ptr<SdMessage> message;
  // The type byte at offset 6 chooses the class, so Decode's type check agrees by construction.
  switch (data[6]) {
    case kSdAnnounce: message.reset(new SdAnnounce); break;
    case kSdDiscover: message.reset(new SdDiscover); break;
    case kSdOffer: message.reset(new SdOffer); break;
    default: return fail("unknown message type");
  }
  std::vector<uint8_t> bytes(data, data + size);
  // Overwriting the version with 1 means the version check in Decode cannot fail. Any failure that
  // is left, such as bad magic or a short header length, is reported as kSdTypeMismatch.
  bytes[4] = kSdVersion;
  if (!message->Decode(bytes.data(), bytes.size())) return fail(kSdTypeMismatch);
  return message;
}

bool SdServiceMatches(const SdMessage& r, const SdMessage& a) {
  if (r.Text(kSdServiceName) != a.Text(kSdServiceName)) return false;
  if (r.Text(kSdDomain) != a.Text(kSdDomain)) return false;
  for (int code = kSdServiceAttrFirst; code <= kSdServiceAttrLast; ++code) {
    // An attribute that `r` leaves empty acts as a wildcard.
    const std::string wanted = r.Text(code);
    if (!wanted.empty() && wanted != a.Text(code)) return false;
  }
  return true;
}

bool SdOfferAnswers(const SdMessage& q, const SdMessage& o) {
  if (!SdServiceMatches(q, o)) return false;
  for (int k = kSdClientAttrFirst; k <= kSdClientAttrLast; ++k) {
    // An attribute absent from `q` is compared as the empty text, which sorts before any nonempty
    // filter text.
    const std::string value = q.Text(k);
    for (const SdParameter& filter : o.Filters(k)) {
      if (!SdFilterPasses(filter.Code(), value, filter.AsText())) return false;
    }
  }
  return true;
}

}  // namespace LibSd
