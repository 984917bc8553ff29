// The key-number readout: every R410K module's test menu is opened through
// the central unit, the menu item with the module key number is chosen and
// the number read off the screen text. The module then becomes a device
// under an id made of its address and key number.
#include "common/Clock.h"
#include "common/StringUtil.h"
#include "loggfunc/loggfunc.h"
#include "loggfunc/tracker.h"
#include "pager_handler/TRVSerialCommunication.h"
#include "pager_handler/TrvBlocks.h"

using vlCommonClasses::CCriticalSectionLock;

namespace {

constexpr char kMenuLabel[] = "Read Licence Code";
constexpr char kKeyLabel[] = "Module Key Number:";
// The key number follows the label and one blank.
constexpr size_t kKeyOffset = sizeof kKeyLabel;  // label length + 1
constexpr size_t kKeyLength = 8;

}  // namespace

std::string CTRVSerialCommunication::ModuleDeviceId(const std::string& address,
                                                    const std::string& keyNumber) {
  if (address.size() == 5) return "C" + address.substr(0, 2) + "-" + keyNumber;
  return "*" + keyNumber;
}

void CTRVSerialCommunication::StartTestMenuReadout() {
  bool queued;
  {
    CCriticalSectionLock table(m_tableLock);
    // The tick saw the list complete without the lock.
    if (OperationState() != kOpModuleListComplete) return;
    for (const auto& entry : m_modules)
      if (entry.second.type == kTrvModuleR410K) m_testMenuQueue.push_back(entry.second);
    queued = !m_testMenuQueue.empty();
    SetOperationState(queued ? kOpTestMenuOpen : kOpIdle);
  }
  if (queued) SendTestMenuRequest();
}

void CTRVSerialCommunication::SendTestMenuRequest() {
  CCriticalSectionLock table(m_tableLock);
  if (m_testMenuQueue.empty()) {
    SetOperationState(kOpIdle);
    return;
  }
  CTrvTestMenuBlock request;
  switch (OperationState()) {
    case kOpTestMenuOpen:
      request = CTrvTestMenuBlock(CTrvTestMenuBlock::kOpenCloseKey, "1");
      break;
    case kOpTestMenuItem:
      request = CTrvTestMenuBlock(CTrvTestMenuBlock::kScreenKey, "6");
      break;
    case kOpTestMenuClose:
      request = CTrvTestMenuBlock(CTrvTestMenuBlock::kOpenCloseKey, "0");
      break;
    default:
      QVN_LOG(kLogDebug, kLogMaskGeneral, "Unknown state");
      SetOperationState(kOpIdle);
      return;
  }
  QVN_LOG(kLogDebug, kLogMaskDetail, "Sending test menu request(mail)");
  // Also when it is not sent: the step's time-out moves the readout on.
  m_operationStepTime.store(GetPlatformTick());
  if (!SendMailed(m_testMenuQueue.front().address, request))
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send test menu request (mail)");
}

void CTRVSerialCommunication::OnTestMenuBlock(const CTrvBaseBlock& block) {
  const std::string text = CTrvTestMenuBlock(block).GetScreenText();
  // Read without the lock; each step tests it again under the lock, where a
  // lost connection may have ended the readout meanwhile.
  const int state = OperationStateUnlocked();
  if (state == kOpTestMenuOpen && text.find(kMenuLabel) != std::string::npos) {
    QVN_LOG(kLogDebug, kLogMaskDetail, "received test menu for reading module key");
    {
      CCriticalSectionLock table(m_tableLock);
      if (OperationState() != state) return;
      SetOperationState(kOpTestMenuItem);
    }
    SendTestMenuRequest();
    return;
  }
  if (state == kOpTestMenuItem) {
    const size_t at = text.find(kKeyLabel);
    if (at != std::string::npos && at + kKeyOffset + kKeyLength > text.size()) {
      // Too short to hold a key number; the step's time-out moves on.
      QVN_LOG(kLogDebug, kLogMaskGeneral, "Module key number cut short in test menu text %s",
              PrintableText(text).c_str());
      return;
    }
    if (at != std::string::npos) {
      const std::string key = WireText(text.substr(at + kKeyOffset, kKeyLength));
      QVN_LOG(kLogDebug, kLogMaskDetail, "received CTrvTestMenuBlock with Module key number %s!",
              key.c_str());
      ModuleRecord module;
      {
        CCriticalSectionLock table(m_tableLock);
        if (OperationState() != state || m_testMenuQueue.empty()) return;
        module = m_testMenuQueue.front();
      }
      module.deviceId = ModuleDeviceId(module.address, key);
      if (m_listener)
        m_listener->OnDeviceAdded(module.deviceId, module.typeName, module.version, "1.0",
                                  module.deviceId, key);
      {
        CCriticalSectionLock table(m_tableLock);
        m_modules.erase(module.address);
        m_modules[module.deviceId] = module;
        if (OperationState() != state) return;
        SetOperationState(kOpTestMenuClose);
      }
      SendTestMenuRequest();
      return;
    }
  }
  if (state == kOpTestMenuClose) {
    {
      CCriticalSectionLock table(m_tableLock);
      if (OperationState() != state) return;
      if (!m_testMenuQueue.empty()) m_testMenuQueue.pop_front();
      SetOperationState(kOpTestMenuOpen);
    }
    SendTestMenuRequest();
    return;
  }
  QVN_LOG(kLogDebug, kLogMaskDetail, "Ignoring received CTrvTestMenuBlock with data %s!",
          PrintableText(text).c_str());
}

void CTRVSerialCommunication::TickTestMenu() {
  PauseInLockGapForTest("test-menu time-out");
  {
    CCriticalSectionLock table(m_tableLock);
    // The tick chose this by the state it read without the lock; a readout
    // ended since (a lost connection) is not started again.
    const int state = OperationState();
    if (state != kOpTestMenuOpen && state != kOpTestMenuItem && state != kOpTestMenuClose)
      return;
    if (SincePlatformTick(m_operationStepTime.load()) < kTestMenuTimeoutMs) return;
    // A module that does not answer would hold the engine here until the
    // connection is lost: it is left out and the next one is read.
    if (!m_testMenuQueue.empty()) {
      QVN_LOG(kLogDebug, kLogMaskGeneral,
              "No answer to test menu request from module %s (state %u); left out of the "
              "key-number readout.",
              m_testMenuQueue.front().address.c_str(),
              static_cast<unsigned>(OperationState()));
      m_testMenuQueue.pop_front();
    }
    SetOperationState(kOpTestMenuOpen);
  }
  SendTestMenuRequest();
}
