#define VLOG_TARGET "velkor::net::proxy"

#include "net/proxy.hpp"

#include <arpa/inet.h>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "utils/ascii.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "utils/url_userinfo.hpp"

namespace velkor::net {
namespace {

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An address in network byte order with its family, from text.
struct Address {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

std::optional<Address> parse_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string s(text);
  Address a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

bool prefix_equal(const Address& a, const Address& b, unsigned bits) {
  for (unsigned i = 0; bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

std::string without_credentials(std::string_view url) {
  // The proxy variables take "user:password@host:port" without a scheme as well.
  auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto at = url_userinfo_end(url.substr(start));
  if (!at) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + *at + 1));
}

std::string proxy_origin(std::string_view url) {
  std::string_view scheme = "http";
  std::string_view rest = url;
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    scheme = url.substr(0, scheme_end);
    rest = url.substr(scheme_end + 3);
  }
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return std::string(scheme) + "://" + std::string(rest);
}

std::optional<std::string> detect_proxy_url() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) continue;
    std::string_view v = trim_ascii_space(value);
    if (v.empty()) return std::nullopt;
    std::string url = v.find("://") != std::string_view::npos ? std::string(v) : "http://" + std::string(v);
    VLOG_INFO("[PROXY] 环境变量代理: {}", proxy_origin(url));
    return url;
  }
  return std::nullopt;
}

std::optional<ProxySetting> build_client_proxy(std::string_view proxy_url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  bool usable = curl_url_set(u, CURLUPART_URL, std::string(proxy_url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && host[0] != '\0';
  if (usable) {
    static constexpr const char* kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    usable = std::any_of(std::begin(kSchemes), std::end(kSchemes),
                         [&](const char* s) { return ascii::lower(scheme) == s; });
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (!usable) return std::nullopt;

  ProxySetting setting{std::string(proxy_url), std::nullopt};
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) continue;
    if (value[0] != '\0') setting.no_proxy = std::string(value);
    break;
  }
  return setting;
}

bool no_proxy_matches(std::string_view host, std::string_view no_proxy) {
  host = trim_ascii_space(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string name = ascii::lower(host);
  const auto address = parse_address(name);

  while (!no_proxy.empty()) {
    auto sep = no_proxy.find_first_of(", \t");
    std::string_view entry = trim_ascii_space(no_proxy.substr(0, sep));
    no_proxy = sep == std::string_view::npos ? std::string_view() : no_proxy.substr(sep + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;

    std::string_view bits_text;
    std::string_view addr_text = entry;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
      addr_text = entry.substr(0, slash);
      bits_text = entry.substr(slash + 1);
    }
    if (auto range = parse_address(addr_text)) {
      if (!address || address->family != range->family) continue;
      unsigned max_bits = range->family == AF_INET ? 32 : 128;
      unsigned bits = max_bits;
      if (!bits_text.empty()) {
        char* end = nullptr;
        std::string b(bits_text);
        unsigned long parsed = std::strtoul(b.c_str(), &end, 10);
        if (end == b.c_str() || *end != '\0' || parsed > max_bits) continue;
        bits = static_cast<unsigned>(parsed);
      }
      if (prefix_equal(*address, *range, bits)) return true;
      continue;
    }

    std::string domain = ascii::lower(entry);
    if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    if (domain.empty()) continue;
    if (name == domain) return true;
    if (name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace velkor::net
