#include "browser_tools/cookie_vault.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "net/url.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor::browser_tools {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_ip_address(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A control character (tab, CR, LF included) would end a header or a cookie-file line inside a cookie;
// browsers never store one, and one that arrives anyway is not used.
bool has_control(std::string_view text) {
  return std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool bool_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

bool domain_matches(std::string_view host_in, std::string_view domain_in) {
  std::string host = lower(host_in);
  if (host.ends_with('.')) host.pop_back();
  const bool domain_cookie = domain_in.starts_with('.');
  std::string domain = lower(domain_cookie ? domain_in.substr(1) : domain_in);
  if (host.empty() || domain.empty()) return false;
  if (host == domain) return true;
  if (!domain_cookie || is_ip_address(host)) return false;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

std::vector<CookieEntry> cookies_from_devtools(const Json& reply) {
  std::vector<CookieEntry> out;
  if (!reply.is_object()) return out;
  const auto list = reply.find("cookies");
  if (list == reply.end() || !list->is_array()) return out;
  for (const Json& c : *list) {
    if (!c.is_object()) continue;
    CookieEntry entry{.name = text_member(c, "name"),
                      .value = text_member(c, "value"),
                      .domain = text_member(c, "domain"),
                      .path = text_member(c, "path"),
                      .secure = bool_member(c, "secure")};
    if (entry.name.empty() && entry.value.empty()) continue;
    if (entry.domain.empty()) continue;
    if (has_control(entry.name) || has_control(entry.value) || has_control(entry.domain) || has_control(entry.path)) {
      continue;
    }
    if (entry.path.empty()) entry.path = "/";
    // A session cookie reads as -1 (or is marked "session"); an expiry is seconds since the epoch.
    const auto expires = c.find("expires");
    const bool session = bool_member(c, "session");
    if (!session && expires != c.end() && expires->is_number()) {
      const double at = expires->get<double>();
      if (std::isfinite(at) && at > 0 && at < 253402300800.0) entry.expires = static_cast<std::int64_t>(at);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

void CookieVault::set_source(CookieLoader loader) {
  std::lock_guard lock(mutex_);
  loader_ = std::move(loader);
  ++generation_;
  cache_.clear();
}

bool CookieVault::has_source() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(loader_);
}

std::vector<CookieEntry> CookieVault::cookies_for_host(std::string_view host) {
  return cookies_for_host_inner(host, false);
}

std::vector<CookieEntry> CookieVault::cookies_for_host_inner(std::string_view host_in, bool force) {
  const std::string host = lower(host_in);
  CookieLoader loader;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!loader_) return {};
    if (const auto it = cache_.find(host); !force && it != cache_.end() && clock_->now() - it->second.at < kCookieCacheTtl) {
      return it->second.cookies;
    }
    loader = loader_;
    generation = generation_;
  }
  // Loaded outside the lock: asking the browser takes a while and other hosts need not wait for it.
  auto all = loader();
  if (!all) {
    VLOG_WARN("[CookieVault] cookies for {} not loaded: {}", host, all.error());
    return {};
  }
  std::vector<CookieEntry> matching;
  for (auto& c : *all) {
    if (domain_matches(host, c.domain)) matching.push_back(std::move(c));
  }
  std::lock_guard lock(mutex_);
  // A source replaced meanwhile has dropped the cache; its answer is not kept under the new source.
  if (generation == generation_) cache_[host] = Cached{.at = clock_->now(), .cookies = matching};
  return matching;
}

CookieVault& vault() {
  static CookieVault shared;
  return shared;
}

Status write_netscape_file(const std::filesystem::path& file, const std::vector<CookieEntry>& cookies) {
  return write_file_atomic(file, to_netscape(cookies), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::optional<std::string> cookie_header_for(CookieVault& vault, std::string_view url) {
  const auto parts = net::parse_url(url);
  if (!parts || parts->host.empty()) return std::nullopt;
  std::vector<CookieEntry> cookies = vault.cookies_for_host_inner(parts->host, false);
  if (parts->scheme != "https") std::erase_if(cookies, [](const CookieEntry& c) { return c.secure; });
  return to_header(cookies);
}

std::optional<std::string> vault_cookie_header(std::string_view url) { return cookie_header_for(vault(), url); }

}  // namespace velkor::browser_tools
