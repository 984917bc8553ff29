#pragma once
// Every parameter read reports, besides the values, who the device is under
// the name "UserID". It names no parameter, so a management service that
// writes back what it read names it in its write too.
#include <map>
#include <string>

extern const char* const kUserIdName;  // "UserID"

// Takes the "UserID" entry out of the values of a write. An entry holding
// what a read reports for the device (`reported`) is what a write-back of a
// read names: no value to write. Any other value cannot be written: false,
// with an ERROR line, and the write is to be refused whole.
bool TakeReportedUserId(std::map<std::string, std::string>& values, const std::string& reported);
