#pragma once
// How a presence report of the central unit relates to the pager settings:
// whether a pager that arrived sits at the configured rack position or has
// the configured number, whether it displaces the pager known there or moved
// from where it was known, and which known pager a departure takes away.
// Pure decisions over copies; the engine keeps the tables, locks and reports.
#include <cstdint>
#include <string>

// The pager settings the reports are compared with.
struct RackPreferences {
  std::string pagerNumber;    // "PagerNumber"
  std::string rack;           // "Rack", the module address of the rack
  uint32_t rackPosition = 0;  // a value above 255 never matches a report
};

// A pager the engine knows at the configured position or by the configured
// number; known is false while none is.
struct KnownRackPager {
  bool known = false;
  std::string number;
  std::string address;
  uint8_t position = 0;
};

// Texts compare byte by byte including their length; the position compares
// as a number.
bool MatchesRackPosition(const RackPreferences& preferences, const std::string& address,
                         uint8_t position);
bool MatchesPagerNumber(const RackPreferences& preferences, const std::string& number);

struct RackArrival {
  enum class Displaced {
    kNone,
    // Another pager now sits at the configured position, the known one's
    // removal never reported.
    kPositionPager,
    // The pager with the configured number turned up at a new place, its
    // removal from the old one never reported.
    kMovedNumberPager,
  };
  Displaced displaced = Displaced::kNone;
  bool matchesPosition = false;
  bool matchesNumber = false;
  // Neither setting matches: the pager is only tabled.
  bool NotMatching() const { return !matchesPosition && !matchesNumber; }
};

// A pager with a non-empty number reported at module address and position.
// The position pager is looked at first; a report that displaces it is not
// also taken as a move of the number pager.
RackArrival ClassifyRackArrival(const RackPreferences& preferences,
                                const KnownRackPager& positionPager,
                                const KnownRackPager& numberPager, const std::string& number,
                                const std::string& address, uint8_t position);

struct RackDeparture {
  bool leavesPosition = false;  // the place is the configured position
  bool leavesNumber = false;    // the old number is the configured one
};

// A pager reported gone from module address and position with its old
// number. Two empty numbers are equal, so with no number configured an
// empty old number counts as the configured one.
RackDeparture ClassifyRackDeparture(const RackPreferences& preferences,
                                    const std::string& oldNumber, const std::string& address,
                                    uint8_t position);
