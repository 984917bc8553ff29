#include "ccZlbkit/ZMLHandler.h"

#include "ccZlbkit/ZFWHandler.h"

namespace vlCommonClasses {

bool CZMLHandler::SetZFWHandler(CZFWHandler* handler) {
  if (!handler || m_zfwHandler) return false;
  m_zfwHandler = handler;
  return true;
}

CZfwAddress CZMLHandler::GetOwnAddress() const {
  return m_zfwHandler ? m_zfwHandler->GetOwnAddress() : CZfwAddress();
}

}  // namespace vlCommonClasses
