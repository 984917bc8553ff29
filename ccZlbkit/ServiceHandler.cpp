/*
 * Implements the service handler's send path and the ZFW handler's two address checks. SendBlock
 * forwards to the owning ZML handler and yields false when no owner is set. AcceptsAddresses
 * applies the user and query rules to one address, and IsExcludedDestination walks the request's
 * numbered exclude list, comparing each entry with the request's destination.
 */
#include "ccZlbkit/ServiceHandler.h"

#include "ccZlbkit/ZMLHandler.h"
#include "common/StringUtil.h"
#include "loggfunc/loggfunc.h"

namespace vlCommonClasses {

namespace {

// kAbsent accepts only a missing part and kPresent only a present one; kEither and any other rule
// value accept both.
bool Allowed(int rule, bool present) {
  if (rule == CZFWServiceHandler::kAbsent) return !present;
  if (rule == CZFWServiceHandler::kPresent) return present;
  return true;
}

// The loopback address and the host's own address name the same host.
std::string HostIp(const std::string& ip) {
  return ip == "127.0.0.1" ? CSocketCommunication::GetHostAddress() : ip;
}

}  // namespace

bool CServiceHandler::SendBlock(CZlbkitZlnBlock* block, CZFW* zfw, CZMLData* payload) {
  return m_owner && m_owner->SendBlock(block, zfw, payload);
}

bool CZFWServiceHandler::AcceptsAddresses(const CZfwAddress& address) const {
  return Allowed(m_userRule, !address.GetRawUser().empty()) &&
         Allowed(m_queryRule, !address.GetQuery().empty());
}

bool CZFWServiceHandler::IsExcludedDestination(CZFWRequest& request) {
  CZfwAddress destination;
  if (!request.GetDestAddr(destination)) return false;
  const std::string destinationIp = HostIp(destination.GetIp());
  // Without an owner the own port is 0, and since an entry with port 0 never counts as a port
  // match, only the app name can then match.
  const uint16_t ownAppPort = GetOwner() ? GetOwner()->GetOwnAddress().GetAppPort() : 0;
  CZfwAddress excluded;
  // Entries are numbered from 1; the walk stops at the first number that is absent or does not
  // parse, so later entries are not checked.
  for (int i = 1; request.GetExclAddr(excluded, i); ++i) {
    if (destination.GetRawUser() != excluded.GetRawUser()) continue;
    if (destinationIp != HostIp(excluded.GetIp())) continue;
    // An empty app name or a port of 0 in an entry is not a wildcard; user and host must already
    // be equal before app or port are tried.
    const bool sameApp = !excluded.GetApp().empty() && destination.GetApp() == excluded.GetApp();
    const bool samePort = excluded.GetAppPort() != 0 && excluded.GetAppPort() == ownAppPort;
    if (sameApp || samePort) {
      QVN_LOG(kLogDebug, kLogMaskService, "ZML block to '%s' discarded due to exclude address",
              PrintableText(destination.ToString()).c_str());
      return true;
    }
  }
  return false;
}

}  // namespace vlCommonClasses
