#pragma once
// Every parameter read reports, besides the values, who the device is under
// the name "UserID". It names no parameter, so a management service that
// writes back what it read names it in its write too.
#include <map>
#include <string>

extern const char* const kUserIdName;  // "UserID"

// Takes the "UserID" entry out of the values of a write: whatever it holds,
// it is no value to write. One that is not what a read reports for the
// device (`reported`), as when a read of another device is copied here, is
// named in a line, since the rest of its values came from that device too.
// False when that other "UserID" was all the write named and the write does
// nothing else (`writesOtherwise`: it writes a whole image of defaults): it
// asks for the device to be named otherwise, which no write can do, and is
// refused rather than answered as done.
bool TakeReportedUserId(std::map<std::string, std::string>& values, const std::string& reported,
                        bool writesOtherwise);
