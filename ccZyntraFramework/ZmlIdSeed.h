#pragma once
// The ZML-id seed file: a number that a messaging handler may start its ZML
// ids from. The programs only read it; nothing in them writes it.
#include <string>

namespace vlCommonClasses {

// "<local application data>/Veltrane_Field_Systems/ZyntraFramework/
// <service name>_ZmlId"; the two folders are created when missing.
std::string GetZMLIdPath(const std::string& serviceName);
// 0 without the file; the number the file starts with (after white space)
// plus 1000; a pseudo-random number when the file starts with anything else.
int ReadZMLIdSeed(const std::string& path);

}  // namespace vlCommonClasses
