#pragma once
// What the three wire protocols share: endpoint URLs, the credential of one call, the classification and
// diagnosis of failed sends, and the small text cuts their messages and logs use.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider_oauth.hpp"
#include "core/api_messages.hpp"
#include "llm/transports/tuning.hpp"
#include "net/http_client.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::llm::wire {

// `base_url` with every trailing '/' removed, followed by `path`.
std::string endpoint_url(std::string_view base_url, std::string_view path);

// `tuning` with an HTTP client of the transport's own when it names none.
TransportTuning with_http_client(TransportTuning tuning);
// The tuning's client (set by with_http_client).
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

// The compact text of `frame` with `fragments` appended to the array under `list_key`, as a pieced body:
// byte for byte what dumping the frame would give with those elements added to that array. A fragment is
// one or more array elements already written as compact JSON and joined by commas; empty ones are
// skipped. A frame without the key is written as it is. Only the frame is written here; the fragments
// become the body's pieces as they are, so they must outlive the body: the body keeps `forms`, the derived
// texts they point into; the messages' own texts live as long as the request.
class MemberTexts;
net::PiecedBody splice_list(const Json& frame, std::string_view list_key, std::vector<std::string_view> fragments,
                            MemberTexts* cache = nullptr,
                            std::vector<std::shared_ptr<const ApiMessage::Derived>> forms = {});

// The compact texts of large body members that come again with every request of a conversation (the
// system prompt, the tool list). Writing such a text escapes and checks every character; finding it
// again takes one comparison. A value is found again only when it would be written byte for byte the
// same (a number of another type or sign does not match). Safe to use from several threads.
class MemberTexts {
 public:
  // dump_compact(value), written again only when no equal value under `key` is kept.
  std::string text(std::string_view key, const Json& value);

 private:
  static constexpr std::size_t kKept = 8;
  static constexpr std::size_t kSmallest = 512;  // shorter texts are written each time
  struct Entry {
    std::string key;
    Json value;
    std::string text;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // the most recently used last
};

// The key of one call: the configured key, or a token the OAuth source hands out for this call, so a
// token refreshed since the client was built is the one sent.
struct Credential {
  std::string api_key;
  std::optional<config::TokenSource> token_source;

  // The resolver's error text becomes an LLM error of kind Other, an authentication failure when only the
  // user's signing in can mend it.
  [[nodiscard]] Result<std::string> resolve() const;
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

// The proxy URL as log lines show it: scheme, host and port only.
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
