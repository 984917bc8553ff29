#pragma once
// The device types the pager program knows: pagers carry the series name as
// their application name, the central-unit module the model name. Both are
// also the types under which parameter definition files are listed.

inline constexpr const char* kPagerSeriesName = "57x";
inline constexpr const char* kCentralUnitModelName = "R410K";
