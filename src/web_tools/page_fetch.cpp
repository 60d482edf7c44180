#include "web_tools/page_fetch.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "net/url.hpp"
#include "utils/log.hpp"
#include "web_tools/charset.hpp"
#include "web_tools/redirect_walk.hpp"

namespace velkor::web {
namespace {

bool is_ascii_white_space_only(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

std::optional<std::uint64_t> declared_length(const net::HttpHeaders& headers) {
  const auto value = net::find_header(headers, "content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// One attempt's state, filled hop by hop.
struct Attempt {
  RawPage page;
  std::optional<std::string> location;
  bool head_seen = false;
  bool send_failed = false;
  std::optional<std::string> body_failure;

  void take_head(int status, const net::HttpHeaders& headers) {
    head_seen = true;
    page.status = status;
    page.headers = headers;
    page.bytes.clear();
    page.truncated = false;
    page.content_type.reset();
    if (auto ct = net::find_header(headers, "content-type"); ct && is_readable_header_value(*ct)) page.content_type = std::string(*ct);
    location = redirect_location(status, headers);
    // A body that states a length past the cap is read to the cap and marked cut, as one that states none:
    // the length a server declares changes nothing of what the reader gets.
    if (!location) {
      if (auto length = declared_length(headers); length && *length > kBodyCap) page.bytes.reserve(kBodyCap + 1);
    }
  }

  // False once nothing more is wanted: a redirect's body, a refused body, or one byte past the cap.
  bool take_chunk(std::string_view chunk) {
    if (location || body_failure) return false;
    const std::size_t room = kBodyCap + 1 - std::min(page.bytes.size(), kBodyCap + 1);
    page.bytes.append(chunk.substr(0, std::min(room, chunk.size())));
    if (page.bytes.size() > kBodyCap) {
      page.bytes.resize(kBodyCap);
      page.truncated = true;
      return false;
    }
    return true;
  }
};

}  // namespace

bool pause_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

std::chrono::milliseconds retry_after_wait(std::optional<std::string_view> value) {
  using namespace std::chrono;
  if (!value) return kRetryPause;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return kRetryPause;
  }
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return kRetryPause;
  std::uint64_t seconds = 0;
  for (char c : v) {
    if (c < '0' || c > '9' || seconds > (UINT64_MAX - 9) / 10) return kRetryPause;
    seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return duration_cast<milliseconds>(seconds >= static_cast<std::uint64_t>(kMaxRetryAfter.count())
                                         ? kMaxRetryAfter
                                         : std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

std::expected<RawPage, std::string> fetch_raw(const FetchRequest& request, const FetchServices& services,
                                              std::stop_token stop) {
  const RedirectPolicy policy{.guard = services.guard, .resolver = services.resolver, .log_tag = "[web]"};
  for (int attempt = 0;; ++attempt) {
    Attempt a;
    const auto send = [&](const Hop& hop) -> std::expected<HopAnswer, std::string> {
      net::HttpRequest http;
      http.method = hop.method;
      http.url = hop.url;
      http.headers.push_back({"User-Agent", std::string(kBrowserUserAgent)});
      // The bound search service's key goes to its own origin only, not to where it redirects.
      for (const auto& [name, value] : request.headers) {
        if (hop.first_origin || !is_credential_header(name)) http.headers.push_back({name, value});
      }
      if (request.with_cookies && services.cookie_header_for && on_cookie_domain(hop.url)) {
        if (auto cookie = services.cookie_header_for(hop.url)) http.headers.push_back({"Cookie", *cookie});
      }
      if (request.body && hop.method != "GET" && hop.method != "HEAD") http.body = *request.body;
      net::HttpOptions options;
      options.connect_timeout = kFetchConnectTimeout;
      options.total_timeout = request.total_timeout;
      options.follow_redirects = false;
      options.pinned_addresses = hop.pinned_addresses;
      // Pages and search services are reached the way the user's proxy variables say, as a browser would.
      options.proxy_from_environment = true;
      options.stop = stop;
      a.head_seen = false;
      a.body_failure.reset();
      auto outcome = services.client->stream(
          http, options, [&](std::string_view chunk) { return a.take_chunk(chunk); },
          [&](int status, const net::HttpHeaders& headers) { a.take_head(status, headers); });
      if (!outcome) {
        const auto& e = outcome.error();
        if (e.kind() == net::HttpErrorKind::Status) {
          a.take_head(e.status_code(), e.headers());
          a.take_chunk(e.body());
        } else if (a.head_seen && e.kind() != net::HttpErrorKind::Cancelled) {
          a.body_failure = "body read error: " + e.to_string();
        } else {
          a.send_failed = e.kind() != net::HttpErrorKind::Cancelled;
          return std::unexpected("request failed: " + e.to_string());
        }
      }
      return HopAnswer{.status = a.page.status, .location = a.location};
    };
    auto walked = walk_redirects(request.method, request.url, policy, send);
    if (!walked) {
      if (a.send_failed && attempt == 0 && request.retry_send_failure && services.pause(kRetryPause, stop)) continue;
      return std::unexpected(std::move(walked.error()));
    }
    const int status = a.page.status;
    if ((status < 200 || status > 299) && !request.accept_any_status) {
      if ((status == 429 || status == 503) && attempt == 0 && request.retry_on_busy) {
        const auto wait = retry_after_wait(net::find_header(a.page.headers, "retry-after"));
        VLOG_INFO("[web] HTTP {} from {}, retrying in {} ms", status, net::display_url(request.url), wait.count());
        if (services.pause(wait, stop)) continue;
      }
      return std::unexpected(fmt::format("HTTP {}", status));
    }
    if (a.body_failure) return std::unexpected("read body failed: " + *a.body_failure);
    return std::move(a.page);
  }
}

bool on_cookie_domain(std::string_view url) {
  const auto parts = net::parse_url(url);
  if (!parts) return false;
  const std::string_view host = parts->host;
  return std::any_of(kCookieDomains.begin(), kCookieDomains.end(), [&](std::string_view domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
  });
}

std::expected<FetchedBody, std::string> fetch_direct(std::string_view url, const FetchServices& services,
                                                     std::stop_token stop) {
  FetchRequest request;
  request.url = std::string(url);
  request.headers = {{"Accept", std::string(kBrowserAccept)}, {"Accept-Language", std::string(kAcceptLanguage)}};
  request.with_cookies = true;
  auto page = fetch_raw(request, services, stop);
  if (!page) return std::unexpected(std::move(page.error()));
  if (is_ascii_white_space_only(page->bytes)) return std::unexpected(fmt::format("HTTP {} (empty body)", page->status));
  return FetchedBody{.body = decode_web_body(page->bytes, page->content_type), .truncated = page->truncated};
}

}  // namespace velkor::web
