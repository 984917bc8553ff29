/*
 * Keeps the application's own service descriptions keyed by service name, stamps each one with the
 * current domain, fills outgoing Offers from them, and remembers recently sent Offers so that an
 * Offer repeated within a second goes to the broadcast address. Add and SetDomain both go through
 * PutDomain, so every stored Announce carries the domain that was current when it was added or
 * last changed. SdResendInterval gives the growing delay between sendings of an outstanding
 * request.
 */
#include "service_discovery/SdService.h"

namespace LibSd {

namespace {
constexpr uint64_t kOfferMemoryMs = 1000;
constexpr size_t kOffersBeforeBroadcast = 2;
constexpr size_t kOffersKept = 10;
constexpr uint64_t kResendBaseMs = 4000;
constexpr uint64_t kResendMaxMs = 3600000;
}  // namespace

namespace {
void PutDomain(SdPacket& packet, const std::string& domain) {
  // An empty domain removes the domain parameter instead of storing an empty one.
  if (domain.empty()) {
    packet.singles.erase(kSdDomain);
  } else {
    packet.singles[kSdDomain] = SdParameter(kSdDomain, domain);
  }
}
}  // namespace

void SdService::Add(const SdAnnounce& service) {
  // A second Add with the same service name overwrites the earlier entry.
  SdAnnounce& own = services_[service.Text(kSdServiceName)];
  own = service;
  PutDomain(own.Packet(), domain_);
}

void SdService::SetDomain(const std::string& domain) {
  if (domain == domain_) return;
  domain_ = domain;
  for (auto& entry : services_) PutDomain(entry.second.Packet(), domain);
}

bool SdService::Matches(const SdMessage& request) const {
  for (const auto& entry : services_) {
    if (SdServiceMatches(request, entry.second)) return true;
  }
  return false;
}

bool SdService::FillOffer(SdOffer& offer) const {
  const auto it = services_.find(offer.Text(kSdServiceName));
  if (it == services_.end()) return false;
  const SdAnnounce& own = it->second;
  offer.Put(own.Get(kSdServiceName));
  for (int code = kSdServiceAttrFirst; code <= kSdServiceAttrLast; ++code) offer.Put(own.Get(code));
  const SdParameter kind = own.Get(kSdServiceAddressKind);
  const SdParameter address = own.Get(kSdServiceAddress);
  if (!kind.Empty() && !address.Empty()) {
    const uint32_t k = kind.AsInteger();
    // Both IP kinds are derived from the address itself, whatever kind the own service stated: a
    // nonzero port gives the IP-with-port kind, port 0 the plain IP kind. Kinds other than IP or
    // text put neither kind nor address into the offer.
    if (k == kSdKindIp || k == kSdKindIpPort) {
      const SdAddress a = address.AsAddress();
      offer.Put(SdParameter(kSdServiceAddressKind, a.port != 0 ? uint32_t{kSdKindIpPort}
                                                                : uint32_t{kSdKindIp}));
      offer.Put(SdParameter(kSdServiceAddress, a));
    } else if (k == kSdKindText) {
      offer.Put(SdParameter(kSdServiceAddressKind, uint32_t{kSdKindText}));
      offer.Put(SdParameter(kSdServiceAddress, address.AsText()));
    }
  }
  offer.Put(own.Get(kSdDomain));
  return true;
}

void SdService::RememberOffer(SdOffer& offer, uint64_t nowMs) {
  for (auto it = recent_.begin(); it != recent_.end();) {
    // Entries older than a second are dropped first, so only offers from the last 1000 ms are
    // compared; one sent exactly 1000 ms ago is still kept.
    it = nowMs - it->atMs > kOfferMemoryMs ? recent_.erase(it) : it + 1;
  }
  size_t equal = 0;
  for (const Sent& sent : recent_) {
    if (sent.offer.Packet().SameContent(offer.Packet())) ++equal;
  }
  // Example: equal offers remembered at 100 and 600 ms make a third at 900 ms go to broadcast; at
  // 1700 ms both early ones are forgotten and the offer keeps its own address.
  if (equal >= kOffersBeforeBroadcast) offer.SetAddress(kSdBroadcast);
  while (recent_.size() >= kOffersKept) recent_.pop_front();
  recent_.push_back({offer, nowMs});
}

uint32_t SdResendInterval(uint32_t count) {
  // Counts of 32 or more return the maximum directly; below that the shift is done in 64 bits.
  // Example: count 1 gives 8000 ms, count 9 gives 2048000 ms, and from count 10 (4096000) the
  // 3600000 ms cap applies.
  if (count >= 32) return static_cast<uint32_t>(kResendMaxMs);
  const uint64_t interval = kResendBaseMs << count;
  return static_cast<uint32_t>(interval > kResendMaxMs ? kResendMaxMs : interval);
}

}  // namespace LibSd
