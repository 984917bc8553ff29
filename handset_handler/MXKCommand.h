#pragma once
// The handset's commands by their codes, and the link's state as the engine
// reports it (it follows from what is asked and who the handset is).

namespace handset {

enum MXKCommand : int {
  kMXKNone = 0,
  kMXKId = 1,          // "$ID"
  kMXKDataDump = 2,    // "$DataDump"
  kMXKDataLoad = 3,    // "$DataLoad"
  kMXKAppDump = 4,     // "$AppDump"
  kMXKAppLoad = 5,     // "$AppLoad"
  kMXKAppVersion = 6,  // "$AppVersion"
  kMXKIOK = 7,         // "$IOK"
  kMXKINAK = 8,        // "$INAK"
  kMXKSerNo = 9,       // "$SerNo"
  kMXKUnitId = 10,     // "$UnitId"
  kMXKPrDate = 11,     // "$PrDate"
  kMXKPCBA = 12,       // "$PCBA"
};

enum MXKLinkState : int {
  kMXKLinkIdle = 0,
  kMXKLinkIdRequested = 1,  // "$ID" asked, or another id waits to be confirmed
  kMXKLinkDataLoad = 2,     // a load runs
  kMXKLinkEndSent = 3,      // a load's end record went out
};

}  // namespace handset
