// How presence reports are classified against the pager settings: which
// setting an arriving pager matches, whether it displaces or moves a known
// pager, and what a departure takes away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pager_handler/RackClassification.h"

namespace {

using Displaced = RackArrival::Displaced;

// A setting is a pager number, a rack address and a position. kNumberOnly and kRackOnly each leave
// one part empty, so only the other part can match, as their cases expect.
const RackPreferences kBoth{"12345678", "555", 3};
const RackPreferences kNumberOnly{"12345678", "", 0};
const RackPreferences kRackOnly{"", "555", 3};
// A position past 255 as "RackPosStr" may hold it: 300 wraps to 44 in a byte.
const RackPreferences kWidePosition{"", "555", 300};

// Default-constructed, so its first field is false and it stands for no known pager.
const KnownRackPager kNone{};
// Known pagers: kAt3 has the configured number at the configured place, kOtherAt3 has another
// number at that place, and kAt4 has the configured number one position along.
const KnownRackPager kAt3{true, "12345678", "555", 3};
const KnownRackPager kOtherAt3{true, "11111111", "555", 3};
const KnownRackPager kAt4{true, "12345678", "555", 4};
// A record left over while nothing is known counts for nothing.
const KnownRackPager kStaleAt3{false, "11111111", "555", 3};

// Each case gives the settings, the pager known at the configured place and the pager known with
// the configured number, then the arriving number, address and position. It expects both match
// flags and which known pager, if any, the arrival displaces.
TEST(RackClassification, Arrival) {
  const struct {
    const char* name;
    RackPreferences preferences;
    // These may be one record, as in the last case, where a pager known at the place with the
    // configured number moves off it and only the move is reported.
    KnownRackPager positionPager;
    KnownRackPager numberPager;
    std::string number;
    std::string address;
    uint8_t position;
    // The address and position must equal the settings exactly: a prefix such as "55" of rack
    // "555", or another position, gives false whatever the number.
    bool matchesPosition;
    // The whole number must be equal: 1234567 does not match the setting 12345678.
    bool matchesNumber;
    // The kPositionPager case only happens when a known pager with a different number held the
    // matched place. A stale record or the same number gives kNone. kMovedNumberPager happens when
    // the known number arrives at another address or position.
    Displaced displaced;
  } cases[] = {
      {"configured number, first seen", kNumberOnly, kNone, kNone, "12345678", "555", 3, false,
       true, Displaced::kNone},
      {"configured place, first seen", kRackOnly, kNone, kNone, "12345679", "555", 3, true, false,
       Displaced::kNone},
      {"both settings at once", kBoth, kNone, kNone, "12345678", "555", 3, true, true,
       Displaced::kNone},
      {"another place in the configured rack", kBoth, kNone, kNone, "12345679", "555", 1, false,
       false, Displaced::kNone},
      {"the configured position in another rack", kRackOnly, kNone, kNone, "12345679", "556", 3,
       false, false, Displaced::kNone},
      {"address is a prefix of the rack", kRackOnly, kNone, kNone, "12345679", "55", 3, false,
       false, Displaced::kNone},
      {"number is a prefix of the setting", kNumberOnly, kNone, kNone, "1234567", "555", 3, false,
       false, Displaced::kNone},
      {"no number configured", kRackOnly, kNone, kNone, "12345678", "555", 4, false, false,
       Displaced::kNone},
      {"position past a byte never matches", kWidePosition, kNone, kNone, "12345679", "555", 44,
       false, false, Displaced::kNone},
      {"known pager at the position again", kRackOnly, kAt3, kNone, "12345678", "555", 3, true,
       false, Displaced::kNone},
      {"another pager at the known position", kRackOnly, kAt3, kNone, "12345679", "555", 3, true,
       false, Displaced::kPositionPager},
      {"stale position record", kRackOnly, kStaleAt3, kNone, "12345679", "555", 3, true, false,
       Displaced::kNone},
      {"known number again at its place", kNumberOnly, kNone, kAt3, "12345678", "555", 3, false,
       true, Displaced::kNone},
      {"known number at another position", kNumberOnly, kNone, kAt3, "12345678", "555", 4, false,
       true, Displaced::kMovedNumberPager},
      {"known number in another rack", kNumberOnly, kNone, kAt3, "12345678", "556", 3, false,
       true, Displaced::kMovedNumberPager},
      {"another number elsewhere leaves the known number", kNumberOnly, kNone, kAt3, "12345679",
       "555", 4, false, false, Displaced::kNone},
      // The configured number moves onto the configured position, where
      // another pager was known: the displacement there is reported, not the
      // move.
      {"displacement before move", kBoth, kOtherAt3, kAt4, "12345678", "555", 3, true, true,
       Displaced::kPositionPager},
      {"configured number moves off the position", kBoth, kAt3, kAt3, "12345678", "555", 4, false,
       true, Displaced::kMovedNumberPager},
  };
  // All cases share the checks below, so the trace adds the case name to any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RackArrival arrival = ClassifyRackArrival(c.preferences, c.positionPager, c.numberPager,
                                                    c.number, c.address, c.position);
    EXPECT_EQ(arrival.matchesPosition, c.matchesPosition);
    EXPECT_EQ(arrival.matchesNumber, c.matchesNumber);
    // Checked in every case: NotMatching holds exactly when neither flag is set.
    EXPECT_EQ(arrival.NotMatching(), !c.matchesPosition && !c.matchesNumber);
    EXPECT_EQ(arrival.displaced, c.displaced);
  }
}

// A departure is judged from the settings and the leaving pager's old number and place alone; no
// known pager takes part.
TEST(RackClassification, Departure) {
  const struct {
    const char* name;
    RackPreferences preferences;
    std::string oldNumber;
    std::string address;
    uint8_t position;
    // Depends on the address and position only. A missing or different old number still leaves the
    // place, and an empty RackPreferences never matches.
    bool leavesPosition;
    // The configured number leaves from any place, as in the case where the position does not
    // match but the number does.
    bool leavesNumber;
  } cases[] = {
      {"configured pager from the configured place", kBoth, "12345678", "555", 3, true, true},
      {"unit gives no old number", kBoth, "", "555", 3, true, false},
      {"no old number and no number configured", kRackOnly, "", "555", 3, true, true},
      {"configured number from another place", kBoth, "12345678", "555", 4, false, true},
      {"another pager elsewhere", kBoth, "12345679", "556", 3, false, false},
      {"position past a byte never matches", kWidePosition, "12345679", "555", 44, false, false},
      {"nothing configured", RackPreferences{}, "12345679", "555", 3, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RackDeparture departure =
        ClassifyRackDeparture(c.preferences, c.oldNumber, c.address, c.position);
    EXPECT_EQ(departure.leavesPosition, c.leavesPosition);
    EXPECT_EQ(departure.leavesNumber, c.leavesNumber);
  }
}

}  // namespace
