#include "net/http_date.hpp"

#include <string>

#include <curl/curl.h>

namespace velkor::net {

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  const std::string copy(text);  // curl reads up to a NUL
  const time_t t = curl_getdate(copy.c_str(), nullptr);
  if (t < 0) return std::nullopt;  // -1 is also curl's failure
  return std::chrono::system_clock::time_point(std::chrono::seconds(t));
}

}  // namespace velkor::net
