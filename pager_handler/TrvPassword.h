#pragma once
// The answer to the central unit's password challenge, shared by the serial
// engine and the central-unit simulator of the tests.
//
// Rule (one character per challenge character, so the answer is exactly as
// long as the challenge; every result lies in '!'..'~'):
//   position i below the password's length:  '!' + (c[i] + p[i]) mod 94
//   position i at or past its end:           '!' + c[i] mod 94
// with c and p the challenge and password bytes taken as unsigned values.
// The rule that real central units check is not known; see the README.
#include <string>

std::string TrvPasswordResponse(const std::string& challenge, const std::string& password);
