#pragma once
// What the three wire protocols share: endpoint URLs, the credential of one call, the watched transfer
// (time-outs that change while a body streams, the run's cancel flag aborting it), the classification
// and diagnosis of failed sends, and the small text cuts their messages and logs use.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "config/provider_oauth.hpp"
#include "llm/transports/tuning.hpp"
#include "net/http_client.hpp"
#include "utils/cancel.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::llm::wire {

// `base_url` with every trailing '/' removed, followed by `path`.
std::string endpoint_url(std::string_view base_url, std::string_view path);

const net::HttpClient& http_client(const TransportTuning& tuning);

// At most `max` bytes of `text`, ending on a character boundary.
std::string cut_bytes(std::string_view text, std::size_t max);
// The first `n` characters.
std::string first_chars(std::string_view text, std::size_t n);
// An image URL as a log line shows it: data URLs run to megabytes, so a long URL is cut to a prefix and
// its length.
std::string loggable_url(std::string_view url);
// The length of the longest valid UTF-8 prefix.
std::size_t utf8_valid_up_to(std::string_view text);
// "60" for whole seconds, "0.25" otherwise.
std::string seconds_text(std::chrono::milliseconds d);
// A usage count: a non-negative integer keeps its low 32 bits; anything else (absent, negative,
// fractional, not a number) counts 0.
std::uint32_t usage_count(const Json* value);
// The member `key` of an object, or null.
const Json* member(const Json& object, std::string_view key);
// The member's text when it is a string, else `fallback`.
std::string_view string_member(const Json& object, std::string_view key, std::string_view fallback = {});

// The key of one call: the configured key, or a token the OAuth source hands out for this call, so a
// token refreshed since the client was built is the one sent.
struct Credential {
  std::string api_key;
  std::optional<config::TokenSource> token_source;

  // The resolver's error text becomes an LLM error of kind Other.
  Result<std::string> resolve() const;
};

// Watches one streamed transfer on a helper thread: aborts it when the run's cancel flag is set or when
// the next piece of data does not arrive in time. Waits are re-armed by the transfer's callbacks, so the
// allowed silence may change while the body streams.
class TransferWatch {
 public:
  enum class Stop : std::uint8_t { None, Cancelled, TimedOut };

  // `first_wait`: the time allowed before anything arrives (0: no limit).
  TransferWatch(const CancelFlag& run_cancel, std::chrono::milliseconds first_wait);
  ~TransferWatch();
  TransferWatch(const TransferWatch&) = delete;
  TransferWatch& operator=(const TransferWatch&) = delete;

  // The flag the HTTP layer polls; set by the watch only.
  const CancelFlag* abort_flag() const { return &abort_; }
  // The next data must arrive within `wait` from now (0: no limit).
  void expect_within(std::chrono::milliseconds wait);
  Stop stop() const { return stop_.load(std::memory_order_acquire); }

 private:
  void run();

  const CancelFlag& run_cancel_;
  CancelFlag abort_;
  CancelFlag done_;
  std::atomic<std::int64_t> deadline_ns_{0};  // steady clock; 0: none
  std::atomic<Stop> stop_{Stop::None};
  std::thread thread_;
};

// A send that got no usable answer, classified the way the retry rules and the diagnosis need it.
struct SendFailure {
  std::string error_class;  // connect, timeout, request, body, other
  bool connect = false;
  bool timeout = false;
  bool network = false;  // connect, time-out or a failure of the transfer itself
  std::string message;   // the error's own text
  std::string chain;     // the error and its causes on one line
};

SendFailure classify_send_failure(const net::HttpError& error, bool head_seen);

// Builds the diagnosis line for a failed send and logs it at WARN under "velkor::net".
std::string diagnose(std::string_view host, const std::shared_ptr<net::DiagResolver>& resolver,
                     std::string_view error_class, std::string_view chain, std::chrono::steady_clock::time_point start,
                     std::uint32_t attempt, std::uint32_t attempts);

// The proxy URL without user name and password, for log lines.
std::string shown_proxy(std::string_view url);

// Routes `options` through `proxy_url`, logging "<tag> Fallback to proxy: ..." (or "<tag> Invalid proxy
// URL: ..." and going direct when the URL is unusable).
void route_through_proxy(net::HttpOptions& options, const std::string& proxy_url, std::string_view tag,
                         const char* log_target);

// Where one call goes: the URL, its form for log lines, its host for diagnostics, and the proxy of the
// environment (read once per call).
struct CallTarget {
  explicit CallTarget(std::string endpoint);
  std::string url;
  std::string shown_url;
  std::string host;
  std::optional<std::string> proxy_url;
};

// A whole answer: its status and body, error statuses included. `error` is set when no complete answer
// arrived (a status error is not one: its status and body are filled in instead).
struct WholeAnswer {
  bool head_seen = false;
  int status = 0;
  std::string body;
  std::optional<net::HttpError> error;
};

WholeAnswer read_whole(const net::HttpClient& http, const net::HttpRequest& request, const net::HttpOptions& options);

// Calls `on_line` with every line of a complete text, without its line feed (a last line without one
// counts too).
template <typename F>
void for_each_line(std::string_view text, F&& on_line) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    on_line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    start = end == std::string_view::npos ? text.size() : end + 1;
  }
}

}  // namespace velkor::llm::wire
