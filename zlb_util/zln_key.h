#pragma once
// The built-in ZLN body key. Every program of the platform must use the same
// key, so an installation whose peers use another one sets it in HKLM
// "SOFTWARE\KORL\Quorvane" value "ZlnKey" (32 hexadecimal digits, the four key
// words in order, each as a big-endian number). The value is read without
// creating it and is never logged; a missing, malformed or all-zero value
// leaves our own default in force.
#include <cstdint>

// Fills key with the built-in key (read from the setting on first use, which
// logs one line when our default stays in force).
void ZlnBuiltInKey(uint32_t key[4]);
// Reads the setting now, so a program says at its start which key it uses.
void ZlnLoadBuiltInKey();
// Parses 32 hexadecimal digits into four words; false when malformed or all zero.
bool ZlnParseKeyText(const char* text, uint32_t key[4]);

namespace qvn::zln::testing {
// Forgets the key read from the setting, so the next use reads it again.
void ResetBuiltInKey();
}  // namespace qvn::zln::testing
