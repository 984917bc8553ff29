/*
 * Runs a simulated management service on one worker thread. Start opens the optional record file
 * and the endpoint, then starts Run. Run waits on the wake event and the socket and passes each
 * datagram through Arrived's loss, repeat and hold hooks to Handle. Handle acknowledges ZLN
 * request frames and hands complete bodies to HandleDocument, which records them and answers
 * requests through Answer, either at once or later from m_lateAnswers. Public calls only queue
 * Outgoing work under m_lock, and m_busy counts queued and in-flight transfers until
 * TransferEnded. Record numbers each record, writes its JSON line and stores it, then notifies
 * m_changed so WaitFor, SendAndWait and WaitIdle wake.
 */
#include "sim/qvs.h"
#include "zml_data/libxml_util.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/clock.h"
#include "zlb_util/ZlnAddress.h"
#include "zlb_util/zfw_msgdoc.h"
#include "zlb_util/zfw_util.h"
#include "zlb_util/zln_internal.h"
#include "zlb_util/zln_util.h"
#include "zml_data/KeyValueData.h"
#include "zml_data/LoginData.h"
#include "zml_data/zml_core.h"

namespace qvn::sim {

namespace {

// How long the worker sleeps at most when nothing is due, so Stop() is never
// kept waiting long even if a wake-up were lost.
constexpr int kIdleWaitMs = 200;
// Messages not heard whose frames sent again are recognised; plenty for the
// few a program tries at once.
constexpr size_t kDeafTransfersKept = 4096;

// Gives the name stored in QvsRecord::type. Any other value, kZfwTypeNone included, becomes
// "none", which Settled never takes for a level.
const char* TypeName(int32_t type) {
  switch (type) {
    case kZfwTypeAcceptance: return "Acceptance";
    case kZfwTypeTrying: return "Trying";
    case kZfwTypeCompletion: return "Completion";
    case kZfwTypeRedirection: return "Redirection";
    case kZfwTypeAvailability: return "Availability";
    case kZfwTypeDelivReceipt: return "DelivReceipt";
    default: return "none";
  }
}

// Owns a heap text of the ZFW library.
struct HeapText {
  // Null when extraction was skipped or failed; Str() then gives "".
  char* text = nullptr;
  ~HeapText() { free(text); }
  std::string Str() const { return text ? std::string(text) : std::string(); }
};

std::string Serialise(xmlDocPtr doc) { return XMLtakeDocumentText(doc); }

// Calls a getter of the form getter(obj, &out). A zero return and a null out both give "", so a
// missing field reads like an empty one.
std::string Get(int (*getter)(const ZFWRequestObj*, const char**), const ZFWRequestObj* obj) {
  const char* out = nullptr;
  return getter(obj, &out) && out ? std::string(out) : std::string();
}

// The leading comma assumes the object already has a member, which Record supplies with "seq". The
// value is quoted by JsonQuote.
void AppendField(std::string& json, const char* name, const std::string& value) {
  json += ",\"";
  json += name;
  json += "\":";
  json += JsonQuote(value);
}

// Numbers go unquoted: AppendNumber(json, "code", 404) adds ,"code":404.
void AppendNumber(std::string& json, const char* name, long long value) {
  json += ",\"";
  json += name;
  json += "\":";
  json += std::to_string(value);
}

// The parts of a key/value or Login payload that readers look for most,
// added to the line; nothing when the payload does not read.
void AppendPayloadDetails(std::string& json, const std::string& className,
                          const std::string& zml) {
  using namespace vlCommonClasses;
  // The first element gets no leading comma, so the list stays valid JSON.
  auto actions = [&json](const std::vector<CKeyValueAction>& list) {
    json += ",\"actions\":[";
    for (size_t i = 0; i < list.size(); ++i) {
      const CKeyValueAction& a = list[i];
      json += i ? ",{\"type\":" : "{\"type\":";
      // Only types from kKeyValueSet up to but not including kKeyValueNone index the name table;
      // anything else is written as "" rather than reading past it.
      json += JsonQuote(a.type >= kKeyValueSet && a.type < kKeyValueNone
                            ? kKeyValueActionTypes[a.type]
                            : "");
      AppendField(json, "key", a.key);
      AppendField(json, "value", a.value);
      AppendNumber(json, "status", a.status);
      json += "}";
    }
    json += "]";
  };
  // A payload that fails to read throws std::exception. Whatever was appended before the throw
  // stays in the line, and payloadError follows it.
  try {
    // A class name matching none of the three adds nothing.
    if (CKeyValueRequestData::IsClass(className)) {
      CKeyValueRequestData p(zml, false);
      AppendNumber(json, "id", p.GetId());
      AppendField(json, "object", p.objectName);
      actions(p.actions);
    } else if (CKeyValueResponseData::IsClass(className)) {
      CKeyValueResponseData p(zml, false);
      AppendNumber(json, "id", p.GetId());
      AppendField(json, "object", p.objectName);
      AppendNumber(json, "overallStatus", p.overallStatus);
      actions(p.actions);
    } else if (CLoginData::IsClass(className)) {
      CLoginData p(zml, false);
      AppendField(json, "action", p.GetAction());
      AppendField(json, "userId", p.userId);
    }
  } catch (const std::exception&) {
    AppendField(json, "payloadError", "payload does not read as its class");
  }
}

}  // namespace

// The answer code and the completion level are copied into atomics so the setters may change them
// from any thread. Every transfer the endpoint ends is reported to TransferEnded.
QvsSim::QvsSim(QvsSimOptions options)
    : m_options(std::move(options)),
      m_answerCode(m_options.answerCode),
      m_answerCompletion(m_options.answerCompletion),
      m_zln([this](bool delivered, const std::string& refId) { TransferEnded(delivered, refId); }) {}

// Joins the worker and closes the record file before the members go away.
QvsSim::~QvsSim() { Stop(); }

std::string QvsSim::Address() const {
  return std::string("127.0.0.1/") + kQvsAppName + ":" + std::to_string(m_zln.Port());
}

// The file is opened before the socket, and each failure closes the file again. m_stop is reset so
// a Start after Stop keeps its worker running.
bool QvsSim::Start(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    if (m_file) fclose(m_file);
    m_file = nullptr;
    return false;
  };
  if (m_thread.joinable()) return fail("already started");
  if (!m_options.recordPath.empty()) {
    // Append mode: successive runs add lines to the same file.
    m_file = fopen(m_options.recordPath.c_str(), "a");
    if (!m_file) return fail("cannot open " + m_options.recordPath + ": " + strerror(errno));
  }
  std::string why;
  if (!m_zln.Open(m_options.port, &why)) return fail(why);
  // Set before the worker exists, so each record's ms counts from here.
  m_startMs = platform::MonotonicMs();
  m_stop = false;
  // libxml2 sets up its globals (encoding handlers among them) on first use;
  // done here, before the simulator's thread, the caller's own XML work on
  // its thread never races with that set-up.
  xmlInitParser();
  // Started last, once every field the worker reads is set.
  m_thread = std::thread([this] { Run(); });
  return true;
}

// m_stop is set before the wake so the worker sees it as soon as WaitAny returns. The join comes
// before m_held, m_lateAnswers and m_zln are touched, as only the worker uses them. Held datagrams
// and late answers are dropped unhandled. A second call finds no joinable thread and only repeats
// the clearing.
void QvsSim::Stop() {
  if (m_thread.joinable()) {
    m_stop = true;
    m_wake.Set();
    m_thread.join();
  }
  m_zln.Close();
  m_held.clear();
  m_lateAnswers.clear();
  if (m_file) fclose(m_file);
  m_file = nullptr;
  // Zeroing m_busy and notifying lets a pending WaitIdle return true.
  std::lock_guard<std::mutex> g(m_lock);
  m_busy = 0;
  m_queue.clear();
  m_changed.notify_all();
}

// ---- Sending ----

std::string QvsRequestDocument(const QvsRequest& request, const std::string& from,
                               std::string* body, std::string* contentType) {
  CZfwAddress to;
  // An address without ip or application port is rejected before anything is built.
  if (!to.Parse(request.to) || to.GetIp().empty() || to.GetAppPort() == 0) return "";
  ZFWRequestObj* obj = ZFWcreateRequestObj(request.to.c_str(), from.c_str());
  if (!obj) return "";
  ZFWsetRequestAcceptance(obj, request.acceptance ? 1 : 0);
  ZFWsetRequestTrying(obj, request.trying ? 1 : 0);
  ZFWsetRequestCompletion(obj, request.completion ? 1 : 0);
  // Priority -1 is left out. A failed setter destroys the object and gives "".
  if ((request.priority >= 0 && !ZFWsetRequestPriority(obj, request.priority)) ||
      (!request.exclude.empty() && !ZFWsetRequestExclAddr(obj, request.exclude.c_str(), 1))) {
    ZFWdestroyRequestObj(&obj);
    return "";
  }
  // Read before the object is destroyed; answers are later matched to the request by this RefId.
  const std::string refId = Get(ZFWgetRequestRefId, obj);
  const std::string zfw = Serialise(ZFWcreateRequestProt(obj));
  ZFWdestroyRequestObj(&obj);
  ZfwMessageDoc* doc = ZFWcreateMessageDoc(zfw.c_str(), request.zml.c_str());
  if (!doc || !doc->text) {
    ZFWdestroyMessageDoc(&doc);
    return "";
  }
  // Copies exactly doc->length bytes rather than stopping at a NUL.
  body->assign(doc->text, static_cast<size_t>(doc->length));
  *contentType = doc->contentType ? doc->contentType : kZfwDocRequestType;
  ZFWdestroyMessageDoc(&doc);
  return refId;
}

std::string QvsSim::Send(const QvsRequest& request) {
  Outgoing out;
  // Sends from Address(), so the program's answers come back to this port.
  const std::string refId = QvsRequestDocument(request, Address(), &out.body, &out.contentType);
  if (refId.empty()) return "";
  out.refId = refId;
  CZfwAddress to;
  // Not checked again: QvsRequestDocument already accepted this address.
  to.Parse(request.to);
  out.ip = to.GetIp();
  out.appPort = to.GetAppPort();
  {
    // Pushing and counting under one lock means WaitIdle never sees an empty queue while this
    // request is still uncounted.
    std::lock_guard<std::mutex> g(m_lock);
    m_queue.push_back(std::move(out));
    ++m_busy;
  }
  // Wakes the worker so it does not sleep up to kIdleWaitMs before sending.
  m_wake.Set();
  return refId;
}

// The top level is the highest asked for, ranked Completion, then Trying, then Acceptance. For a
// request asking Acceptance and Completion, an Acceptance with 200 alone does not settle it. A
// Completion with 200 does, and so does an Acceptance with 404. Code -1 also counts as not 200,
// and with no level asked only such a code settles.
bool QvsSim::Settled(const QvsRequest& request, const std::vector<QvsRecord>& answers) {
  const char* top = request.completion ? "Completion"
                    : request.trying   ? "Trying"
                    : request.acceptance ? "Acceptance"
                                         : nullptr;
  for (const QvsRecord& r : answers)
    if ((top && r.type == top) || r.code != 200) return true;
  return false;
}

std::vector<QvsRecord> QvsSim::SendAndWait(const QvsRequest& request,
                                           std::chrono::milliseconds timeout) {
  const std::string refId = Send(request);
  if (refId.empty()) return {};
  std::unique_lock<std::mutex> g(m_lock);
  std::vector<QvsRecord> answers;
  // The predicate runs before the first wait, so answers already recorded count. It rebuilds the
  // list on each wake, and on a time-out whatever it last gathered is returned.
  m_changed.wait_for(g, timeout, [&] {
    answers.clear();
    for (const QvsRecord& r : m_records)
      if (r.kind == "response" && r.refId == refId) answers.push_back(r);
    return Settled(request, answers);
  });
  return answers;
}

void QvsSim::StartTransfer(Outgoing out) {
  // A transfer the endpoint refuses still ends through TransferEnded. That way m_busy, raised by
  // the caller, falls back, and a request of its own gets an "undelivered" record.
  if (!m_zln.StartTransfer(out.ip, out.appPort, out.body, out.contentType, out.refId))
    TransferEnded(false, out.refId);
}

// Answers pass an empty refId, so a failed answer is counted but not recorded.
void QvsSim::TransferEnded(bool delivered, const std::string& refId) {
  if (delivered) {
    ++m_delivered;
  } else {
    ++m_failed;
    // A request of its own that never reached the program: the service
    // knows, as its transport gave the request up.
    if (!refId.empty()) {
      QvsRecord rec;
      rec.kind = "undelivered";
      rec.refId = refId;
      rec.reason = "no acknowledgement after the transport's tries";
      // Called before m_lock is taken below, because Record takes m_lock itself.
      Record(std::move(rec));
    }
  }
  std::lock_guard<std::mutex> g(m_lock);
  --m_busy;
  m_changed.notify_all();
}

bool QvsSim::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(m_lock);
  // True when m_busy reached 0 within the time-out.
  return m_changed.wait_for(g, timeout, [this] { return m_busy == 0; });
}

// ---- The worker ----

void QvsSim::Run() {
  while (!m_stop) {
    // Index 0 is the wake event and index 1 the socket, so a result of 1 is taken as the socket
    // being ready.
    std::vector<platform::WaitItem> items(2);
    items[0].event = &m_wake;
    items[1].fd = m_zln.Fd();
    // RunDue runs what is due now and gives the milliseconds to the next due item, at most
    // kIdleWaitMs. That value goes through m_zln.ResendWaitMs before it bounds the wait.
    const int r = platform::WaitAny(items, m_zln.ResendWaitMs(RunDue(kIdleWaitMs)));
    // Checked right after waking so Stop is not held up by the handling below.
    if (m_stop) break;
    if (r == 1) m_zln.ReceiveAll([this](const char* data, size_t length) { Arrived(data, length); });
    // Run again for datagrams whose hold has already passed and for items that fell due during the
    // wait.
    RunDue(kIdleWaitMs);
    std::deque<Outgoing> queued;
    {
      std::lock_guard<std::mutex> g(m_lock);
      // Swapped out so StartTransfer runs without m_lock: a refused transfer calls TransferEnded,
      // which takes m_lock.
      queued.swap(m_queue);
    }
    for (Outgoing& out : queued) StartTransfer(std::move(out));
    m_zln.CheckResends();
  }
}

void QvsSim::SetUnanswered(std::function<bool(const QvsRecord&)> ignore) {
  std::lock_guard<std::mutex> lock(m_unansweredLock);
  m_unanswered = std::move(ignore);
}

// Each hook keeps its own counter, so setting one does not renumber the others. For example, drop
// = n % 2 == 0 loses the 2nd, 4th and later even datagrams after the call.
void QvsSim::SetLoss(std::function<bool(uint64_t)> drop) {
  std::lock_guard<std::mutex> lock(m_lossLock);
  m_loss = std::move(drop);
  m_arrived = 0;
}

void QvsSim::SetDuplicates(std::function<bool(uint64_t)> twice) {
  std::lock_guard<std::mutex> lock(m_lossLock);
  m_twice = std::move(twice);
  m_arrivedTwice = 0;
}

void QvsSim::SetHold(std::function<int(uint64_t)> holdMs) {
  std::lock_guard<std::mutex> lock(m_lossLock);
  m_hold = std::move(holdMs);
  m_arrivedHold = 0;
}

void QvsSim::SetAnswerDelay(std::function<int()> delayMs) {
  std::lock_guard<std::mutex> lock(m_lossLock);
  m_answerDelay = std::move(delayMs);
}

void QvsSim::SetDeafTo(const std::string& user) {
  std::lock_guard<std::mutex> lock(m_lossLock);
  m_deafTo = user;
}

void QvsSim::Arrived(const char* data, size_t length) {
  // Deaf and non-ZLN datagrams are dropped before any hook counts them.
  if (m_deaf || !ZLNisZlnData(data, static_cast<uint32_t>(length))) return;
  bool twice = false;
  int holdMs = 0;
  {
    std::lock_guard<std::mutex> lock(m_lossLock);
    // A lost datagram advances only m_arrived; the repeat and hold counters see only the datagrams
    // that survive loss.
    if (m_loss && m_loss(++m_arrived)) return;
    twice = m_twice && m_twice(++m_arrivedTwice);
    // A negative hold is taken as 0.
    if (m_hold) holdMs = std::max(0, m_hold(++m_arrivedHold));
  }
  // Once anything is held, later datagrams queue too, even with no hold of their own, to keep
  // arrival order.
  if (holdMs > 0 || !m_held.empty()) {
    // Held in arrival order: one that is due sooner waits for those before it.
    uint64_t due = platform::MonotonicMs() + static_cast<uint64_t>(holdMs);
    // For example, a datagram held 500 ms arrives at T and is due at T+500. One arriving at T+10
    // with hold 100 would be due at T+110, but becomes due at T+500.
    if (!m_held.empty()) due = std::max(due, m_held.back().dueMs);
    const std::string bytes(data, length);
    m_held.push_back({due, bytes});
    // The repeat shares the due time and sits right behind, so it is handled just after the
    // original.
    if (twice) m_held.push_back({due, bytes});
    return;
  }
  Handle(data, length);
  if (twice) Handle(data, length);
}

int QvsSim::RunDue(int idleMs) {
  uint64_t now = platform::MonotonicMs();
  // The front is always the earliest due, as Arrived never queues a due time below the last one.
  while (!m_held.empty() && m_held.front().dueMs <= now) {
    const std::string bytes = std::move(m_held.front().bytes);
    m_held.pop_front();
    Handle(bytes.data(), bytes.size());
  }
  // The multimap is ordered by due time; answers due at the same millisecond go out in insertion
  // order.
  while (!m_lateAnswers.empty() && m_lateAnswers.begin()->first <= now) {
    const LateAnswer late = std::move(m_lateAnswers.begin()->second);
    m_lateAnswers.erase(m_lateAnswers.begin());
    Answer(late.request, late.ip, late.appPort, late.code, late.completion);
  }
  // Read again, because handling the items above takes time.
  now = platform::MonotonicMs();
  uint64_t next = now + static_cast<uint64_t>(idleMs);
  if (!m_held.empty()) next = std::min(next, m_held.front().dueMs);
  if (!m_lateAnswers.empty()) next = std::min(next, m_lateAnswers.begin()->first);
  // With idleMs 200 and a held datagram due in 50 ms this returns 50; an item already overdue
  // gives 0.
  return static_cast<int>(next > now ? next - now : 0);
}

namespace {

// The user part of the originator of a message document ("" when it has
// none or the document does not read).
std::string OriginatorUser(const std::string& body, const std::string& contentType) {
  ZfwMessageDoc* doc = ZFWcreateMessageDoc(nullptr, nullptr);
  if (!doc) return "";
  ZFWsetMessageDocReceived(doc, body.data(), static_cast<int32_t>(body.size()),
                           contentType.c_str());
  HeapText zfw{ZFWcheckMessageDoc(doc->text, doc->length) ? ZFWextractZfwPart(doc) : nullptr};
  ZFWdestroyMessageDoc(&doc);
  // A response carries no originator.
  if (!zfw.text || ZFWisResponseText(zfw.text)) return "";
  ZFWRequestObj* req = ZFWcreateRequestOnRecObj(zfw.text);
  if (!req) return "";
  const std::string orig = Get(ZFWgetRequestOrigSender, req);
  ZFWdestroyRequestObj(&req);
  const size_t at = orig.find('@');
  return at == std::string::npos ? std::string() : orig.substr(0, at);
}

}  // namespace

void QvsSim::Handle(const char* data, size_t length) {
  const int parsed = m_zln.Put(data, length);
  // An acknowledgement of one of the simulator's own frames needs nothing more here.
  if (m_zln.TakeAcknowledgement()) return;
  ZlnObj* rx = m_zln.Received();
  ZlnContext* c = rx->context;
  if (!ZLNisRequest(rx)) return;
  // Asked once: the receive object notes a message as seen when it says so.
  const bool deliverable = parsed && ZLNisDeliverable(rx) && ZLNgetBodyLength(rx) > 0;
  std::string deafTo;
  {
    std::lock_guard<std::mutex> lock(m_lossLock);
    deafTo = m_deafTo;
  }
  // Cleared while hearing everyone, so a later SetDeafTo starts from an empty set.
  if (deafTo.empty()) {
    m_deafTransfers.clear();
  } else {
    // The frames sent again of a message not heard are not heard either.
    const std::string transfer = std::string(c->tid) + "/" + std::to_string(c->tseq) + "@" +
                                 c->peer.ip + ":" + std::to_string(c->peer.appPort);
    // Returns before the acknowledgement, so the sender gets none for resent frames either.
    if (m_deafTransfers.count(transfer)) return;
    // Decided only on a frame completing a message. Earlier fragments of a deaf message are still
    // acknowledged.
    if (deliverable && OriginatorUser(std::string(ZLNgetBody(rx), ZLNgetBodyLength(rx)),
                                      ZLNgetContentType(rx)) == deafTo) {
      // Cleared wholesale when full, bounding the set at kDeafTransfersKept keys.
      if (m_deafTransfers.size() >= kDeafTransfersKept) m_deafTransfers.clear();
      m_deafTransfers.insert(transfer);
      return;
    }
  }

  // Every request frame is acknowledged where its From says, also one that
  // came without "Directly": the simulator stands in for the router as well.
  c->directly = 1;
  int status = 0;
  if (!parsed) {
    const int e = ZLNgetError(rx);
    // Maps the receive error to a status: 1400 to 1599 give 402, 1000 and above or 0 and below
    // give 400, and others pass through. For example, 1450 gives 402, 1200 gives 400, and 404
    // stays 404. A frame that parsed gets 0.
    status = e >= 1400 && e < 1600 ? 402 : (e >= 1000 || e <= 0 ? 400 : e);
  }
  // A first frame asks for acknowledgement through ackRequested; later frames ask through
  // ackNumber.
  if (c->fnbr == 0 ? c->ackRequested != 0 : c->ackNumber != 0) {
    if (ZLNrespond(rx, status, nullptr)) ++m_acknowledged;
  }
  // Frames that do not complete a message are acknowledged but go no further.
  if (!deliverable) return;

  const std::string body(ZLNgetBody(rx), ZLNgetBodyLength(rx));
  HandleDocument(ZLNgetFrom(rx), body, ZLNgetContentType(rx), c->peer.ip, c->peer.appPort);
}

void QvsSim::HandleDocument(const std::string& from, const std::string& body,
                            const std::string& contentType, const std::string& peerIp,
                            uint16_t peerAppPort) {
  QvsRecord rec;
  // Set first so unreadable records carry the sender too.
  rec.from = from;
  auto unreadable = [&](const char* why) {
    rec.kind = "unreadable";
    rec.reason = why;
    // The raw body is recorded with Passwd content masked.
    rec.zml = MaskPasswd(body);
    Record(std::move(rec));
  };
  ZfwMessageDoc* doc = ZFWcreateMessageDoc(nullptr, nullptr);
  // A failed document creation ends here without any record.
  if (!doc) return;
  ZFWsetMessageDocReceived(doc, body.data(), static_cast<int32_t>(body.size()),
                           contentType.c_str());
  // Both the structure check and the version check must pass before the ZFW part is taken.
  HeapText zfw{ZFWcheckMessageDoc(doc->text, doc->length) &&
                       ZFWcheckMessageDocVersion(doc->text, doc->length)
                   ? ZFWextractZfwPart(doc)
                   : nullptr};
  // With no ZML part the payload is "".
  HeapText zml{zfw.text ? ZFWextractZmlPart(doc) : nullptr};
  ZFWdestroyMessageDoc(&doc);
  if (!zfw.text) return unreadable("not a message document");

  // Getters that fail leave the type as "none" and the code as -1.
  if (ZFWisResponseText(zfw.text)) {
    ZFWResponseObj* resp = ZFWcreateResponseOnRecObj(zfw.text);
    if (!resp) return unreadable("ZFW response does not read");
    const char* refId = nullptr;
    int32_t type = kZfwTypeNone;
    int32_t code = -1;
    if (ZFWgetResponseRefId(resp, &refId) && refId) rec.refId = refId;
    ZFWgetResponseStatType(resp, &type);
    ZFWgetResponseCode(resp, &code);
    ZFWdestroyResponseObj(&resp);
    rec.kind = "response";
    rec.type = TypeName(type);
    rec.code = code;
    Record(std::move(rec));
    return;
  }

  ZFWRequestObj* req = ZFWcreateRequestOnRecObj(zfw.text);
  if (!req) return unreadable("ZFW request does not read");
  rec.kind = "request";
  rec.refId = Get(ZFWgetRequestRefId, req);
  rec.dest = Get(ZFWgetRequestDestAddr, req);
  rec.orig = Get(ZFWgetRequestOrigSender, req);
  rec.respAddr = Get(ZFWgetRequestRespAddr, req);
  int32_t flag = 0;
  rec.asksAcceptance = ZFWgetRequestAcceptance(req, &flag) && flag == 1;
  rec.asksTrying = ZFWgetRequestTrying(req, &flag) && flag == 1;
  rec.asksCompletion = ZFWgetRequestCompletion(req, &flag) && flag == 1;
  ZFWdestroyRequestObj(&req);
  const std::string zfwText = zfw.text;
  // Only the first "<TTL>" counts, read with atoi just past its five characters. Absent, ttl stays
  // -1; non-numeric text gives 0.
  const size_t ttlAt = zfwText.find("<TTL>");
  if (ttlAt != std::string::npos) rec.ttl = std::atoi(zfwText.c_str() + ttlAt + 5);
  const std::string payload = zml.Str();
  char className[256] = {};
  // A class that cannot be sniffed leaves className "".
  if (ZMLsniffClass(payload.c_str(), className, sizeof className)) rec.className = className;
  rec.zml = payload;  // masked when recorded
  // The answer settings are read before the record is published, so a test
  // that changes them after seeing the record changes only later answers.
  const int code = m_answerCode;
  const bool completion = m_answerCompletion;
  const bool answering = m_answering;
  std::function<int()> answerDelay;
  {
    std::lock_guard<std::mutex> lock(m_lossLock);
    answerDelay = m_answerDelay;
  }
  // The copy feeds the hook and the answer. It keeps the unmasked payload, as Record masks only
  // what it stores. Recording first gives the request a lower seq than anything its answer causes.
  QvsRecord copy = rec;
  Record(std::move(rec));
  if (!answering) return;
  {
    std::lock_guard<std::mutex> lock(m_unansweredLock);
    // Runs under m_unansweredLock, a lock separate from m_lossLock and m_lock.
    if (m_unanswered && m_unanswered(copy)) return;
  }
  // Called outside m_lossLock.
  const int delayMs = answerDelay ? answerDelay() : 0;
  if (delayMs > 0) {
    // The code and level read above go with the late answer, so later changes do not alter it.
    m_lateAnswers.emplace(platform::MonotonicMs() + static_cast<uint64_t>(delayMs),
                          LateAnswer{copy, peerIp, peerAppPort, code, completion});
    return;
  }
  Answer(copy, peerIp, peerAppPort, code, completion);
}

// Answers as a service does: a failure code at the lowest level asked for,
// else an Acceptance when asked for and, when configured, a Completion at the
// highest level asked for above it.
void QvsSim::Answer(const QvsRecord& request, const std::string& peerIp, uint16_t peerAppPort,
                    int code, bool completion) {
  std::vector<int32_t> types;
  // For example, code 500 on a request asking Trying and Completion sends one Trying with 500.
  // Code 200 with completion on, asking Acceptance and Completion, sends an Acceptance and a
  // Completion.
  if (code != 200) {
    if (request.asksAcceptance)
      types.push_back(kZfwTypeAcceptance);
    else if (request.asksTrying)
      types.push_back(kZfwTypeTrying);
    else if (request.asksCompletion)
      types.push_back(kZfwTypeCompletion);
  } else {
    if (request.asksAcceptance) types.push_back(kZfwTypeAcceptance);
    if (completion) {
      if (request.asksCompletion)
        types.push_back(kZfwTypeCompletion);
      else if (request.asksTrying)
        types.push_back(kZfwTypeTrying);
    }
  }
  if (types.empty()) return;
  // Prefers the response address over the original sender.
  const std::string dest = !request.respAddr.empty() ? request.respAddr : request.orig;
  // The answer travels to the ZFW destination when it names a program, else
  // to where the ZLN frame came from.
  CZfwAddress to;
  std::string ip = peerIp;
  uint16_t appPort = peerAppPort;
  // Used only when the address parses with both ip and application port.
  if (to.Parse(dest) && !to.GetIp().empty() && to.GetAppPort() != 0) {
    ip = to.GetIp();
    appPort = to.GetAppPort();
  }
  for (int32_t type : types) {
    ZFWResponseObj* resp =
        ZFWcreateResponseObj(dest.c_str(), request.dest.empty() ? Address().c_str()
                                                                : request.dest.c_str());
    // When creating one answer fails, the remaining types are not sent either.
    if (!resp) return;
    ZFWsetResponseRefId(resp, request.refId.c_str());
    ZFWsetResponseStatType(resp, type);
    // Only an Acceptance or a failure carries the configured code. With code 202 and completion
    // on, the Acceptance says 202 and the Completion 200.
    ZFWsetResponseCode(resp, type == kZfwTypeAcceptance || code != 200 ? code : 200);
    const std::string zfw = Serialise(ZFWcreateResponseProt(resp));
    ZFWdestroyResponseObj(&resp);
    ZfwMessageDoc* doc = ZFWcreateMessageDoc(zfw.c_str(), nullptr);
    if (doc && doc->text) {
      {
        std::lock_guard<std::mutex> g(m_lock);
        // Raised before the transfer starts, because TransferEnded lowers it even for a refused
        // transfer.
        ++m_busy;
      }
      StartTransfer({std::string(doc->text, static_cast<size_t>(doc->length)),
                     kZfwDocResponseType, ip, appPort, ""});
    }
    ZFWdestroyMessageDoc(&doc);
  }
}

// ---- Records ----

void QvsSim::Record(QvsRecord rec) {
  // Counted from m_startMs, which Start sets.
  rec.ms = platform::MonotonicMs() - m_startMs;
  rec.zml = MaskPasswd(rec.zml);
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Numbered under m_lock, as readers compare seq values there.
    rec.seq = ++m_seq;
  }
  std::string json = "{\"seq\":" + std::to_string(rec.seq);
  AppendNumber(json, "ms", static_cast<long long>(rec.ms));
  AppendField(json, "from", rec.from);
  AppendField(json, "kind", rec.kind);
  if (rec.kind == "response") {
    AppendField(json, "refId", rec.refId);
    AppendField(json, "type", rec.type);
    AppendNumber(json, "code", rec.code);
  } else if (rec.kind == "request") {
    AppendField(json, "refId", rec.refId);
    AppendField(json, "dest", rec.dest);
    AppendField(json, "orig", rec.orig);
    if (!rec.respAddr.empty()) AppendField(json, "respAddr", rec.respAddr);
    json += ",\"asks\":[";
    bool first = true;
    // For example, a request asking Acceptance and Completion writes
    // "asks":["Acceptance","Completion"].
    for (auto [asked, name] : {std::pair<bool, const char*>{rec.asksAcceptance, "Acceptance"},
                               {rec.asksTrying, "Trying"},
                               {rec.asksCompletion, "Completion"}}) {
      if (!asked) continue;
      json += first ? "\"" : ",\"";
      json += name;
      json += "\"";
      first = false;
    }
    json += "]";
    AppendField(json, "class", rec.className);
    AppendPayloadDetails(json, rec.className, rec.zml);
    AppendField(json, "zml", rec.zml);
  } else if (rec.kind == "undelivered") {
    AppendField(json, "refId", rec.refId);
    AppendField(json, "reason", rec.reason);
  } else {
    AppendField(json, "reason", rec.reason);
    AppendField(json, "body", rec.zml);
  }
  json += "}";
  rec.json = json;
  if (m_file) {
    fprintf(m_file, "%s\n", json.c_str());
    // Flushed per line so a reader of the file sees each record at once.
    fflush(m_file);
  }
  if (m_options.echo) {
    fprintf(m_options.echo, "%s\n", json.c_str());
    fflush(m_options.echo);
  }
  std::lock_guard<std::mutex> g(m_lock);
  m_records.push_back(std::move(rec));
  while (m_records.size() > std::max<size_t>(1, m_options.keepRecords)) m_records.pop_front();
  m_changed.notify_all();
}

std::optional<QvsRecord> QvsSim::WaitFor(const std::function<bool(const QvsRecord&)>& match,
                                         std::chrono::milliseconds timeout, uint64_t afterSeq) {
  std::unique_lock<std::mutex> g(m_lock);
  std::optional<QvsRecord> found;
  // Checks records already held before waiting. Records evicted by keepRecords are never seen.
  m_changed.wait_for(g, timeout, [&] {
    for (const QvsRecord& r : m_records) {
      if (r.seq > afterSeq && match(r)) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<QvsRecord> QvsSim::AnswersFor(const std::string& refId) const {
  std::lock_guard<std::mutex> g(m_lock);
  std::vector<QvsRecord> out;
  // Only records still held are returned.
  for (const QvsRecord& r : m_records)
    if (r.kind == "response" && r.refId == refId) out.push_back(r);
  return out;
}

std::vector<QvsRecord> QvsSim::Records() const {
  std::lock_guard<std::mutex> g(m_lock);
  return {m_records.begin(), m_records.end()};
}

std::vector<QvsRecord> QvsSim::RecordsAfter(uint64_t afterSeq) const {
  std::lock_guard<std::mutex> g(m_lock);
  auto first = m_records.end();
  while (first != m_records.begin() && std::prev(first)->seq > afterSeq) --first;
  return {first, m_records.end()};
}

uint64_t QvsSim::LastSeq() const {
  std::lock_guard<std::mutex> g(m_lock);
  // Passed as afterSeq, this limits WaitFor and RecordsAfter to records arriving later.
  return m_seq;
}

}  // namespace qvn::sim
