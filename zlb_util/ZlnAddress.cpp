/*
 * Wraps the fixed address records in copyable value classes: each object owns its record on the
 * heap, copies duplicate the record rather than share it, and getters and setters go through the
 * bounded helpers below. Parsing, setting whole addresses and composing text are handed to the
 * record functions of zlb_util/address.h, whose success value is 1.
 */
#include "zlb_util/ZlnAddress.h"

#include <cstring>

namespace {

// Copies at most the field's room and terminates, as the fixed records hold it.
template <size_t N>
void StoreCut(char (&field)[N], const std::string& text) {
  // Keeps room for the terminator: a 20-character text in a char[16] field stores its first 15
  // characters.
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// The record's text up to its terminator; a text without one is cut at the field.
template <size_t N>
std::string Text(const char (&field)[N]) {
  // strnlen never reads past N, so a field filled to its end without a terminator still gives at
  // most N characters.
  return std::string(field, strnlen(field, N));
}

}  // namespace

CZlnAddress::CZlnAddress() : record_(std::make_unique<ZlnAddressRecord>()) {}
CZlnAddress::CZlnAddress(const CZlnAddress& other)
    : record_(std::make_unique<ZlnAddressRecord>(*other.record_)) {}
// Assigns into the record already owned, so a pointer taken from GetRecord stays valid after
// assignment.
CZlnAddress& CZlnAddress::operator=(const CZlnAddress& other) {
  *record_ = *other.record_;
  return *this;
}
CZlnAddress::~CZlnAddress() = default;

std::string CZlnAddress::GetIp() const { return Text(record_->ip); }
uint16_t CZlnAddress::GetPort() const { return record_->port; }
std::string CZlnAddress::GetApp() const { return Text(record_->app); }
uint16_t CZlnAddress::GetAppPort() const { return record_->appPort; }
void CZlnAddress::SetIp(const std::string& ip) { StoreCut(record_->ip, ip); }

std::string CZlnAddress::ToString() const {
  // The compose functions keep the text within kZfwAddressTextMax characters plus its terminator,
  // which this buffer holds.
  char buffer[kZfwAddressTextMax + 1];
  return ZLNcomposeAddress(buffer, record_.get()) ? buffer : std::string();
}

CZfwAddress::CZfwAddress() : record_(std::make_unique<ZfwAddressRecord>()) {}
CZfwAddress::CZfwAddress(const CZfwAddress& other)
    : record_(std::make_unique<ZfwAddressRecord>(*other.record_)) {}
CZfwAddress::CZfwAddress(const std::string& text) : CZfwAddress() { Parse(text); }
CZfwAddress& CZfwAddress::operator=(const CZfwAddress& other) {
  *record_ = *other.record_;
  return *this;
}
CZfwAddress::~CZfwAddress() = default;

bool CZfwAddress::Parse(const std::string& text) {
  // A text with an embedded NUL is not an address text.
  if (text.find('\0') != std::string::npos) {
    *record_ = ZfwAddressRecord{};
    return false;
  }
  // ZfwParseAddress zeroes the record before any check, so a text that fails to parse also leaves
  // the empty address.
  return ZfwParseAddress(record_.get(), text.c_str()) == 1;
}

bool CZfwAddress::Set(const std::string& user, const std::string& ip, uint16_t port,
                      const std::string& app, uint16_t appPort) {
  return ZfwSetRecord(record_.get(), user.c_str(), ip.c_str(), port, app.c_str(), appPort,
                      nullptr) == 1;
}

bool CZfwAddress::SetUser(const std::string& user) {
  // The length is checked before StoreCut, so an over-long user is refused rather than cut.
  if (user.size() > kZfwUserMax) return false;
  StoreCut(record_->user, user);
  return true;
}

bool CZfwAddress::SetQuery(const std::string& query) {
  if (query.size() > kZfwQueryMax) return false;
  StoreCut(record_->query, query);
  return true;
}

std::string CZfwAddress::GetUser() const {
  std::string user = Text(record_->user);
  return user.find(';') == std::string::npos ? user : std::string();
}
std::string CZfwAddress::GetRawUser() const { return Text(record_->user); }
std::string CZfwAddress::GetQuery() const { return Text(record_->query); }

std::string CZfwAddress::ToString() const {
  char buffer[kZfwAddressTextMax + 1];
  return ZfwComposeRecord(buffer, record_.get()) ? buffer : std::string();
}

// The transport fields sit in the record's embedded zln part, the same record type CZlnAddress
// holds.
std::string CZfwAddress::GetIp() const { return Text(record_->zln.ip); }
uint16_t CZfwAddress::GetPort() const { return record_->zln.port; }
std::string CZfwAddress::GetApp() const { return Text(record_->zln.app); }
uint16_t CZfwAddress::GetAppPort() const { return record_->zln.appPort; }
void CZfwAddress::SetIp(const std::string& ip) { StoreCut(record_->zln.ip, ip); }
