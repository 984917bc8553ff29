#pragma once
// Inside the ZLN library: the message context behind a handle, the frame codec
// and the helpers the sending and receiving sides share. Tests and fuzz targets
// include it to drive the codec directly.
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zlb_util/address.h"
#include "zlb_util/status_codes.h"
#include "zlb_util/zln_util.h"

constexpr char kZlnTag[8] = {'!', 'Z', 'L', 'N', 'O', 'B', 'J', '!'};
constexpr size_t kZlnTextMax = 255;
constexpr size_t kZlnMethodMax = 25;
constexpr size_t kZlnReasonMax = 30;
constexpr uint32_t kZlnMaxMessage = 65536;
constexpr int64_t kZlnFirstInterval = 500;
constexpr int64_t kZlnLongestInterval = 5000;
constexpr int64_t kZlnResendLimit = 10000;
constexpr int kZlnMaxSends = 3;
// Bytes reserved for fragment headers beyond the unfragmented header.
constexpr uint32_t kZlnFragmentHeaderExtra = 43;
// The receive buffer: the largest body plus room for its header.
constexpr uint32_t kZlnReceiveBuffer = kZlnMaxBody + 100;
// Partial messages and remembered requests are forgotten this long after
// their last datagram.
constexpr int64_t kZlnReceiveMemoryMs = 7000;
// Partial messages an object walks before it refuses a new transaction.
constexpr size_t kZlnMaxPartials = 100;
// Requests the duplicate cache remembers. A request is remembered until
// kZlnReceiveMemoryMs after its last datagram, some 8.5 s for a sender that
// gives up after its third send, so the bound holds every request of a peer
// sending some 1900 a second all that time, more than a program takes; past
// it the least recently seen goes. Some 12 MB with the longest TIDs, a third
// of that with real ones.
constexpr size_t kZlnMaxSeenRequests = 16384;
// Every repeat renews a remembered request, so the memory time must outlast
// the longest pause between two sends of one request, with room for a busy
// receiving thread.
static_assert(kZlnReceiveMemoryMs >= kZlnLongestInterval + 2000,
              "a request must be remembered until its next send arrives");
// Fragments one message may have. A sender's fragments are close to its
// maximum fragment size (1000 bytes or more), so the largest message needs far
// fewer; a receiver holds no more per message, and its acknowledgement walks
// stay short.
constexpr uint32_t kZlnMaxFragments = 256;
// Fragmented messages remembered after their delivery, so that a repeated
// window is acknowledged again instead of starting the message anew. They do
// not count against the partial messages; past this many the oldest goes.
constexpr size_t kZlnMaxDelivered = 1024;

// The position of the current fragment; a copy is kept at the start of each
// window so the whole window can be sent again.
struct ZlnFragmentState {
  uint32_t number = 0;  // 0 while the message is sent unfragmented
  int last = 0;
  uint32_t start = 0;
  uint32_t length = 0;
  int ackWanted = 0;
};

// One fragment held for reassembly.
struct ZlnHeldFragment {
  int ackRequested = 1;
  // Every fragment back to one that asked for acknowledgement (or back to
  // fragment 1) is held: kept up to date as fragments arrive, so the number
  // to acknowledge needs no walk back.
  bool reached = false;
  std::vector<unsigned char> bytes;
};

// A fragmented message whose fragments are still arriving.
struct ZlnPartialMessage {
  uint64_t source = 0;  // the sender's address and port (ZlnSourceKey)
  std::string tid;
  uint32_t tseq = 0;
  uint32_t totalLength = 0;  // TLen of the first fragment seen
  std::string contentType;
  int cet = 1;               // from fragment 1, which carries the header
  bool lastSeen = false;
  uint32_t lastNumber = 0;
  int64_t time = 0;
  uint64_t heldBytes = 0;
  std::map<uint32_t, ZlnHeldFragment> fragments;  // by FNbr
};

// A fragmented message already joined and handed on: what a repeat of one of
// its windows needs to be acknowledged again.
struct ZlnDeliveredMessage {
  uint64_t source = 0;
  std::string tid;
  uint32_t tseq = 0;
  int64_t time = 0;
  std::vector<bool> asks;  // per fragment from 1: it asked for acknowledgement
};

// A delivered request, remembered to suppress its duplicates.
struct ZlnSeenRequest {
  uint64_t source = 0;
  std::string tid;
  uint32_t tseq = 0;
  bool hasTime = false;  // an object that is not stamped counts insertions instead
  int64_t time = 0;
  uint64_t insertion = 0;
};

// The duplicate cache of a receive object: the requests it delivered, found
// by their transaction. An entry with a time is forgotten kZlnReceiveMemoryMs
// after it was last seen; one without (the object was not stamped) only to
// make room. A full cache makes room one entry at a time: the oldest without
// a time, else the one with the oldest time.
class ZlnSeenRequests {
 public:
  ZlnSeenRequests() = default;
  ZlnSeenRequests(const ZlnSeenRequests&) = delete;
  ZlnSeenRequests& operator=(const ZlnSeenRequests&) = delete;

  // True when the transaction is remembered, and its entry renewed; otherwise
  // it is remembered from now on. `stamped` says whether `now` is a time.
  bool SeenBefore(uint64_t source, const char* tid, uint32_t tseq, bool stamped, int64_t now);
  size_t size() const { return index_.size(); }
  // Heap bytes held, and what they can reach at most.
  size_t HeldBytes() const;
  static size_t HeldLimit();

 private:
  using Entries = std::list<ZlnSeenRequest>;
  // A transaction as the index knows it; the TID is the entry's own.
  struct Key {
    uint64_t source;
    uint32_t tseq;
    std::string_view tid;
    bool operator<(const Key& o) const {
      if (source != o.source) return source < o.source;
      if (tseq != o.tseq) return tseq < o.tseq;
      return tid < o.tid;
    }
  };
  static Key KeyOf(const ZlnSeenRequest& r) { return {r.source, r.tseq, r.tid}; }
  // Files the entry `at` of `from` into its list by its time or insertion.
  void File(Entries& from, Entries::iterator at);
  void Forget(Entries& list, Entries::iterator at);
  // Heap bytes of one entry whose TID holds this much.
  static size_t EntryBytes(size_t tidCapacity);

  Entries untimed_;  // by insertion number, oldest first
  Entries timed_;    // by time, oldest first
  std::map<Key, Entries::iterator> index_;
  uint64_t insertionCounter_ = 0;
};

struct ZlnContext {
  ZlnObj* owner = nullptr;
  ZlnAddressRecord peer{};
  ZlnAddressRecord own{};
  char from[kZlnTextMax + 1] = {};
  char to[kZlnTextMax + 1] = {};
  int kind = 0;  // 0 none or raw body, 1 request, 2 response
  char method[kZlnMethodMax + 1] = {};
  char tid[kZlnTextMax + 1] = {};
  uint32_t tseq = 0;
  int ackRequested = 1;
  int status = 0;
  char reason[kZlnReasonMax + 1] = {};
  uint32_t fnbr = 0;
  int lastFragment = 0;
  uint32_t tlen = 0;
  int directly = 0;
  int receivedCet = 2;
  uint32_t key[4] = {0, 0, 0, 0};
  // The body bytes followed by kXteaSpareBytes of zero room (and a NUL).
  std::vector<unsigned char> body;
  uint32_t bodyLength = 0;
  char contentType[kZlnTextMax + 1] = {};

  int socket = -1;
  bool ownSocket = false;
  bool connected = false;
  int64_t timeStamp = 0;
  bool stamped = false;
  int64_t resendInterval = kZlnFirstInterval;
  int64_t resendElapsed = 0;
  int64_t resendLimit = kZlnResendLimit;
  bool initialised = false;
  int error = 0;
  bool isSend = false;
  bool isReceive = false;

  // Sending.
  int ackWanted = 0;
  int done = 0;
  int sendCount = 0;
  int maxSends = kZlnMaxSends;
  uint32_t maxFragment = kZlnDefaultMaxFragment;
  uint32_t ackInterval = 2;
  int encryption = 1;
  bool bodyEnciphered = false;
  uint32_t headerReserve = 0;
  ZlnFragmentState fragment;
  ZlnFragmentState savedWindow;
  bool resendDue = false;
  bool resendFlag = false;

  // Receiving.
  uint32_t maxMessageLength = kZlnMaxMessage;
  bool acceptUnannounced = false;  // encryption setting 2
  std::vector<char> receiveBuffer;
  char senderIp[kZlnIpMax + 1] = {};
  uint16_t senderPort = 0;
  bool timedOut = false;
  std::vector<char> scratch;  // a NUL-terminated copy of a datagram handed in
  std::list<ZlnPartialMessage> partials;
  std::list<ZlnDeliveredMessage> delivered;  // oldest first
  ZlnSeenRequests seen;
  uint32_t ackNumber = 0;     // fragment to acknowledge, 0 for none
  bool incomplete = false;    // the last datagram left its message incomplete
  // The sender of the datagram being processed (ZlnSourceKey; 0 when unknown).
  // A transaction is its TID and TSeq from one sender: another process on
  // this host can send the same TID and TSeq, but never from our peer's port.
  uint64_t source = 0;
  // What the owner takes as a body; null: anything the cipher rules let by.
  int (*bodyCheck)(const char* body, uint32_t length) = nullptr;
  bool taken = false;  // the last request passed processing
  std::set<uint32_t> refusedSources;  // foreign senders already logged
};

// The key of a sender: its IPv4 address (host order) and port.
inline uint64_t ZlnSourceKey(uint32_t ip, uint16_t port) {
  return (static_cast<uint64_t>(ip) << 16) | port;
}

// Heap bytes a receive object holds for partial messages, delivered messages
// and remembered requests, counted with the allocator's per-node overhead.
size_t ZlnReceiveHeldBytes(const ZlnContext& c);
// What ZlnReceiveHeldBytes can reach at most.
size_t ZlnReceiveHeldLimit();

// The context of a tagged handle, or nullptr.
ZlnContext* ZlnContextOf(const ZlnObj* object);
// A new handle with a fresh context; nullptr without memory.
ZlnObj* ZlnNewObject();

// Replaces the body with a copy (plus the cipher's spare room); false without memory.
bool ZlnStoreBody(ZlnContext& c, const void* body, uint32_t length);
void ZlnClearBody(ZlnContext& c);
// Copies text into a fixed field of capacity max + 1; false (field cleared)
// when it is longer than max.
bool ZlnCopyText(char* field, size_t max, const char* text);

// An address text of the From and To headers: the port is left out when it is
// 0 or the router's 3217.
void ZlnHeaderAddress(const ZlnAddressRecord& record, char out[kZlnTextMax + 1]);
// The process-wide transaction id and the next sequence number (never 0).
const char* ZlnTransactionId();
uint32_t ZlnNextSequence();

// The request frame of the current state: unfragmented, or the current fragment.
// headerLength receives the bytes before the empty line.
std::string ZlnComposeRequest(const ZlnContext& c, size_t* headerLength);
// A response to the request held in c. False when it would not fit its buffer.
bool ZlnComposeResponse(const ZlnContext& request, int status, const char* reason,
                        uint32_t fnbr, std::string* frame);
// Parses a datagram (data[length] must be readable and NUL) into c. 1 when no
// error code was set.
int ZlnParse(ZlnContext& c, const char* data, uint32_t length);
// The reason text of a status code ("" for codes without one).
const char* ZlnStatusText(int status);

// Sends one datagram to the object's next hop; 0 or minus errno.
int ZlnTransmit(ZlnContext& c, const std::string& frame);
// The next hop of an unconnected object; 0 or minus errno (an address text
// that is not a usable unicast address gives -EADDRNOTAVAIL).
int ZlnNextHop(const ZlnContext& c, uint32_t* ip, uint16_t* port);
// Adopts the given socket or opens one bound to the own application port.
// 0, or an error code to leave in the object.
int ZlnTakeSocket(ZlnContext& c, int socket);
