/*
 * Turns a cookie list into text in list order; neither form filters by domain, path or expiry.
 */
#include "net/cookie.hpp"

#include <fmt/format.h>

namespace velkor::net {

std::optional<std::string> to_header(const std::vector<CookieEntry>& cookies) {
  if (cookies.empty()) return std::nullopt;
  std::string out;
  for (const auto& c : cookies) {
    // Empty only before the first cookie, as each adds at least "=".
    if (!out.empty()) out += "; ";
    out += c.name;
    out += '=';
    out += c.value;
  }
  return out;
}

std::string to_netscape(const std::vector<CookieEntry>& cookies) {
  std::string out = "# Netscape HTTP Cookie File\n";
  for (const auto& c : cookies) {
    // A secure session cookie a=1 for .x.org gives .x.org, TRUE, /, TRUE, 0, a, 1.
    out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", c.domain, c.domain.starts_with('.') ? "TRUE" : "FALSE", c.path,
                       c.secure ? "TRUE" : "FALSE", c.expires.value_or(0), c.name, c.value);
  }
  return out;
}

}  // namespace velkor::net
