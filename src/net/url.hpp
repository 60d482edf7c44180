#pragma once
// URLs read the way the HTTP layer reads them (curl's parser): a guard that checks where a request will go
// must see the same host and port the connection will use.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::net {

struct UrlParts {
  std::string scheme;  // lower case
  // Lower case; an IPv6 literal without its brackets; numeric IPv4 forms ("2130706433", "127.1") in
  // dotted form.
  std::string host;
  long port = 0;  // as written, else the scheme's default (0 when the scheme has none)
};

// The error is the parser's text ("Bad hostname", "Malformed input to a URL function").
[[nodiscard]] std::expected<UrlParts, std::string> parse_url(std::string_view url);

// Both are URLs of one scheme, host and port; a text that is no URL shares an origin with nothing.
[[nodiscard]] bool same_origin(std::string_view a, std::string_view b);

// `reference` (a redirect's Location) resolved against `base`.
[[nodiscard]] std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view reference);

// A piece of a path, query or form percent-decoded ("+" as a space when `plus_is_space`); nothing when an
// escape is malformed.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

}  // namespace velkor::net
