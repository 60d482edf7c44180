#pragma once
// The cookie vault: the cookies of the agent's browser (the managed one, or the user's own endpoint) for a
// host, so the web tools and the media pipeline send what the user's signed-in browser would. It reads
// them through a source registered while the shared browser client is connected and never starts a
// browser itself; without a source every answer is empty. Answers are cached per host for 300 s.
//
// Cookies are credentials: no value reaches a log line or an error text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/cookie.hpp"
#include "utils/error.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"

namespace velkor::browser_tools {

inline constexpr std::chrono::seconds kCookieCacheTtl{300};

using net::CookieEntry;
using net::to_header;
using net::to_netscape;

// Every cookie the browser holds; an error text when the browser cannot be asked.
using CookieLoader = std::function<std::expected<std::vector<CookieEntry>, std::string>()>;

// Whether a cookie of `domain` goes to `host` (RFC 6265 domain matching, names compared without case): a
// host-only cookie to its own host only; a domain cookie to the domain and its subdomains, never to an IP
// address other than its own.
bool domain_matches(std::string_view host, std::string_view domain);

// The cookies of a Storage.getCookies (or Network.getAllCookies) answer; entries that are not cookies, and
// cookies with a control character in a name, value, domain or path, are skipped.
std::vector<CookieEntry> cookies_from_devtools(const Json& reply);

class CookieVault {
 public:
  explicit CookieVault(const Clock& clock = system_clock()) : clock_(&clock) {}

  // The source of the cookies, replacing the one before (and the cache); null drops it.
  void set_source(CookieLoader loader);
  bool has_source() const;

  // The cookies for `host` that domain-match it, from the cache while its entry is younger than the TTL,
  // else loaded and cached; empty without a source or when loading fails.
  std::vector<CookieEntry> cookies_for_host(std::string_view host);
  // The same; `force` loads again whatever the cache holds.
  std::vector<CookieEntry> cookies_for_host_inner(std::string_view host, bool force);
  // Loads again and replaces the cache entry.
  std::vector<CookieEntry> refresh_host(std::string_view host) { return cookies_for_host_inner(host, true); }

 private:
  struct Cached {
    Clock::Steady::time_point at;
    std::vector<CookieEntry> cookies;
  };
  const Clock* clock_;
  mutable std::mutex mutex_;
  CookieLoader loader_;
  std::uint64_t generation_ = 0;
  std::map<std::string, Cached, std::less<>> cache_;
};

// The process-wide vault, created on first use.
CookieVault& vault();

// Writes to_netscape of `cookies` to `file` with mode 0600 (atomically, never readable by others meanwhile).
Status write_netscape_file(const std::filesystem::path& file, const std::vector<CookieEntry>& cookies);

// The Cookie header for a web address (its host's cookies from the vault, cache allowed); nothing for an
// address without a host or a host without cookies. Secure cookies go to https addresses only.
std::optional<std::string> cookie_header_for(CookieVault& vault, std::string_view url);
// cookie_header_for on the process-wide vault: the web tools' cookie source.
std::optional<std::string> vault_cookie_header(std::string_view url);

}  // namespace velkor::browser_tools
