#pragma once
// A simulated management service (QVS) on UDP 127.0.0.1, speaking ZLN frames
// with message documents (ZFW delivery part and ZML payload) to a program.
//
// It acknowledges every ZLN request frame it receives, enciphers the bodies of
// its own frames, answers each ZFW request with an Acceptance carrying a
// configured code (200 by default; optionally a Completion as well, and a code
// other than 200 goes out as a failure at the lowest level asked for), sends
// requests of its own (Login "Refresh", keyValueRequest "read all", batches of
// "set", fileDownloadRequest) and records every payload it receives as one
// line of JSON, to a file and/or a stream, and in memory for tests.
//
// One worker thread owns the socket and every ZLN object; the public calls
// only queue work for it and read what it recorded, under one lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/event.h"
#include "sim/zln_endpoint.h"

namespace qvn::sim {

constexpr uint16_t kQvsPort = 10138;
constexpr char kQvsAppName[] = "ZivOrodoroDov";

// One payload the simulator received, as recorded.
struct QvsRecord {
  uint64_t seq = 0;     // 1, 2, ... in arrival order
  uint64_t ms = 0;      // milliseconds since the simulator started
  std::string from;     // the ZLN From text
  std::string kind;     // "request", "response", "unreadable", or "undelivered" (a
                        // request of the simulator's own that its transport gave up)
  std::string refId;
  // Requests.
  std::string dest;
  std::string orig;
  std::string respAddr;
  bool asksAcceptance = false;
  bool asksTrying = false;
  bool asksCompletion = false;
  int ttl = -1;  // the TTL element's value, -1 when absent
  std::string className;
  std::string zml;  // the payload text, the content of "Passwd" masked
  // Responses.
  std::string type;  // "Acceptance", "Trying", "Completion", ... or "none"
  int code = -1;     // the first DelivStat code, -1 when none
  // Unreadable bodies: why.
  std::string reason;
  std::string json;  // the line as written (without the line feed)
};

// A request the simulator sends to a program.
struct QvsRequest {
  std::string to;   // ZFW address of the program, e.g. "4711@127.0.0.1/:10178"
  std::string zml;  // the payload text
  bool acceptance = true;
  bool trying = false;
  bool completion = true;
  int priority = -1;     // DelivReq Priority; -1 leaves it out
  std::string exclude{};  // one exclude address; "" for none
};

struct QvsSimOptions {
  uint16_t port = kQvsPort;  // 0 takes a free port (see Port())
  int answerCode = 200;
  bool answerCompletion = false;
  std::string recordPath;   // JSON lines are appended here; "" for none
  FILE* echo = nullptr;     // JSON lines are also written here (flushed per line)
  size_t keepRecords = 100000;  // records held in memory; the oldest go first
};

class QvsSim {
 public:
  explicit QvsSim(QvsSimOptions options = {});
  ~QvsSim();
  QvsSim(const QvsSim&) = delete;
  QvsSim& operator=(const QvsSim&) = delete;

  // Binds 127.0.0.1:<port> and starts the worker. False (with a reason) when
  // the port cannot be bound or the record file cannot be opened.
  bool Start(std::string* error = nullptr);
  void Stop();

  uint16_t Port() const { return m_zln.Port(); }
  // The service's own address text, "127.0.0.1/ZivOrodoroDov:<port>".
  std::string Address() const;

  // Apply to requests recorded after the call.
  void SetAnswerCode(int code) { m_answerCode = code; }
  void SetAnswerCompletion(bool on) { m_answerCompletion = on; }
  // Off: requests are acknowledged and recorded but never answered.
  void SetAnswering(bool on) { m_answering = on; }
  // On: every datagram is dropped unread, nothing is acknowledged or answered,
  // as if the service had gone; its own transfers still run out.
  void SetDeaf(bool on) { m_deaf = on; }
  // A lossy link: the datagrams that arrive from now on are counted from 1,
  // and each one for which `drop` answers true is dropped unread. An empty
  // function loses none. `drop` runs on the worker and must not call the
  // simulator.
  void SetLoss(std::function<bool(uint64_t)> drop);
  // A link that repeats itself: the datagrams that arrive from now on are
  // counted from 1, and each one for which `twice` answers true is handled a
  // second time right after the first (acknowledged again; a repeated frame
  // is recorded once). An empty function repeats none. Runs on the worker.
  void SetDuplicates(std::function<bool(uint64_t)> twice);
  // A slow link: the datagrams that arrive from now on are counted from 1,
  // and each one is held for the milliseconds `holdMs` returns before it is
  // handled, so its acknowledgement and answers are late by as much; those
  // after it wait behind it, in the order they came. An empty function holds
  // none (datagrams held already are still handled when due). Runs on the
  // worker.
  void SetHold(std::function<int(uint64_t)> holdMs);
  // A slow service: each answer to a request recorded from now on goes out
  // the milliseconds `delayMs` returns after the request was recorded (the
  // code and levels are those in force then); answers due apart may overtake
  // each other. An empty function answers at once. Runs on the worker.
  void SetAnswerDelay(std::function<int()> delayMs);
  // Deaf to one device: a message whose originator's user part is `user`
  // (the device id of a program's message) is dropped unread when its last
  // fragment arrives: not acknowledged, not recorded, not answered. Other
  // messages are handled as before. "" hears every device.
  void SetDeafTo(const std::string& user);

  // Queues a request for sending; returns its RefId, "" when `to` is not an
  // address of a program (no ip or no application port) or the request
  // cannot be written.
  std::string Send(const QvsRequest& request);
  // Sends and waits for its answers: until one comes at the highest level the
  // request asked for, or one with a code other than 200, or the time-out.
  // Returns the answers received (possibly none).
  std::vector<QvsRecord> SendAndWait(const QvsRequest& request, std::chrono::milliseconds timeout);

  // True when the answers hold one at the highest level the request asked
  // for, or one with a code other than 200: no further answer is due.
  static bool Settled(const QvsRequest& request, const std::vector<QvsRecord>& answers);

  // The first record after `afterSeq` that matches, waiting at most `timeout`.
  // `match` runs under the simulator's lock: it must not call the simulator.
  std::optional<QvsRecord> WaitFor(const std::function<bool(const QvsRecord&)>& match,
                                   std::chrono::milliseconds timeout, uint64_t afterSeq = 0);
  // The responses received so far for a RefId, in arrival order.
  std::vector<QvsRecord> AnswersFor(const std::string& refId) const;
  std::vector<QvsRecord> Records() const;
  // The records held whose seq is above `afterSeq`, in order: a reader that
  // keeps up takes each once, without copying the whole record each time.
  std::vector<QvsRecord> RecordsAfter(uint64_t afterSeq) const;
  uint64_t LastSeq() const;
  // MonotonicMs when Start() began: a record's `ms` counts from here.
  uint64_t StartMs() const { return m_startMs; }

  // ZLN transport counters: request frames acknowledged, own messages whose
  // transfer ended acknowledged or failed, and those still under way.
  uint64_t Acknowledged() const { return m_acknowledged; }
  uint64_t Delivered() const { return m_delivered; }
  uint64_t Failed() const { return m_failed; }
  // Waits until every queued message has been acknowledged or has failed.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  struct Outgoing {
    std::string body;
    std::string contentType;
    std::string ip;
    uint16_t appPort = 0;
    std::string refId;  // a request's; "" for an answer
  };
  void Run();
  void Handle(const char* data, size_t length);
  void HandleDocument(const std::string& from, const std::string& body,
                      const std::string& contentType, const std::string& peerIp,
                      uint16_t peerAppPort);
  void Answer(const QvsRecord& request, const std::string& peerIp, uint16_t peerAppPort, int code,
              bool completion);
  // A datagram as it came: through the loss, repeat and hold hooks.
  void Arrived(const char* data, size_t length);
  // Handles the held datagrams and sends the late answers that are due;
  // returns the milliseconds to the next one due, at most `idleMs`.
  int RunDue(int idleMs);
  void StartTransfer(Outgoing out);
  // A message of its own was delivered or failed: counted, no longer busy.
  void TransferEnded(bool delivered, const std::string& refId);
  void Record(QvsRecord record);

  QvsSimOptions m_options;
  std::atomic<int> m_answerCode;
  std::atomic<bool> m_answerCompletion;
  std::atomic<bool> m_answering{true};
  std::atomic<bool> m_deaf{false};
  std::mutex m_lossLock;
  std::function<bool(uint64_t)> m_loss;  // under m_lossLock
  uint64_t m_arrived = 0;                 // under m_lossLock
  std::function<bool(uint64_t)> m_twice;  // under m_lossLock
  uint64_t m_arrivedTwice = 0;            // under m_lossLock
  std::function<int(uint64_t)> m_hold;    // under m_lossLock
  uint64_t m_arrivedHold = 0;             // under m_lossLock
  std::function<int()> m_answerDelay;     // under m_lossLock
  std::string m_deafTo;                   // under m_lossLock
  // Worker only: datagrams held by a slow link, due in order, and answers
  // of a slow service by when they are due.
  struct Held {
    uint64_t dueMs;
    std::string bytes;
  };
  std::deque<Held> m_held;
  struct LateAnswer {
    QvsRecord request;
    std::string ip;
    uint16_t appPort;
    int code;
    bool completion;
  };
  std::multimap<uint64_t, LateAnswer> m_lateAnswers;
  std::set<std::string> m_deafTransfers;  // worker only: transfers not heard
  FILE* m_file = nullptr;
  uint64_t m_startMs = 0;

  platform::Event m_wake{false, false};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;

  // Worker only, but for Start and Stop around it.
  ZlnEndpoint m_zln;

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<Outgoing> m_queue;         // under m_lock
  std::deque<QvsRecord> m_records;      // under m_lock
  uint64_t m_seq = 0;                   // under m_lock
  size_t m_busy = 0;                    // queued or under way, under m_lock

  std::atomic<uint64_t> m_acknowledged{0};
  std::atomic<uint64_t> m_delivered{0};
  std::atomic<uint64_t> m_failed{0};

 public:
  // A service that has lost one device: requests for which `ignore` answers
  // true are acknowledged and recorded but never answered; the rest are
  // answered as set. An empty function answers all. `ignore` runs on the
  // worker and must not call the simulator.
  void SetUnanswered(std::function<bool(const QvsRecord&)> ignore);

 private:
  std::mutex m_unansweredLock;
  std::function<bool(const QvsRecord&)> m_unanswered;  // under m_unansweredLock
};

// The message document (ZFW request and payload) that Send would send from
// the service address `from`: its text and content type; returns the RefId,
// "" when `to` is not an address of a program or the request cannot be
// written.
std::string QvsRequestDocument(const QvsRequest& request, const std::string& from,
                               std::string* body, std::string* contentType);

// ---- Payloads the simulator sends ----

// A Login with the Action "Refresh": every device announces itself again.
std::string QvsLoginZml(const std::string& action = "Refresh");
// A keyValueRequest with one "read all" action.
std::string QvsReadAllZml(uint32_t id, const std::string& object = "parameter");
// A keyValueRequest with one "set" action per pair; "synchronized" first when
// `opens`, "completed" last when `closes`.
std::string QvsSetZml(uint32_t id, const std::vector<std::pair<std::string, std::string>>& values,
                      bool opens = false, bool closes = false,
                      const std::string& object = "parameter");
// A fileDownloadRequest of type "new" with a URI location.
std::string QvsFileDownloadZml(uint32_t id, const std::string& content,
                               const std::string& location, const std::string& version = "");

// ---- Scripts ----

// One step of a script: a request to send (and wait for its answers), or a
// pause of `pauseMs`.
struct QvsScriptStep {
  std::optional<QvsRequest> request;
  int pauseMs = 0;
};

// Parses a script, one command a line ('#' starts a comment):
//   to ADDRESS                    destination of the following requests
//   asks [acceptance] [trying] [completion]   answers the following requests ask for
//   login [ACTION]                Login, Action "Refresh" by default
//   read-all [OBJECT]             keyValueRequest "read all"
//   set [OBJECT] KEY=VALUE ...    one keyValueRequest of "set" actions
//   batch SIZE KEY=VALUE ...      "set" actions in requests of SIZE, framed by
//                                 "synchronized" and "completed"
//   download CONTENT LOCATION [VERSION]   fileDownloadRequest
//   pause MS                      wait before the next step
// `to` is the destination until a "to" line names another. ZML ids count up
// from *nextId. False with "line N: ..." in *error on the first bad line.
bool ParseQvsScript(const std::string& text, const std::string& to, uint32_t* nextId,
                    std::vector<QvsScriptStep>* steps, std::string* error);

// ---- JSON ----

// The text as a JSON string literal (quotes included); bytes that are not
// valid UTF-8 are written as \u00XX.
std::string JsonQuote(const std::string& text);
// The text with the content of every "Passwd" element replaced by "***".
std::string MaskPasswd(const std::string& zml);

}  // namespace qvn::sim
