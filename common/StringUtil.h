#pragma once
// Number conversion, trimming and splitting shared by the settings readers,
// the definition-file parser and the branding code.
#include <cstdint>
#include <string>
#include <vector>

std::string IntToString(int value);
std::string UIntToString(unsigned value);
std::string UInt64ToString(uint64_t value);
// Lower-case hex, zero-padded to at least width digits (at most 16).
std::string FormatHex64(uint64_t value, int width);
// Base 10 or 16 (anything else gives 0). Characters that are not digits of the
// base are skipped, so "0x1F" in base 16 is 31 and "1-2" in base 10 is 12.
uint64_t ParseNumber(const std::string& text, int base);
// Decimal; the default when characters remain after the number or the number
// does not fit. An empty text converts to 0.
int StringToInt(const std::string& text, int defaultValue);
int StringToInt(const std::string& text, bool& ok);
unsigned StringToUInt(const std::string& text, unsigned defaultValue);
unsigned StringToUInt(const std::string& text, bool& ok);
// Drop the leading / trailing characters that occur in set.
std::string TrimLeft(const std::string& text, const std::string& set);
std::string TrimRight(const std::string& text, const std::string& set);
std::string Trim(const std::string& text, const std::string& set);
// Tokens between delimiter characters; empty tokens are dropped except the
// last one, which is always kept ("a,b," gives a, b and ""). An empty text or
// delimiter set gives no tokens.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters);
// The tokens between delimiter characters, every empty one left out.
std::vector<std::string> NonEmptyPieces(const std::string& text, const std::string& delimiters);
// Whether text begins with prefix.
bool StartsWith(const std::string& text, const char* prefix);
// Control bytes (below 0x20, and 0x7F) as \xNN, so text from a device or a
// peer never reaches a log line raw.
std::string PrintableText(const std::string& text);
