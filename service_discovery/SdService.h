// The own service description: the services this application offers, keyed
// by service name, and the offers sent recently (to answer a service asked
// repeatedly within a second once to all).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "service_discovery/SdMessage.h"

namespace LibSd {

class SdService {
 public:
  virtual ~SdService() = default;

  std::map<std::string, SdAnnounce>& Services() { return services_; }
  const std::map<std::string, SdAnnounce>& Services() const { return services_; }
  const std::string& Domain() const { return domain_; }

  // An own service, keyed by its service name, in the current domain.
  void Add(const SdAnnounce& service);
  // A new domain becomes every own service's domain parameter.
  void SetDomain(const std::string& domain);
  // Whether any own service matches the requesting message.
  bool Matches(const SdMessage& request) const;
  // Copies into the offer what the own service of its name describes; false
  // (offer unchanged) when there is no such service.
  bool FillOffer(SdOffer& offer) const;
  // Forgets offers sent more than a second before `nowMs`; the offer goes to
  // "255.255.255.255" when two equal ones remain, and is remembered (at most
  // ten are kept). `nowMs` is the monotonic millisecond clock.
  void RememberOffer(SdOffer& offer, uint64_t nowMs);
  size_t RecentOffers() const { return recent_.size(); }

 private:
  struct Sent {
    SdOffer offer;
    uint64_t atMs;
  };

  std::map<std::string, SdAnnounce> services_;
  std::deque<Sent> recent_;
  std::string domain_;
};

// The interval before the next sending of a request sent `count` times:
// 4000 ms doubled per sending, at most 3600000 ms.
uint32_t SdResendInterval(uint32_t count);

}  // namespace LibSd
