#pragma once
// HTTP dates (RFC 2822 / RFC 7231 forms, as in Retry-After and Date), read by curl's date parser.

#include <chrono>
#include <optional>
#include <string_view>

namespace velkor::net {

// The moment the text names; nothing when it is no date or names a time before 1970 or past the clock's
// range (April 2262).
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

}  // namespace velkor::net
