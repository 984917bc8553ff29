#pragma once
// The status numbers of the messaging layers by name, and the text each one
// is logged with. Two families share some numbers (400 is a ZLN "General
// service error" and a delivery "Unknown error"), so each has a type of its
// own and StatusCodeText is told by the type which one it looks at.

// ZLN: the status of a response frame (below 1000; its text is the reason
// the frame carries) and the codes a ZLN object keeps after a failure.
enum ZlnCode : int {
  kZlnOk = 200,
  kZlnGeneralCongestionWarning = 300,
  kZlnReceiveQueueFull = 301,
  kZlnGeneralServiceError = 400,
  kZlnProtocolVersionNotSupported = 401,
  kZlnProtocolSyntaxError = 402,
  kZlnEncryptionTypeError = 403,
  kZlnGeneralHostRouterError = 500,
  kZlnRouterVersionNotSupported = 501,
  kZlnRouterSyntaxError = 502,
  kZlnDestinationServiceNotFound = 503,
  kZlnGeneralHostRouterNotification = 600,
  kZlnNotificationVersionNotSupported = 601,
  kZlnNotificationSyntaxError = 602,

  // Sockets and objects.
  kZlnNoSocket = 1102,
  kZlnNoOwnPort = 1103,
  kZlnOtherSocket = 1104,
  kZlnSendNotInitialised = 1201,
  kZlnReceiveNotInitialised = 1202,
  kZlnFromAlreadySet = 1203,
  kZlnToAlreadySet = 1204,
  kZlnWaitFailed = 1205,
  kZlnReceiveFailed = 1206,
  kZlnResendTimeLimit = 1207,
  kZlnMaxSendsReached = 1208,
  kZlnNoFrameMemory = 1209,
  kZlnNoResponseMemory = 1210,
  kZlnNoReceiveBuffer = 1211,
  kZlnAlreadyInitialised = 1213,
  kZlnNotReceiveObject = 1214,
  // Sending and processing.
  kZlnNoBodyToSend = 1301,
  kZlnNotRequest = 1302,
  kZlnNoBodyMemory = 1303,
  kZlnParseFailed = 1304,
  kZlnStatusUnreadable = 1306,
  kZlnReasonUnreadable = 1307,
  kZlnBadMethod = 1308,
  kZlnNeitherKind = 1309,
  kZlnMethodNotData = 1310,
  kZlnFromUnreadable = 1311,
  kZlnContentTypeTooLong = 1312,
  kZlnProcessingFailed = 1313,
  // Header fields of a received frame.
  kZlnNoKind = 1401,
  kZlnBadFrom = 1403,
  kZlnBadTo = 1404,
  kZlnBadTid = 1405,
  kZlnBadTSeq = 1406,
  kZlnBadAcknReq = 1407,
  kZlnBadDirectly = 1408,
  kZlnBadFNbr = 1409,
  kZlnBadFType = 1410,
  kZlnNoTLen = 1411,
  kZlnBadCet = 1412,  // also an encryption setting above 2
  kZlnBadContentType = 1501,
  kZlnNoContentLength = 1502,
  kZlnLengthMismatch = 1503,
  kZlnEmptyRequest = 1504,
  kZlnResponseWithBody = 1505,
  kZlnMessageTooLong = 1506,
  kZlnBodyTooLong = 1507,
  // Reassembly.
  kZlnJoinNoEntryData = 1601,
  kZlnJoinNoLength = 1602,
  kZlnJoinNoFragmentData = 1603,
  kZlnJoinFreeFailed = 1604,
  kZlnJoinNoMemory = 1605,
  kZlnNoReassemblyEntry = 1606,
  kZlnFragmentNotStored = 1607,
  kZlnEntryNotUpdated = 1608,
};

// Delivery: the code of an Acceptance, Trying or Completion answer.
enum ZfwCode : int {
  kZfwOk = 200,
  kZfwUnknownErrorTryAgain = 300,
  kZfwCongestionTryAgain = 320,
  kZfwUnknownError = 400,
  kZfwGeneralCommunicationError = 401,
  kZfwTransportError = 402,
  kZfwMessageNotUnderstood = 410,
  kZfwAddressNotUnderstood = 411,
  kZfwDeleteNotPossible = 412,
  kZfwServiceNotSupported = 414,
  kZfwLoginRequired = 415,
  kZfwAddresseeUnknown = 420,
  kZfwAddresseeAbsent = 421,
  kZfwAddresseeIsDiverted = 422,
  kZfwAddresseeNotReachable = 423,
  kZfwAddresseeDiversionFailed = 424,
  kZfwDeletedTooOld = 430,
  kZfwRemotelyDeleted = 431,
};

// The text of a code: a status's reason text, a failure's meaning, minus an
// errno as a failed socket call; "Unknown status" for a number without one.
const char* StatusCodeText(ZlnCode code);
// The text of a delivery code, as the answers' status texts give it;
// "Unknown status" for a number without one.
const char* StatusCodeText(ZfwCode code);
