#pragma once
// Value classes over the address records: CZlnAddress holds a transport
// address, CZfwAddress a full one (with user and query).
#include <memory>
#include <string>

#include "zlb_util/address.h"

class CZlnAddress {
 public:
  CZlnAddress();
  CZlnAddress(const CZlnAddress& other);
  CZlnAddress& operator=(const CZlnAddress& other);
  ~CZlnAddress();

  ZlnAddressRecord* GetRecord() { return record_.get(); }
  const ZlnAddressRecord* GetRecord() const { return record_.get(); }

  std::string GetIp() const;
  uint16_t GetPort() const;
  std::string GetApp() const;
  uint16_t GetAppPort() const;
  // Stores the first 15 characters.
  void SetIp(const std::string& ip);
  // The transport form; empty when the record does not compose.
  std::string ToString() const;

 private:
  std::unique_ptr<ZlnAddressRecord> record_;
};

class CZfwAddress {
 public:
  CZfwAddress();
  CZfwAddress(const CZfwAddress& other);
  // A text that does not parse leaves the empty address.
  explicit CZfwAddress(const std::string& text);
  CZfwAddress& operator=(const CZfwAddress& other);
  ~CZfwAddress();

  ZfwAddressRecord* GetRecord() { return record_.get(); }
  const ZfwAddressRecord* GetRecord() const { return record_.get(); }

  bool Parse(const std::string& text);
  // Sets every part but the query, which is cleared.
  bool Set(const std::string& user, const std::string& ip, uint16_t port, const std::string& app,
           uint16_t appPort);
  // False and unchanged when longer than the record holds.
  bool SetUser(const std::string& user);
  bool SetQuery(const std::string& query);
  // The user, or empty when it holds a ";" (a list of users is no device id).
  std::string GetUser() const;
  std::string GetRawUser() const;
  std::string GetQuery() const;
  // The full form; empty when the record does not compose.
  std::string ToString() const;

  std::string GetIp() const;
  uint16_t GetPort() const;
  std::string GetApp() const;
  uint16_t GetAppPort() const;
  void SetIp(const std::string& ip);

 private:
  std::unique_ptr<ZfwAddressRecord> record_;
};
