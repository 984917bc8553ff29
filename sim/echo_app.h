#pragma once
// A small application on the whole messaging stack: one UDP socket on
// 127.0.0.1, direct sending, and a keyValueRequest handler that can post its
// services to a worker thread. Used by the service-template tests and the
// exchange benchmark against the management-service simulator.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ccSocket/SocketCommunication.h"
#include "ccZlbkit/ZMLHandler.h"
#include "ccZyntraFramework/ZFWServiceHandlerTemplate.h"
#include "queue_threads/ZKTThread.h"
#include "zml_data/KeyValueData.h"

namespace echo_app {

using namespace vlCommonClasses;
using KvService = CZFWServiceTemplate<CKeyValueRequestData>;
using KvHandlerBase = CZKTServiceHandlerTemplate<KvService, CKeyValueRequestData>;

// Answers every keyValueRequest with Acceptance and Completion unless the
// test gives it another action; notes where and in which order it ran.
class KvHandler : public KvHandlerBase {
 public:
  explicit KvHandler(IZKTPostThreadMsg* target = nullptr) : KvHandlerBase(target) {}

  void OnReceived(KvService* service) override {
    if (recordEach) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_dispatchThreads.push_back(std::this_thread::get_id());
    }
    KvHandlerBase::OnReceived(service);
  }
  void ProcessReceived(KvService* service) override {
    if (recordEach) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_processThreads.push_back(std::this_thread::get_id());
      m_processed.push_back(service->objectName);
    }
    // Counted before any answer goes out: a test that sees an answer may
    // then read the count of every request handled up to this one.
    ++m_count;
    if (action) {
      action(*service);
    } else {
      service->SendAcceptance();
      service->SendCompletion(true);
    }
  }

  int Processed() const { return m_count.load(); }
  std::vector<std::string> ProcessedObjects() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_processed;
  }
  std::vector<std::thread::id> DispatchThreads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dispatchThreads;
  }
  std::vector<std::thread::id> ProcessThreads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_processThreads;
  }

  // Set before the stack starts.
  std::function<void(KvService&)> action;
  // Off: only the count is kept, so a long run holds nothing per request.
  bool recordEach = true;

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_processed;
  std::vector<std::thread::id> m_dispatchThreads;
  std::vector<std::thread::id> m_processThreads;
  std::atomic<int> m_count{0};
};

// The worker that takes posted services.
class Worker : public CZKTThread {};

class EchoApp {
 public:
  // With `worker`, received services go to a worker thread, which the caller
  // starts (StartWorker) when it wants them processed.
  explicit EchoApp(bool worker) : handler(worker ? &m_worker : nullptr) {}
  ~EchoApp() { Stop(); }

  // Opens a free port and starts socket, stack and (without a worker to hold
  // back) nothing else. Extra handlers are registered after the key/value one.
  bool Start(const std::vector<CServiceHandler*>& extra = {}) {
    if (!stack.OpenByPort(&comm, 0)) return false;
    port = stack.GetOwnAddress().GetAppPort();
    stack.SetDirectMode();
    stack.AddServiceHandler(&handler);
    handler.SetUserRule(1);
    handler.SetQueryRule(1);
    for (CServiceHandler* h : extra) {
      stack.AddServiceHandler(h);
      if (auto* z = dynamic_cast<CZFWServiceHandler*>(h)) {
        z->SetUserRule(1);
        z->SetQueryRule(1);
      }
    }
    comm.SetThreaded(true);
    if (!comm.Start()) return false;
    m_started = stack.Start();
    return m_started;
  }
  bool StartWorker() {
    m_workerStarted = m_worker.Start();
    return m_workerStarted;
  }
  // The worker first: what it runs still answers through the stack.
  void Stop() {
    if (m_workerStarted) {
      m_worker.Stop(true);
      m_workerStarted = false;
    }
    if (m_started) {
      stack.Stop();
      comm.Shutdown();
      m_started = false;
    }
  }
  // The address the simulator sends to, with a device id as user part.
  std::string Address(const std::string& user = "4711") const {
    return user + "@127.0.0.1/App:" + std::to_string(port);
  }
  CZKTThread& GetWorker() { return m_worker; }

  CSocketCommunication comm;
  CZYNTRAHandler stack;
  KvHandler handler;
  uint16_t port = 0;

 private:
  Worker m_worker;
  bool m_started = false;
  bool m_workerStarted = false;
};

}  // namespace echo_app
