// Received discovery datagrams: the reader must never throw or read past the
// bytes, and whatever it accepts must write back into a datagram that reads
// again to the same parameters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "service_discovery/SdService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  std::unique_ptr<LibSd::SdMessage> message = LibSd::SdReadDatagram(data, size, &why);
  if (!message) {
    if (why.empty()) abort();
    return 0;
  }
  // The class-level reader without the version rewrite must agree on the type.
  LibSd::SdDiscover discover;
  if (discover.Decode(data, size) && message->Type() != LibSd::kSdDiscover) abort();

  const std::vector<uint8_t> wire = message->Encode();
  std::unique_ptr<LibSd::SdMessage> again = LibSd::SdReadDatagram(wire.data(), wire.size());
  if (!again || again->Type() != message->Type()) abort();
  if (again->Packet().singles != message->Packet().singles ||
      again->Packet().filters != message->Packet().filters) {
    abort();
  }

  // What the handler does with each type, minus the sending.
  LibSd::SdService service;
  LibSd::SdAnnounce own;
  own.Put(LibSd::SdParameter(LibSd::kSdServiceName, message->Text(LibSd::kSdServiceName)));
  own.Put(LibSd::SdParameter(LibSd::kSdServiceAddressKind, uint32_t{LibSd::kSdKindIpPort}));
  own.Put(LibSd::SdParameter(LibSd::kSdServiceAddress, LibSd::SdAddress{0x7F000001, 3217}));
  service.Services()[own.Text(LibSd::kSdServiceName)] = own;
  service.SetDomain(message->Text(LibSd::kSdDomain));
  if (auto* d = dynamic_cast<LibSd::SdDiscover*>(message.get())) {
    d->ResolveAddress("127.0.0.1");
    if (service.Matches(*d)) {
      LibSd::SdOffer offer(*d);
      service.FillOffer(offer);
      service.RememberOffer(offer, 1);
      offer.Encode();
    }
  }
  LibSd::SdOfferAnswers(*message, *again);
  return 0;
}
