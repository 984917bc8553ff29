/*
 * Turns the status numbers of the two messaging families into text by scanning one constant table
 * per family for the first row with that number. The argument's enum type picks the overload, and
 * so the table, because the same number can stand in both families. A number without a row falls
 * back to one shared text. ZlnStatusText is the exception: it serves the reason of a response
 * frame and gives an empty string instead.
 */
#include "zlb_util/status_codes.h"

#include "zlb_util/zln_internal.h"

namespace {

// Returned by both StatusCodeText overloads whenever LookUp finds no row.
constexpr const char* kUnknownStatus = "Unknown status";

// Rows are compared by code only, so several rows may share a text, as 401, 501 and 601 do.
struct CodeText {
  int code;
  const char* text;
};

// The statuses' texts are the reasons response frames carry.
const CodeText kZlnTexts[] = {
    {kZlnOk, "OK"},
    {kZlnGeneralCongestionWarning, "General congestion warning"},
    {kZlnReceiveQueueFull, "Receive queue is full"},
    {kZlnGeneralServiceError, "General service error"},
    {kZlnProtocolVersionNotSupported, "Protocol version not supported"},
    {kZlnProtocolSyntaxError, "Protocol syntax error"},
    {kZlnEncryptionTypeError, "Encryption type error"},
    {kZlnGeneralHostRouterError, "General host router error"},
    {kZlnRouterVersionNotSupported, "Protocol version not supported"},
    {kZlnRouterSyntaxError, "Protocol syntax error"},
    {kZlnDestinationServiceNotFound, "Destination service not found"},
    {kZlnGeneralHostRouterNotification, "General host router notification"},
    {kZlnNotificationVersionNotSupported, "Protocol version not supported"},
    {kZlnNotificationSyntaxError, "Protocol syntax error"},
    {kZlnNoSocket, "no socket"},
    {kZlnNoOwnPort, "no own application port to open a socket on"},
    {kZlnOtherSocket, "another socket than the object's"},
    {kZlnSendNotInitialised, "send object not initialised"},
    {kZlnReceiveNotInitialised, "receive object not initialised"},
    {kZlnFromAlreadySet, "From already set"},
    {kZlnToAlreadySet, "To already set"},
    {kZlnWaitFailed, "waiting for a datagram failed"},
    {kZlnReceiveFailed, "receiving a datagram failed"},
    {kZlnResendTimeLimit, "resend time limit reached"},
    {kZlnMaxSendsReached, "maximum number of sends reached"},
    {kZlnNoFrameMemory, "no memory for a frame"},
    {kZlnNoResponseMemory, "no memory for a response frame"},
    {kZlnNoReceiveBuffer, "no memory for the receive buffer"},
    {kZlnAlreadyInitialised, "receive object already initialised"},
    {kZlnNotReceiveObject, "not a receive object"},
    {kZlnNoBodyToSend, "no body bytes to send"},
    {kZlnNotRequest, "not a request"},
    {kZlnNoBodyMemory, "no memory for the body"},
    {kZlnParseFailed, "frame does not parse"},
    {kZlnStatusUnreadable, "status unreadable"},
    {kZlnReasonUnreadable, "reason unreadable"},
    {kZlnBadMethod, "method missing or too long"},
    {kZlnNeitherKind, "neither request nor response"},
    {kZlnMethodNotData, "method is not DATA"},
    {kZlnFromUnreadable, "From is no address"},
    {kZlnContentTypeTooLong, "content type too long"},
    {kZlnProcessingFailed, "processing the message failed"},
    {kZlnNoKind, "start line without kind"},
    {kZlnBadFrom, "From missing or too long"},
    {kZlnBadTo, "To missing or too long"},
    {kZlnBadTid, "TID missing or too long"},
    {kZlnBadTSeq, "TSeq missing"},
    {kZlnBadAcknReq, "AcknReq unreadable"},
    {kZlnBadDirectly, "Directly unreadable"},
    {kZlnBadFNbr, "FNbr empty"},
    {kZlnBadFType, "FType unreadable"},
    {kZlnNoTLen, "TLen missing"},
    {kZlnBadCet, "CET or encryption setting out of range"},
    {kZlnBadContentType, "Content-Type too long"},
    {kZlnNoContentLength, "Content-Length missing"},
    {kZlnLengthMismatch, "body length differs from Content-Length"},
    {kZlnEmptyRequest, "request without body"},
    {kZlnResponseWithBody, "response with body"},
    {kZlnMessageTooLong, "message longer than the receiver takes"},
    {kZlnBodyTooLong, "Content-Length too large"},
    {kZlnJoinNoEntryData, "joining fragments: entry without data"},
    {kZlnJoinNoLength, "joining fragments: total length 0"},
    {kZlnJoinNoFragmentData, "joining fragments: fragment without data"},
    {kZlnJoinFreeFailed, "joining fragments: freeing the entry failed"},
    {kZlnJoinNoMemory, "joining fragments: no memory"},
    {kZlnNoReassemblyEntry, "no reassembly entry"},
    {kZlnFragmentNotStored, "fragment not stored"},
    {kZlnEntryNotUpdated, "reassembly entry not updated"},
};

// This is the only table the ZfwCode overload consults, so delivery codes never pick up a ZLN
// text.
const CodeText kZfwTexts[] = {
    {kZfwOk, "OK"},
    {kZfwUnknownErrorTryAgain, "Unknown error, try again"},
    {kZfwCongestionTryAgain, "Congestion, try again"},
    {kZfwUnknownError, "Unknown error"},
    {kZfwGeneralCommunicationError, "General communication error"},
    {kZfwTransportError, "Transport error"},
    {kZfwMessageNotUnderstood, "Message not understood"},
    {kZfwAddressNotUnderstood, "Address not understood"},
    {kZfwDeleteNotPossible, "Delete not possible"},
    {kZfwServiceNotSupported, "Service not supported"},
    {kZfwLoginRequired, "Login required"},
    {kZfwAddresseeUnknown, "Addressee unknown"},
    {kZfwAddresseeAbsent, "Addressee absent"},
    {kZfwAddresseeIsDiverted, "Addressee is diverted"},
    {kZfwAddresseeNotReachable, "Addressee is not reachable"},
    {kZfwAddresseeDiversionFailed, "Addressee diversion failed"},
    {kZfwDeletedTooOld, "Deleted, too old"},
    {kZfwRemotelyDeleted, "Remotely deleted"},
};

// A linear scan over the whole array, with N taken from the array's type. It returns the first
// matching text, or nullptr, which each caller turns into its own fallback.
template <size_t N>
const char* LookUp(const CodeText (&table)[N], int code) {
  for (const CodeText& entry : table)
    if (entry.code == code) return entry.text;
  return nullptr;
}

}  // namespace

const char* StatusCodeText(ZlnCode code) {
  // Tested before the table, which holds only positive numbers: every negative code, e.g. -13,
  // gets this one text without the errno behind it.
  if (code < 0) return "socket call failed";
  const char* text = LookUp(kZlnTexts, code);
  return text ? text : kUnknownStatus;
}

// There is no negative branch here: a negative delivery code falls through to "Unknown status".
const char* StatusCodeText(ZfwCode code) {
  const char* text = LookUp(kZfwTexts, code);
  return text ? text : kUnknownStatus;
}

// Only 1..999 reach the table, so the local failure codes from 1102 upward never become a wire
// reason. For example, 301 gives "Receive queue is full", while 1304 gives "" although the table
// holds a text for it.
const char* ZlnStatusText(int status) {
  // Only a status has a reason on the wire.
  const char* text = status > 0 && status < 1000 ? LookUp(kZlnTexts, status) : nullptr;
  // An empty reason, not "Unknown status", for a status without a text.
  return text ? text : "";
}
