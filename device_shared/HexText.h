#pragma once
// Numbers and texts as fixed-width upper-case hex digit texts, as the Intel hex
// records and the parameter values are written.
#include <cstdint>
#include <string>

// Exactly 2 x width hex digits: zero-padded on the left, or the last digits.
std::string FitHexWidth(const std::string& hex, unsigned width);
std::string NumberToHexString(uint32_t number, unsigned width);
std::string ByteToHexString(uint8_t byte);
// Every character as two hex digits, fitted to the width.
std::string BytesToHexString(const std::string& text, unsigned width);
std::string FitHexString(const std::string& hex, unsigned width);
// A decimal number text as fitted hex.
std::string DecimalToHexString(const std::string& decimal, unsigned width);
// The value of one hex digit of either case; -1 for any other character.
int HexDigitValue(unsigned char c);
