#include "ccZyntraFramework/KeyValueRequests.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/StringUtil.h"
#include "loggfunc/loggfunc.h"
#include "loggfunc/tracker.h"

namespace vlCommonClasses {

namespace {

// A "read all" from its start until its keyValueResponse is in its device's
// queue (or its answer said it failed).
struct Read {
  uint32_t id = 0;
  std::string device;
  CQvsAdmission admission;
  bool handling = true;          // its request's answer is not given yet
  bool valuesSent = false;       // values that answer it are in the queue
  uint64_t responsePlace = 0;    // its keyValueResponse's place behind them
  int outcome = -1;              // while handled: the values' outcome (1 delivered), -1 none yet
  bool failed = false;           // while handled: the read failed
  CZFWService* service = nullptr;  // referenced while its answer waits for its values
};
using ReadPtr = std::shared_ptr<Read>;

// The values that answer some reads, until their outcome is known.
struct ValuesGroup {
  std::vector<ReadPtr> reads;
  bool placed = false;  // the reads' responses have their places
  int outcome = -1;     // known before they were placed
};

// The request being handled on this thread.
struct Current {
  std::string device;
  uint32_t id = 0;
  bool resultMade = false;
  ZfwCode result = kZfwOk;
};
thread_local Current* t_current = nullptr;

void LogAnswered320(uint32_t id, const std::string& device, const char* why, int level) {
  QVN_LOGTS(level, kLogMaskGeneral, "keyValueRequest (ZMLid: %X) for '%s' %s", id,
            PrintableText(device).c_str(), why);
}

}  // namespace

struct CKeyValueRequests::State : std::enable_shared_from_this<CKeyValueRequests::State> {
  explicit State(CQvsSender& sender) : qvs(sender) {}

  CQvsSender& qvs;
  std::mutex lock;  // never held while the sender hands over or a service is answered
  std::map<std::string, std::vector<ReadPtr>> waiting;  // by device: reads waiting for values
  std::map<std::pair<std::string, uint32_t>, CQvsAdmission> writes;  // started, result to come

  // What to do once the lock is left.
  using Actions = std::vector<std::function<void()>>;

  // The read's end: its values were delivered or not (or never came).
  // Called with the lock held; what it sends goes into `actions`.
  void EndLocked(const ReadPtr& read, bool delivered, Actions& actions) {
    CQvsSender* sender = &qvs;
    const std::string device = read->device;
    const uint32_t id = read->id;
    const uint64_t place = read->responsePlace;
    CZFWService* service = read->service;
    read->service = nullptr;
    read->admission.Release();
    if (service) {
      // An answer that waited for its values.
      actions.push_back([sender, service, device, id, place, delivered] {
        if (delivered) {
          service->SendCompletion(true);
          FillOrSend(*sender, device, place, Response(id, kZfwOk));
        } else {
          LogAnswered320(id, device, "answered 320: its values could not be sent to QVS",
                         kLogInfo);
          service->SendFailure(kZfwCongestionTryAgain, true);
          if (place) sender->Cancel(device, place);
        }
        service->Release();
      });
      return;
    }
    actions.push_back([sender, device, id, place, delivered] {
      FillOrSend(*sender, device, place, Response(id, delivered ? kZfwOk : kZfwUnknownError));
    });
  }

  static void FillOrSend(CQvsSender& sender, const std::string& device, uint64_t place,
                         const CKeyValueResponseData& response) {
    if (place)
      sender.Fill(device, place, response, true);
    else
      sender.Send(response, device, true);
  }

  // The outcome of values that answer the group's reads (any thread).
  void OnValues(const std::shared_ptr<ValuesGroup>& group, bool delivered) {
    Actions actions;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (!group->placed) {
        group->outcome = delivered ? 1 : 0;
        return;  // told before their places were made: SendValues ends them
      }
      for (const ReadPtr& read : group->reads) {
        if (read->handling) {
          read->outcome = delivered ? 1 : 0;  // its handler answers
          continue;
        }
        EndLocked(read, delivered, actions);
      }
    }
    for (auto& action : actions) action();
  }

  void TakeWaitingLocked(const std::string& device, std::vector<ReadPtr>& reads) {
    const auto found = waiting.find(device);
    if (found == waiting.end()) return;
    reads = std::move(found->second);
    waiting.erase(found);
  }

  void FailLocked(const std::string& device, Actions& actions) {
    std::vector<ReadPtr> reads;
    TakeWaitingLocked(device, reads);
    for (const ReadPtr& read : reads) {
      if (read->handling) {
        read->failed = true;
        continue;
      }
      EndLocked(read, false, actions);
    }
  }
};

namespace {

// The device side as the batch logic sees it, watched: a read is registered
// as waiting for its values before it starts (its values may come at once),
// and whether a write started is known afterwards.
class CWatchedAccess : public IParameterAccess {
 public:
  using Register = std::function<ReadPtr()>;
  // False when the read was no longer waiting: values (or a failure) of the
  // device took it meanwhile, so it is answered by them.
  using Unregister = std::function<bool(const ReadPtr&)>;
  CWatchedAccess(IParameterAccess& inner, Register add, Unregister remove)
      : m_inner(inner), m_add(std::move(add)), m_remove(std::move(remove)) {}

  bool ReadAll() override {
    ReadPtr read = m_add();
    // A device busy with a read of its own refuses this one, yet that read's
    // values may take it from the line meanwhile: then it has its values,
    // and is answered as a read that started, its keyValueResponse in the
    // place kept behind them.
    if (m_inner.ReadAll() || !m_remove(read)) {
      m_read = std::move(read);
      return true;
    }
    return false;
  }
  bool KnowsDevice() override { return m_inner.KnowsDevice(); }
  bool ResetAll() override { return m_inner.ResetAll(); }
  bool Write(const std::map<std::string, std::string>& values, bool reset) override {
    m_wrote = m_inner.Write(values, reset);
    return m_wrote;
  }
  void InvalidateDefinitions() override { m_inner.InvalidateDefinitions(); }
  bool RefusedForNow() const override { return m_inner.RefusedForNow(); }

  const ReadPtr& StartedRead() const { return m_read; }
  bool Wrote() const { return m_wrote; }

 private:
  IParameterAccess& m_inner;
  Register m_add;
  Unregister m_remove;
  ReadPtr m_read;
  bool m_wrote = false;
};

}  // namespace

CKeyValueRequests::CKeyValueRequests(CQvsSender& qvs) : m_state(std::make_shared<State>(qvs)) {}

CKeyValueRequests::~CKeyValueRequests() = default;

CKeyValueResponseData CKeyValueRequests::Response(uint32_t requestId, ZfwCode status) {
  CKeyValueResponseData response;
  response.SetId(requestId);
  response.objectName = "parameter";
  response.overallStatus = status;
  return response;
}

void CKeyValueRequests::Handle(CZFWService& service, const CKeyValueRequestData& request,
                               const std::string& device, CKeyValueBatch& batch,
                               IParameterAccess& access) {
  const uint32_t id = request.GetId();
  CQvsAdmission admission = m_state->qvs.Admit(device);
  if (!admission.Admitted()) {
    // The service is told to try again, never answered as done without its result.
    LogAnswered320(id, device, (std::string("refused with 320: ") + admission.Why()).c_str(),
                   kLogError);
    service.SendFailure(kZfwCongestionTryAgain, true);
    return;
  }
  State& state = *m_state;
  CWatchedAccess watched(
      access,
      [&] {
        auto read = std::make_shared<Read>();
        read->id = id;
        read->device = device;
        std::lock_guard<std::mutex> guard(state.lock);
        state.waiting[device].push_back(read);
        return read;
      },
      [&](const ReadPtr& read) {
        std::lock_guard<std::mutex> guard(state.lock);
        const auto found = state.waiting.find(device);
        if (found == state.waiting.end()) return false;
        auto& reads = found->second;
        const auto it = std::find(reads.begin(), reads.end(), read);
        if (it == reads.end()) return false;
        reads.erase(it);
        if (reads.empty()) state.waiting.erase(found);
        return true;
      });
  Current current{device, id};
  Current* const outer = t_current;
  t_current = &current;
  const KeyValueAnswer answer = batch.Handle(request, device, watched);
  t_current = outer;

  // A result made while it was handled goes after the answer.
  const auto sendResultMade = [&] {
    if (current.resultMade) m_state->qvs.Send(Response(id, current.result), device, true);
  };
  if (answer == KeyValueAnswer::kFailure400) {
    if (watched.RefusedForNow()) {
      LogAnswered320(id, device, "answered 320: the device is busy, try again", kLogInfo);
      service.SendFailure(kZfwCongestionTryAgain, true);
    } else {
      service.SendFailure(kZfwUnknownError, true);
    }
    sendResultMade();
    return;
  }
  const ReadPtr& read = watched.StartedRead();
  if (answer == KeyValueAnswer::kCompletionAndStatus200 && read) {
    State::Actions actions;
    bool failed = false;
    bool answerNow = true;
    {
      std::lock_guard<std::mutex> guard(state.lock);
      read->handling = false;
      if (read->failed) {
        failed = true;
      } else if (read->outcome >= 0) {
        // Its values were sent and their outcome is known already.
        read->service = &service;
        service.AddRef();
        state.EndLocked(read, read->outcome == 1, actions);
        answerNow = false;
      } else if (read->valuesSent) {
        // Answered from what the program holds: the answer follows the
        // values, and the place of its keyValueResponse holds its room.
        read->service = &service;
        service.AddRef();
        answerNow = false;
      } else {
        // Over the line: its room is held until its values come.
        read->admission = std::move(admission);
      }
    }
    admission.Release();
    if (failed) {
      service.SendFailure(kZfwUnknownError, true);
    } else if (answerNow) {
      service.SendCompletion(true);  // over the line: the values follow
    }
    for (auto& action : actions) action();
    return;
  }

  service.SendCompletion(true);
  if (answer == KeyValueAnswer::kCompletionAndStatus200) {
    m_state->qvs.Send(Response(id, kZfwOk), device, true);
  } else if (current.resultMade) {
    sendResultMade();
  } else if (watched.Wrote()) {
    // Its result comes when the write ends.
    std::lock_guard<std::mutex> guard(state.lock);
    state.writes[{device, id}] = std::move(admission);
  }
}

bool CKeyValueRequests::SendValues(const CKeyValueRequestData& values,
                                   const std::string& device) {
  State& state = *m_state;
  auto group = std::make_shared<ValuesGroup>();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.TakeWaitingLocked(device, group->reads);
  }
  if (group->reads.empty()) return state.qvs.Send(values, device, true);
  QvsSendOptions options;
  std::weak_ptr<State> weak = m_state;
  options.onOutcome = [weak, group](bool delivered) {
    if (const std::shared_ptr<State> live = weak.lock()) live->OnValues(group, delivered);
  };
  const bool sent = state.qvs.Send(values, device, true, options);
  State::Actions actions;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    if (!sent) group->outcome = 0;
    for (const ReadPtr& read : group->reads) {
      read->valuesSent = true;
      if (group->outcome >= 0) {
        if (read->handling)
          read->outcome = group->outcome;
        else
          state.EndLocked(read, group->outcome == 1, actions);
        continue;
      }
      // Its keyValueResponse's place, right behind the values.
      read->responsePlace = state.qvs.Reserve(device);
      read->admission.Release();
    }
    group->placed = true;
  }
  for (auto& action : actions) action();
  return sent;
}

bool CKeyValueRequests::SendResult(const std::string& device, uint32_t requestId,
                                   ZfwCode status) {
  if (t_current && t_current->device == device && t_current->id == requestId) {
    t_current->resultMade = true;
    t_current->result = status;
    return true;
  }
  CQvsAdmission admission;
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    const auto found = m_state->writes.find({device, requestId});
    if (found != m_state->writes.end()) {
      admission = std::move(found->second);
      m_state->writes.erase(found);
    }
  }
  return m_state->qvs.Send(Response(requestId, status), device, true);
}

void CKeyValueRequests::ReadFailed(const std::string& device) {
  State::Actions actions;
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->FailLocked(device, actions);
  }
  for (auto& action : actions) action();
}

void CKeyValueRequests::DeviceGone(const std::string& device) {
  State::Actions actions;
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->FailLocked(device, actions);
    for (auto it = m_state->writes.begin(); it != m_state->writes.end();)
      it = it->first.first == device ? m_state->writes.erase(it) : std::next(it);
  }
  for (auto& action : actions) action();
}

void CKeyValueRequests::EndAll() {
  State::Actions actions;
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    std::vector<std::string> devices;
    for (const auto& entry : m_state->waiting) devices.push_back(entry.first);
    for (const std::string& device : devices) m_state->FailLocked(device, actions);
    m_state->writes.clear();
  }
  for (auto& action : actions) action();
}

}  // namespace vlCommonClasses
