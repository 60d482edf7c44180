#include "net/http_date.hpp"

#include <string>

#include <curl/curl.h>

namespace velkor::net {

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  const std::string copy(text);  // curl reads up to a NUL
  const time_t t = curl_getdate(copy.c_str(), nullptr);
  if (t < 0) return std::nullopt;  // -1 is also curl's failure
  // The clock counts nanoseconds in 64 bits, up to April 2262; a later date is no moment it can hold.
  constexpr auto kLast = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::time_point::max().time_since_epoch());
  if (t > kLast.count()) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(t));
}

}  // namespace velkor::net
