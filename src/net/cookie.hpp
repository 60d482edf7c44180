#pragma once
// A browser cookie as the agent's browser reports it, and the two forms it is sent in: the Cookie header
// and the Netscape cookie file that yt-dlp and curl read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor::net {

struct CookieEntry {
  std::string name;
  std::string value;
  std::string domain;  // a leading "." marks a domain cookie; without it the cookie is host-only
  std::string path = "/";
  bool secure = false;
  std::optional<std::int64_t> expires;  // Unix seconds; none for a session cookie
  bool operator==(const CookieEntry&) const = default;
};

// "{name}={value}" joined by "; "; nothing for an empty list.
std::optional<std::string> to_header(const std::vector<CookieEntry>& cookies);

// The Netscape cookie file: its header line, then domain, "TRUE"/"FALSE" for a leading ".", path, secure
// flag, expiry in Unix seconds (0 for a session cookie), name and value, tab separated, a line each.
std::string to_netscape(const std::vector<CookieEntry>& cookies);

}  // namespace velkor::net
