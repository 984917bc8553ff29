#pragma once
// The key/value requests a program is sent, from their admission to their
// last result: which are handled, how each is answered, and where its
// results go in its device's queue.
#include <cstdint>
#include <memory>
#include <string>

#include "ccZlbkit/Service.h"
#include "ccZyntraFramework/KeyValueBatch.h"
#include "ccZyntraFramework/QvsSender.h"
#include "zml_data/KeyValueData.h"

namespace vlCommonClasses {

// Both programs' rule for a received key/value request:
// - Admitted only while its device's queue has room (CQvsSender::Admit);
//   otherwise answered 320, "try again", with an ERROR line. An admitted
//   request keeps its room until its last result is in the queue, and no
//   result is ever refused there.
// - Refused for now by the device side (busy with another write): 320.
// - "read all": its values first, then its keyValueResponse, which goes only
//   once the values were accepted (400 when they were given up or the read
//   failed). A read answered from what the program holds sends its values
//   while it is handled: its Completion waits until they are accepted (320
//   when they were given up). A read over the line is answered Completion at
//   once; its values follow when the device has given them.
// - Anything else: answered as the batch logic decides; a keyValueResponse
//   with the request's id made while it is handled goes after the answer.
class CKeyValueRequests {
 public:
  explicit CKeyValueRequests(CQvsSender& qvs);
  ~CKeyValueRequests();
  CKeyValueRequests(const CKeyValueRequests&) = delete;
  CKeyValueRequests& operator=(const CKeyValueRequests&) = delete;

  // Admits, handles (through the batch logic and the device side) and
  // answers a received request for `device`, the origin user of its results.
  void Handle(CZFWService& service, const CKeyValueRequestData& request,
              const std::string& device, CKeyValueBatch& batch, IParameterAccess& access);

  // The device's values, the result of its reads: the reads waiting for them
  // are answered after them. False when the sender refused them.
  bool SendValues(const CKeyValueRequestData& values, const std::string& device);
  // A request's result: a keyValueResponse with its id and the status.
  bool SendResult(const std::string& device, uint32_t requestId, ZfwCode status);
  // A read of the device failed: the reads waiting for its values get 400.
  void ReadFailed(const std::string& device);
  // The device was logged out: its reads end as failed (before its Logout
  // is sent), and its writes no longer hold room.
  void DeviceGone(const std::string& device);
  // The program stops: every read still waiting for its values gets 400.
  void EndAll();

  // The keyValueResponse the programs send.
  static CKeyValueResponseData Response(uint32_t requestId, ZfwCode status);

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace vlCommonClasses
