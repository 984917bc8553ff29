// Received text through one payload class's constructor from text (chosen by
// QVN_PAYLOAD at build time), then what a handler does with an accepted
// payload: its envelope and its text written back.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "zml_data/AppStatusData.h"
#include "zml_data/FileDownloadRequestData.h"
#include "zml_data/GenericZMLDataStr.h"
#include "zml_data/KeyValueData.h"
#include "zml_data/LoginData.h"
#if QVN_PAYLOAD == 9
#include "pager_handler/app/GenericStatusInfoData.h"
#elif QVN_PAYLOAD == 10
#include "handset_handler/app/FileDownloadResponseData.h"
#endif

namespace {

using namespace vlCommonClasses;

// The received text read again from what the payload writes.
template <class Payload>
void Reread(const std::string& written) {
  if (written.empty()) return;
  try {
    Payload again(written, false);
  } catch (const std::runtime_error&) {
  }
}

void Exercise(const CZMLData& payload) {
  payload.GetId();
  payload.GetSeqNo();
  payload.GetData();
}

template <class Payload>
void FromText(const std::string& text) {
  try {
    const Payload payload(text, true);
    Exercise(payload);
    Reread<Payload>(payload.ToString());
  } catch (const std::runtime_error&) {
  }
}

// The classes without a constructor from text take it through convertFromZML.
template <class Payload>
void Converted(const std::string& text) {
  Payload payload;
  if (payload.convertFromZML(text, true)) {
    Exercise(payload);
    Payload again;
    again.convertFromZML(payload.ToString(), false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
#if QVN_PAYLOAD == 1
  FromText<CKeyValueRequestData>(text);
#elif QVN_PAYLOAD == 2
  FromText<CKeyValueResponseData>(text);
#elif QVN_PAYLOAD == 3
  FromText<CFileDownloadRequestData>(text);
#elif QVN_PAYLOAD == 4
  FromText<CLoginData>(text);
#elif QVN_PAYLOAD == 5
  const CGenericZMLDataStr payload(text, true);
  Exercise(payload);
  payload.GetId();
  payload.GetTime();
  payload.GetClassName();
#elif QVN_PAYLOAD == 6
  FromText<CAppStatusRequestData>(text);
#elif QVN_PAYLOAD == 7
  Converted<CAppStatusResponseData>(text);
#elif QVN_PAYLOAD == 8
  Converted<CAppStatusLogData>(text);
#elif QVN_PAYLOAD == 9
  FromText<CGenericStatusInfoData>(text);
#elif QVN_PAYLOAD == 10
  FromText<CFileDownloadResponseData>(text);
#else
#error "QVN_PAYLOAD names the payload class"
#endif
  return 0;
}
