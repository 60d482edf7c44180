/*
 * Wraps curl's URL API for parsing, origin comparison and reference resolution, and adds a percent
 * decoder that works without curl. same_origin goes through parse_url, so two texts are compared
 * after curl's parsing, lower casing and default ports have been applied. Handles and strings that
 * curl allocates are held by small owning types, so every early error return releases them.
 */
#include "net/url.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "utils/ascii.hpp"

namespace velkor::net {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Owns a string from curl_url_get. Freeing null does nothing, so a get that failed or never ran
// needs no special case.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

constexpr unsigned kSetFlags = CURLU_NON_SUPPORT_SCHEME;

}  // namespace

std::expected<UrlParts, std::string> parse_url(std::string_view url) {
  UrlHandle u(curl_url());
  if (!u) return std::unexpected("out of memory");
  const std::string text(url);
  // No default or guessed scheme is asked for in the flags, so a text such as "example.com/a"
  // fails here.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), kSetFlags); rc != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(rc));
  }
  CurlText scheme, host, port;
  if (auto rc = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.text, 0); rc != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(rc));
  }
  UrlParts parts;
  parts.scheme = ascii::lower(scheme.text);
  if (curl_url_get(u.get(), CURLUPART_HOST, &host.text, 0) == CURLUE_OK && host.text != nullptr) {
    std::string_view h = host.text;
    while (h.starts_with('[')) h.remove_prefix(1);
    while (h.ends_with(']')) h.remove_suffix(1);
    parts.host = ascii::lower(h);
  }
  if (curl_url_get(u.get(), CURLUPART_PORT, &port.text, CURLU_DEFAULT_PORT) == CURLUE_OK && port.text != nullptr) {
    parts.port = std::strtol(port.text, nullptr, 10);
  }
  return parts;
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto first = parse_url(a);
  const auto second = parse_url(b);
  return first && second && first->scheme == second->scheme && first->host == second->host &&
         first->port == second->port;
}

std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view reference) {
  UrlHandle u(curl_url());
  if (!u) return std::unexpected("out of memory");
  const std::string b(base), r(reference);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), kSetFlags); rc != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(rc));
  }
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), kSetFlags | CURLU_URLENCODE); rc != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(rc));
  }
  CurlText out;
  if (auto rc = curl_url_get(u.get(), CURLUPART_URL, &out.text, 0); rc != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(rc));
  }
  return std::string(out.text);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Decoded output is not scanned again: "%2B" gives 2 * 16 + 11 = 43, a plus that stays a
      // plus even when plus_is_space is set.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace velkor::net
