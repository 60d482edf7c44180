#include "utils/url_userinfo.hpp"

#include <algorithm>

namespace velkor {

std::optional<std::size_t> url_userinfo_end(std::string_view rest) {
  constexpr std::string_view kDelimiters = "/?#";
  const std::size_t authority_end = std::min(rest.find_first_of(kDelimiters), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) return at;
  const std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos || authority_end == rest.size()) return std::nullopt;
  const std::string_view after = authority.substr(colon + 1);
  if (std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const std::size_t first_at = rest.find('@', authority_end);
  if (first_at == std::string_view::npos) return std::nullopt;
  // The host ends at the next '/': what looks like a query or fragment before it ("p?a@s#s@host") is more
  // of the password, and a false cut there would show the rest of it.
  const std::size_t host_end = std::min(rest.find('/', first_at), rest.size());
  return rest.substr(0, host_end).rfind('@');
}

}  // namespace velkor
