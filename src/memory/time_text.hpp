#pragma once
// Times as the memory files and records write them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::memory {

// RFC 3339 in UTC with the offset "+00:00" and 0, 3, 6 or 9 fractional digits, the fewest that show the
// instant exactly: 2025-03-01T08:15:30.250+00:00.
std::string rfc3339_utc_offset(std::chrono::system_clock::time_point t);
// The same digits rule, ending in "Z".
std::string rfc3339_utc_z(std::chrono::system_clock::time_point t);
// Any RFC 3339 time (offset or "Z", fractional digits optional); nothing when the text is not one.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace velkor::memory
