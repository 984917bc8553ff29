#include "ccZyntraFramework/KeyValueBatch.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/StringUtil.h"
#include "loggfunc/loggfunc.h"
#include "loggfunc/tracker.h"

namespace vlCommonClasses {

CKeyValueBatch::CKeyValueBatch(size_t maxNames, size_t maxDevices)
    : m_maxNames(maxNames), m_maxDevices(maxDevices) {}

KeyValueAnswer CKeyValueBatch::Walk(const CKeyValueRequestData& request, bool known,
                                    State& state, DeviceCall& call, Refusal& refusal) const {
  for (const CKeyValueAction& action : request.actions) {
    switch (action.type) {
      case kKeyValueSynchronized:
        // A batch for a device that is not there would wait for a
        // "completed" that can write nothing, holding its place meanwhile.
        if (!known) {
          refusal = Refusal::kUnknownDevice;
          return KeyValueAnswer::kFailure400;
        }
        // A new batch: nothing of an earlier one that was never completed
        // carries over, a reset it asked for included.
        state.pending.clear();
        state.resetAtNextWrite = false;
        state.phase = Phase::kOpen;
        state.openedBy = request.GetId();
        break;
      case kKeyValueCompleted:
        // The close of a dropped batch: written now, it would hold only what
        // came after the drop, answered as the whole batch. Sent again (its
        // id), it is the same close, whatever the phase: it would close a
        // batch sent again before its end.
        if (state.refusedClose && state.refusedClose->closedBy == request.GetId()) {
          refusal = Refusal::kCloseSentAgain;
          return KeyValueAnswer::kFailure400;
        }
        if (state.phase == Phase::kDropped) {
          refusal = Refusal::kDroppedBatch;
          return KeyValueAnswer::kFailure400;
        }
        state.phase = Phase::kIdle;
        state.reloadAtNextWrite = true;
        break;
      case kKeyValueResetAll:
      case kKeyValueResetAllV2:
        if (state.phase == Phase::kOpen) {
          state.resetAtNextWrite = true;
          break;
        }
        // What the request gathered for a write is never written, so it must
        // not wait for a later one.
        state.pending.clear();
        state.resetAtNextWrite = false;
        call.kind = DeviceCall::kReset;
        return KeyValueAnswer::kCompletion;
      case kKeyValueReadAll:
        if (state.phase != Phase::kOpen) {
          state.pending.clear();
          state.resetAtNextWrite = false;
        }
        call.kind = DeviceCall::kRead;
        return KeyValueAnswer::kCompletionAndStatus200;
      case kKeyValueSet:
        // An open batch is kept between requests: more names than any
        // definition has name nothing a write could take.
        if (state.phase == Phase::kOpen && state.pending.size() >= m_maxNames &&
            state.pending.find(action.key) == state.pending.end()) {
          refusal = Refusal::kTooManyNames;
          return KeyValueAnswer::kFailure400;
        }
        state.pending[action.key] = action.value;
        break;
      default:  // "remove", "get" and anything unknown
        break;
    }
  }

  if (state.phase == Phase::kOpen) return KeyValueAnswer::kCompletionAndStatus200;
  if (state.pending.empty()) return KeyValueAnswer::kCompletion;
  call.kind = DeviceCall::kWrite;
  call.values = std::move(state.pending);
  call.reset = state.resetAtNextWrite;
  state.pending.clear();
  state.resetAtNextWrite = false;
  call.invalidate = state.reloadAtNextWrite;
  state.reloadAtNextWrite = false;
  return KeyValueAnswer::kCompletion;
}

bool CKeyValueBatch::StoreLocked(const std::string& device, State&& state) {
  const auto found = m_devices.find(device);
  if (state.IsIdle()) {
    if (found != m_devices.end()) m_devices.erase(found);
    return true;
  }
  if (found != m_devices.end()) {
    found->second = std::move(state);
    return true;
  }
  if (m_devices.size() >= m_maxDevices) {
    // Past the bound, room is made from the states that only wait for a
    // later write to carry out a "completed" or a reset, the memory of a
    // dropped batch last; an open batch is never pushed out.
    auto waiting = std::find_if(m_devices.begin(), m_devices.end(), [](const auto& entry) {
      return entry.second.phase == Phase::kIdle && !entry.second.refusedClose;
    });
    if (waiting == m_devices.end())
      waiting = std::find_if(m_devices.begin(), m_devices.end(), [](const auto& entry) {
        return entry.second.phase != Phase::kOpen;
      });
    if (waiting != m_devices.end()) {
      m_devices.erase(waiting);
    } else {
      return state.phase != Phase::kOpen;  // a state that is not a batch is simply not kept
    }
  }
  m_devices.emplace(device, std::move(state));
  return true;
}

KeyValueAnswer CKeyValueBatch::Handle(const CKeyValueRequestData& request,
                                      const std::string& device, IParameterAccess& access) {
  // Asked before the state is locked: the device side takes locks of its own.
  const bool opens = std::any_of(
      request.actions.begin(), request.actions.end(),
      [](const CKeyValueAction& action) { return action.type == kKeyValueSynchronized; });
  const bool known = !opens || access.KnowsDevice();
  DeviceCall call;
  KeyValueAnswer answer;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_devices.find(device);
    // Walked on a copy: a refused request leaves the state as it was.
    State state = found != m_devices.end() ? found->second : State();
    Refusal refusal = Refusal::kNone;
    answer = Walk(request, known, state, call, refusal);
    if (refusal == Refusal::kUnknownDevice) {
      QVN_LOGTS(kLogError, kLogMaskGeneral,
                "Parameter batch for device '%s' refused: the device is not known",
                PrintableText(device).c_str());
      return KeyValueAnswer::kFailure400;
    }
    if (refusal == Refusal::kDroppedBatch || refusal == Refusal::kCloseSentAgain) {
      // The refusal itself is kept: the batch has had its close.
      const DroppedBatch batch = refusal == Refusal::kDroppedBatch
                                     ? RefuseClose(found->second, request.GetId())
                                     : *state.refusedClose;
      QVN_LOGTS(kLogError, kLogMaskGeneral,
                "Parameter batch for device '%s' refused: \"completed\" for the batch request "
                "%u opened, which was dropped with %zu values (%s); nothing is written until "
                "the batch is sent again from its \"synchronized\"",
                PrintableText(device).c_str(), batch.openedBy, batch.values, batch.why);
      return KeyValueAnswer::kFailure400;
    }
    if (refusal == Refusal::kTooManyNames) {
      QVN_LOGTS(kLogError, kLogMaskGeneral,
                "Parameter batch for device '%s' refused: more than %zu names",
                PrintableText(device).c_str(), m_maxNames);
      return KeyValueAnswer::kFailure400;
    }
    if (!StoreLocked(device, std::move(state))) {
      QVN_LOGTS(kLogError, kLogMaskGeneral,
                "Parameter batch for device '%s' refused: %zu devices have a batch open",
                PrintableText(device).c_str(), m_maxDevices);
      return KeyValueAnswer::kFailure400;
    }
  }

  switch (call.kind) {
    case DeviceCall::kRead:
      return access.ReadAll() ? KeyValueAnswer::kCompletionAndStatus200
                              : KeyValueAnswer::kFailure400;
    case DeviceCall::kReset:
      return access.ResetAll() ? KeyValueAnswer::kCompletion : KeyValueAnswer::kFailure400;
    case DeviceCall::kWrite: {
      const bool written = access.Write(call.values, call.reset);
      if (call.invalidate) access.InvalidateDefinitions();
      return written ? KeyValueAnswer::kCompletion : KeyValueAnswer::kFailure400;
    }
    case DeviceCall::kNone:
      break;
  }
  return answer;
}

bool CKeyValueBatch::DropOpenBatch(State& state, const char* why, DroppedBatch& dropped) {
  if (state.phase != Phase::kOpen) return false;
  dropped.openedBy = state.openedBy;
  dropped.values = state.pending.size();
  dropped.why = why;
  // What the batch gathered goes, its reset with it ("synchronized" began it
  // afresh); a reload left by a batch completed before it stays.
  state.pending.clear();
  state.resetAtNextWrite = false;
  state.phase = Phase::kDropped;
  state.dropped = dropped;
  return true;
}

CKeyValueBatch::DroppedBatch CKeyValueBatch::RefuseClose(State& state, uint32_t closedBy) {
  state.dropped.closedBy = closedBy;
  state.refusedClose = state.dropped;
  state.dropped = DroppedBatch();
  state.phase = Phase::kIdle;
  return *state.refusedClose;
}

void CKeyValueBatch::LogDropped(const std::string& device, const DroppedBatch& dropped) {
  QVN_LOGTS(kLogInfo, kLogMaskGeneral,
            "Open parameter batch of device '%s' dropped: %s (opened by request %u, %zu values)",
            PrintableText(device).c_str(), dropped.why, dropped.openedBy, dropped.values);
}

void CKeyValueBatch::DropDevice(const std::string& device) {
  DroppedBatch dropped;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_devices.find(device);
    if (found == m_devices.end() ||
        !DropOpenBatch(found->second, "the device logged out", dropped))
      return;
  }
  LogDropped(device, dropped);
}

void CKeyValueBatch::DropAll() {
  std::vector<std::pair<std::string, DroppedBatch>> dropped;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& [device, state] : m_devices) {
      DroppedBatch batch;
      if (DropOpenBatch(state, "the management service asked for every device again", batch))
        dropped.emplace_back(device, batch);
    }
  }
  for (const auto& [device, batch] : dropped) LogDropped(device, batch);
}

size_t CKeyValueBatch::OpenBatches() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return static_cast<size_t>(std::count_if(m_devices.begin(), m_devices.end(),
                                           [](const auto& entry) {
                                             return entry.second.phase == Phase::kOpen;
                                           }));
}

}  // namespace vlCommonClasses
