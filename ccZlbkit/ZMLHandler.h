#pragma once
// The dispatcher that the ZFW handler thread reports to: received messages,
// the outcomes of sent blocks and the thread's wake-ups.
#include <string>

#include "ccSocket/ZlnBlock.h"
#include "ccZlbkit/ZFW.h"
#include "zlb_util/ZlnAddress.h"

namespace vlCommonClasses {

class CZFWHandler;

class CZMLHandler {
 public:
  CZMLHandler() = default;
  CZMLHandler(const CZMLHandler&) = delete;
  CZMLHandler& operator=(const CZMLHandler&) = delete;
  virtual ~CZMLHandler() = default;

  // Called on the ZFW handler thread after a requested wake-up.
  virtual void OnAlive() {}

  // Attaches the ZFW handler once; false for none or a second one.
  bool SetZFWHandler(CZFWHandler* handler);
  CZFWHandler* GetZFWHandler() const { return m_zfwHandler; }
  // The attached ZFW handler's own address; empty without one.
  CZfwAddress GetOwnAddress() const;

  // A received message: the block that carried it, the ZFW request or
  // response read from it (or none; it lives only for the call) and the ZML
  // payload text.
  virtual void OnServiceReceived(CZlnBlock* block, CZFW* zfw, const std::string& zml) {}
  // The outcome of a sent block, on the ZFW handler thread.
  virtual void OnBlockFailed(CZlbkitZlnBlock* block) {}
  virtual void OnBlockDelivered(CZlbkitZlnBlock* block) {}

 private:
  CZFWHandler* m_zfwHandler = nullptr;
};

}  // namespace vlCommonClasses
