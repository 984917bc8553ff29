/*
 * Compares one presence report with the pager settings. Both matches are computed first. An
 * arrival then checks the known position pager before the known number pager, so it chooses at
 * most one displacement. A departure only records the two matches.
 */
#include "pager_handler/RackClassification.h"

bool MatchesRackPosition(const RackPreferences& preferences, const std::string& address,
                         uint8_t position) {
  return address == preferences.rack && position == preferences.rackPosition;
}

bool MatchesPagerNumber(const RackPreferences& preferences, const std::string& number) {
  return number == preferences.pagerNumber;
}

RackArrival ClassifyRackArrival(const RackPreferences& preferences,
                                const KnownRackPager& positionPager,
                                const KnownRackPager& numberPager, const std::string& number,
                                const std::string& address, uint8_t position) {
  RackArrival arrival;
  arrival.matchesPosition = MatchesRackPosition(preferences, address, position);
  arrival.matchesNumber = MatchesPagerNumber(preferences, number);
  // Example: the position pager is known as "12" and a report of "34" arrives at the configured
  // place. This gives kPositionPager, even when "34" is the configured number and moved.
  if (positionPager.known && arrival.matchesPosition && number != positionPager.number) {
    arrival.displaced = RackArrival::Displaced::kPositionPager;
  } else if (numberPager.known && arrival.matchesNumber &&
             (address != numberPager.address || position != numberPager.position)) {
    arrival.displaced = RackArrival::Displaced::kMovedNumberPager;
  }
  return arrival;
}

RackDeparture ClassifyRackDeparture(const RackPreferences& preferences,
                                    const std::string& oldNumber, const std::string& address,
                                    uint8_t position) {
  RackDeparture departure;
  departure.leavesPosition = MatchesRackPosition(preferences, address, position);
  departure.leavesNumber = MatchesPagerNumber(preferences, oldNumber);
  return departure;
}
