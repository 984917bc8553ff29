#pragma once
// Typed service handlers. An application instantiates one of these templates
// over a payload class T (with S = CZFWServiceTemplate<T>) and overrides one
// operation: OnReceived, or ProcessReceived for the handler that can hand its
// services to a worker thread. The handler takes the requests whose ZML class
// is T's, builds the typed service from the received text, answers requests
// excluded by their own exclude list, and passes the outcomes of the service's
// blocks on to typed callbacks.
//
// Header only: the distribution list in ccZlbkit derives from the generic
// instance, and everything needed here lives in ccZlbkit and the queue threads.
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "ccZlbkit/Service.h"
#include "ccZlbkit/ServiceHandler.h"
#include "queue_threads/ZKTThread.h"
#include "common/StringUtil.h"
#include "loggfunc/loggfunc.h"
#include "zlb_util/status_codes.h"
#include "zml_data/GenericZMLDataStr.h"

namespace vlCommonClasses {

namespace service_handler_detail {

// Payload classes of one ZML class have a static IsClass; the generic payload
// held as text has none and takes every class.
template <class T, class = void>
struct HasClassTest : std::false_type {};
template <class T>
struct HasClassTest<T, std::void_t<decltype(T::IsClass(std::declval<const std::string&>()))>>
    : std::true_type {};

template <class T>
bool IsPayloadClass(const std::string& className) {
  if constexpr (HasClassTest<T>::value) {
    return T::IsClass(className);
  } else {
    (void)className;
    return true;
  }
}

// The queue position of a received service: 100 x (priority + 1), so 400 for
// the default priority 3. A priority from the wire outside what the formula
// can express is held to the nearest value the queue can take.
inline uint32_t QueuePriority(int servicePriority) {
  const long long value = 100LL * (static_cast<long long>(servicePriority) + 1);
  if (value < 0) return 0;
  if (value > static_cast<long long>(std::numeric_limits<uint32_t>::max()))
    return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

}  // namespace service_handler_detail

template <class S, class T>
class CZFWServiceHandlerTemplate : public CZFWServiceHandler {
 public:
  using ServiceType = S;
  using PayloadType = T;

  CZFWServiceHandlerTemplate() = default;
  ~CZFWServiceHandlerTemplate() override = default;

  // Builds the service; an excluded request is answered with Completion, any
  // other goes to OnReceived. False (answered 410 by the dispatcher) when the
  // service cannot be built.
  bool CreateAndDispatch(CZlnBlock* block, CZFWRequest* request,
                         const std::string& zml) override {
    S* service = CreateService(block, request, zml);
    if (!service) return false;
    if (IsExcludedDestination(*request)) {
      service->SendCompletion(true);
    } else {
      OnReceived(service);
    }
    // The service lives on only where someone took a reference.
    service->Release();
    return true;
  }

  void OnSendFailed(CService* service) override {
    if (S* s = dynamic_cast<S*>(service)) OnServiceSendFailed(s);
  }
  void OnSendSucceeded(CService* service) override {
    if (S* s = dynamic_cast<S*>(service)) OnServiceSendSucceeded(s);
  }
  void OnReplyFailed(CService* service, int level) override {
    if (S* s = dynamic_cast<S*>(service)) OnServiceReplyFailed(s, level);
  }
  void OnReplySucceeded(CService* service, int level) override {
    if (S* s = dynamic_cast<S*>(service)) OnServiceReplySucceeded(s, level);
  }

  bool CanHandle(const std::string& className, const CZfwAddress& destination) override {
    return service_handler_detail::IsPayloadClass<T>(className) && AcceptsAddresses(destination);
  }

  // The application's entry for a received service. Without an override the
  // class is not served here.
  virtual void OnReceived(S* service) {
    service->SendFailure(kZfwServiceNotSupported, true);
  }
  virtual void OnServiceSendFailed(S*) {}
  virtual void OnServiceSendSucceeded(S*) {}
  virtual void OnServiceReplyFailed(S*, int) {}
  virtual void OnServiceReplySucceeded(S*, int) {}

  // A new service over the received request with one reference, which
  // belongs to the caller; null (with a log line) when the payload cannot be
  // read from the text.
  S* CreateService(CZlnBlock* block, CZFWRequest* request, const std::string& zml) {
    (void)block;
    try {
      return new S(this, *request, zml, GetKeepText());
    } catch (const std::runtime_error& e) {
      // The reason may quote the received text.
      QVN_LOG(kLogDebug, kLogMaskService, "(%s) Can't create block object from received data.",
              PrintableText(e.what()).c_str());
    } catch (...) {
      QVN_LOG(kLogError, 0, "Out of memory?");
    }
    return nullptr;
  }
};

template <class S, class T>
class CZKTServiceHandlerTemplate;

// Carries one received service to the handler's worker thread. It holds a
// reference to the service until it is destroyed, whether it ran or was
// refused by the queue.
template <class S, class T>
class CZKTRecHandlerHelperThreadMsg : public CZKTRecHandlerHelperBaseThreadMessage {
 public:
  CZKTRecHandlerHelperThreadMsg(CZKTServiceHandlerTemplate<S, T>* handler, S* service)
      : m_handler(handler), m_service(service) {
    m_service->AddRef();
  }
  ~CZKTRecHandlerHelperThreadMsg() override { m_service->Release(); }

  void Execute(CZKTThread*) override { m_handler->ProcessReceived(m_service); }

 private:
  CZKTServiceHandlerTemplate<S, T>* m_handler;
  S* m_service;
};

template <class S, class T>
class CZKTServiceHandlerTemplate : public CZFWServiceHandlerTemplate<S, T> {
 public:
  // Without a post target every service is processed at once on the thread
  // that dispatched it.
  explicit CZKTServiceHandlerTemplate(IZKTPostThreadMsg* postTarget = nullptr)
      : m_postTarget(postTarget) {}
  ~CZKTServiceHandlerTemplate() override = default;

  void OnReceived(S* service) override {
    if (!m_postTarget) {
      ProcessReceived(service);
      return;
    }
    auto* message = new CZKTRecHandlerHelperThreadMsg<S, T>(this, service);
    const uint32_t priority = service_handler_detail::QueuePriority(service->GetPriority());
    // A refused message is deleted by the queue, which gives its reference back.
    if (m_postTarget->PostThreadMsg(message, false, priority) == 0)
      service->SendFailure(kZfwCongestionTryAgain, true);
  }

  // The application's entry for a received service, on the worker thread
  // when there is a post target.
  virtual void ProcessReceived(S* service) {
    service->SendFailure(kZfwServiceNotSupported, true);
  }

  IZKTPostThreadMsg* GetPostTarget() const { return m_postTarget; }

 private:
  IZKTPostThreadMsg* m_postTarget;
};

// The handler an application registers for the received services of one
// payload class, each processed at once on the dispatching thread.
template <class T>
using CZKTPayloadHandler = CZKTServiceHandlerTemplate<CZFWServiceTemplate<T>, T>;

// The handler for payloads of any class held as text.
using CGenericZMLStrHandler =
    CZKTServiceHandlerTemplate<CZFWServiceTemplate<CGenericZMLDataStr>, CGenericZMLDataStr>;

}  // namespace vlCommonClasses
