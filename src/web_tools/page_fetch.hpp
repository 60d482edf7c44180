#pragma once
// Fetching one web page the way a desktop browser asks for it: its identity and languages, gzip and
// chunked bodies, a 5 MiB cap on what is read, one retry after a failed send or a 429/503 answer, and the
// charset decoding of charset.hpp. Every hop of a redirect chain passes the private-address guard and is
// pinned to the addresses it checked (redirect_walk.hpp).

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <utility>
#include <vector>

#include "net/http_client.hpp"
#include "web_tools/address_guard.hpp"


namespace velkor::web {

inline constexpr std::size_t kBodyCap = 5'242'880;
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
inline constexpr std::string_view kBrowserAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
inline constexpr std::string_view kAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.8";
inline constexpr std::chrono::seconds kFetchConnectTimeout{15};
inline constexpr std::chrono::seconds kFetchTotalTimeout{60};
inline constexpr std::chrono::milliseconds kRetryPause{500};
inline constexpr std::chrono::seconds kMaxRetryAfter{30};

// The sites whose addresses are sent the cookies the user's browser holds for them (a video-sharing site
// and a short-video site, whose pages and media want the signed-in session). Cookies are credentials and
// the address is the model's choice: no other host is sent any.
inline constexpr std::array<std::string_view, 2> kCookieDomains = {"bilibili.com", "douyin.com"};

// Whether the host of `url` is one of kCookieDomains or a name below one.
[[nodiscard]] bool on_cookie_domain(std::string_view url);

// The Cookie header for a URL, or nothing. Asked only for addresses on_cookie_domain.
using CookieSource = std::function<std::optional<std::string>(std::string_view url)>;
// Waits `duration` unless `stop` is requested first; false when it was.
using Pause = std::function<bool(std::chrono::milliseconds duration, std::stop_token stop)>;

// A wait that wakes at once when `stop` is requested.
bool pause_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop);

// What a fetch needs of the program. Tests point the resolver at loopback and record the pauses.
struct FetchServices {
  std::shared_ptr<const net::HttpClient> client;
  HostResolver resolver = system_resolver();
  GuardOptions guard;  // web pages: private and loopback addresses refused
  CookieSource cookie_header_for;  // null: no cookies (no vault in this program)
  Pause pause = pause_unless_stopped;
};

struct FetchedBody {
  std::string body;        // decoded text
  bool truncated = false;  // the body was longer than kBodyCap; only its first kBodyCap bytes were decoded
};

// A GET of `url` with the browser's headers. Failures:
//   the guard's refusal (of the URL or of a redirect hop), "too many redirects (>5)",
//   "request failed: {error}" (sending failed twice), "HTTP {status}" (after the one retry for 429 and 503),
//   "read body failed: body read error: {error}", "HTTP {status} (empty body)". A body past kBodyCap, whether
//   its Content-Length says so or not, is read to the cap and answered with `truncated`.
[[nodiscard]] std::expected<FetchedBody, std::string> fetch_direct(std::string_view url, const FetchServices& services,
                                                                   std::stop_token stop = {});

// One exchange as the web tools make it (fetch_direct and the search sources): the guard and redirects by
// hand, the cap on the body, the retries the request asks for.
struct FetchRequest {
  std::string method = "GET";
  std::string url;
  // Sent after the browser's User-Agent, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  bool with_cookies = false;       // the Cookie header of the cookie source, per hop
  bool retry_send_failure = true;  // a failed send: wait 500 ms, then once more
  bool retry_on_busy = true;       // 429/503: wait as Retry-After says, then once more
  bool accept_any_status = false;  // answer every status instead of failing with "HTTP {status}"
  std::chrono::milliseconds total_timeout = kFetchTotalTimeout;
};
struct RawPage {
  int status = 0;
  net::HttpHeaders headers;
  std::string bytes;
  std::optional<std::string> content_type;  // when made of visible ASCII
  bool truncated = false;
};
// Failures as fetch_direct's, but the body is not checked for emptiness and not decoded.
[[nodiscard]] std::expected<RawPage, std::string> fetch_raw(const FetchRequest& request, const FetchServices& services,
                                                            std::stop_token stop = {});

// The wait a Retry-After value asks for: whole seconds (a leading "+" allowed) up to 30, else 500 ms.
std::chrono::milliseconds retry_after_wait(std::optional<std::string_view> value);

}  // namespace velkor::web
