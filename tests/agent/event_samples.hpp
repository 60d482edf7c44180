#pragma once
// Agent events for the tests that follow them somewhere: one of every variant, in declaration order, with
// every optional member filled (events.jsonl holds their JSON form line by line). Built in event_samples.cpp,
// compiled once for the programs that use them.

#include <vector>

#include "agent/events.hpp"

namespace velkor::agent::testing {

using namespace ::velkor::agent::events;

// One of every variant, in declaration order, every optional member filled.
std::vector<VelkorEvent> one_of_each();

// Events whose values have tripped deliveries before or could: member names a script reads specially
// ("__proto__", "constructor"), the line and paragraph separators, a NUL, quotes, a closing script tag,
// characters beyond the basic plane, the largest integers a page's numbers hold exactly, negative and
// fractional numbers.
std::vector<VelkorEvent> awkward_values();

// one_of_each(), then awkward_values().
std::vector<VelkorEvent> every_sample();

}  // namespace velkor::agent::testing
