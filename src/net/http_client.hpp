#pragma once
// The one outbound HTTP layer (libcurl underneath, kept out of this header). A request runs on the calling
// thread, either buffered (status, headers, body) or streamed (a callback per received chunk). Every transfer
// is bounded: a connect time-out, an optional total time-out, an optional idle timer, and a stop token that
// ends it. A waiting transfer sleeps until its next deadline or until a stop request wakes
// it: nothing is polled.
//
//   HttpClient client;
//   HttpOptions options;
//   options.stop = run.stop_token();
//   auto response = client.send({.method = "POST", .url = url, .headers = {...}, .body = json_text}, options);

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/net_diag.hpp"
#include "net/proxy.hpp"

namespace velkor::net {

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{30'000};
inline constexpr long kMaxRedirects = 10;
// The body kept with a status error from a streamed request; the rest is dropped (and the error says so).
inline constexpr std::size_t kStatusBodyLimit = 1 << 20;

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// The first header of that name, compared without regard to case.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;      // sent as a file upload when set
  std::optional<std::string> content_type;
};

struct MultipartForm {
  std::vector<FormPart> parts;
};

// A body read from texts held elsewhere, as if joined: `head`, the pieces with `separator` between each
// two, then `tail`. A large body assembled from texts that are kept anyway (a conversation's messages, the
// elements of a list) goes out without being copied into one block first. The pieces must stay as they
// are until the request returns; `keep` holds what they live in when nothing else does. The transfer reads
// it from the start again whenever it sends it again (a redirect, a retry on a fresh connection).
struct PiecedBody {
  std::string head;
  std::vector<std::string_view> pieces;
  std::string_view separator;  // a literal, or held by `keep`
  std::string tail;
  std::vector<std::shared_ptr<const void>> keep;

  std::size_t size() const;
  // The body as it goes out, in one text.
  std::string joined() const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in this order
  std::variant<std::monostate, std::string, MultipartForm, PiecedBody> body;
};

struct HttpOptions {
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;  // name lookup, connect, TLS, proxy
  std::chrono::milliseconds total_timeout{0};                          // 0: none
  // Longest silence allowed once the request is on its way: reset by every received byte. 0: none.
  std::chrono::milliseconds idle_timeout{0};
  // When set, read instead of idle_timeout at every wait, so a chunk handler can change the allowed silence
  // while the body streams (a longer wait for the first byte, a short one once the answer is complete).
  const std::chrono::milliseconds* live_idle_timeout = nullptr;
  // A buffered body longer than this, counted as it is decoded, fails the request: an endless body, or a
  // small compressed one that inflates a thousandfold, must not grow memory until a time-out. 0: no cap, for
  // a caller that bounds the body by other means.
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // While nothing arrives, `on_silence` is called each time another `silence_every` passes (with the
  // silence so far), so a caller can report a long wait as it happens. Runs on the calling thread.
  std::chrono::milliseconds silence_every{0};
  std::function<void(std::chrono::milliseconds silent)> on_silence;
  // None: a direct connection (the proxy variables are not consulted here, see detect_proxy_url), unless
  // proxy_from_environment.
  std::optional<ProxySetting> proxy;
  // With no `proxy`: libcurl reads the proxy variables itself for this request, as a client of no settings
  // of its own does (http_proxy for http, HTTPS_PROXY or https_proxy for https, ALL_PROXY, NO_PROXY).
  bool proxy_from_environment = false;
  bool follow_redirects = false;  // at most 10, http and https only
  // A redirect may only go to https (for downloads whose source must be https).
  bool https_redirects_only = false;
  // The run's stop: a request wakes the transfer at once and ends it as Cancelled.
  std::stop_token stop;
  // When set, names are looked up through it so a failure can be explained with format_diag.
  std::shared_ptr<DiagResolver> resolver;
  // When not empty, the URL's host and port connect to exactly these addresses with no name lookup of
  // their own, so a request goes where a guard that resolved the name checked it would go. Takes the place
  // of `resolver`.
  std::vector<std::string> pinned_addresses;
  // When not empty, a PEM file of the authorities trusted for https in place of the system's: a service on
  // a private network with its own authority, or a test's self-signed server.
  std::string ca_file;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

struct StreamOutcome {
  int status = 0;
  HttpHeaders headers;
  bool stopped = false;  // the chunk callback ended the transfer early
};

enum class HttpErrorKind {
  Request,         // the request itself is unusable (bad URL, scheme, method)
  Connect,         // name lookup, connection, TLS or proxy handshake failed
  ConnectTimeout,  // the connection was not ready within the connect time-out
  TotalTimeout,    // the whole exchange took longer than the total time-out
  IdleTimeout,     // nothing arrived within the idle time-out
  Status,          // the server answered 400 or above
  Body,            // sending the request or reading the response failed midway
  Cancelled,       // a stop was requested
  TooLarge,        // the buffered body exceeded max_body_bytes
};

class HttpError {
 public:
  HttpError(HttpErrorKind kind, std::string message, std::vector<std::string> causes = {})
      : kind_(kind), message_(std::move(message)), causes_(std::move(causes)) {}
  static HttpError status(int code, HttpHeaders headers, std::string body, std::string message, bool body_cut = false);

  HttpErrorKind kind() const { return kind_; }
  bool is_timeout() const;
  int status_code() const { return status_; }        // Status only
  const HttpHeaders& headers() const { return headers_; }  // Status only
  const std::string& body() const { return body_; }       // Status only
  bool body_cut() const { return body_cut_; }  // Status only: the server sent more than body() keeps
  const std::string& message() const { return message_; }
  // The message followed by its causes (curl's detail, the OS error), outermost first.
  std::vector<std::string> chain() const;
  // The class word the diagnostic line uses: connect, timeout, request, body, status or other.
  const char* diag_class() const;
  // "message: cause: cause"
  std::string to_string() const;

 private:
  HttpErrorKind kind_;
  std::string message_;
  std::vector<std::string> causes_;
  int status_ = 0;
  HttpHeaders headers_;
  std::string body_;
  bool body_cut_ = false;
};

template <typename T>
using HttpResult = std::expected<T, HttpError>;

// Called with each piece of a successful (status below 400) body as it arrives; false stops the transfer.
using ChunkHandler = std::function<bool(std::string_view chunk)>;
// Called once with the status and headers before the first chunk of a successful response.
using HeadHandler = std::function<void(int status, const HttpHeaders& headers)>;

// Safe to share between threads. Each call runs on the calling thread; finished connections are kept for
// reuse by later calls.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  [[nodiscard]] HttpResult<HttpResponse> send(const HttpRequest& request, const HttpOptions& options = {}) const;
  // An exception thrown by a handler ends the transfer and is rethrown to the caller.
  [[nodiscard]] HttpResult<StreamOutcome> stream(const HttpRequest& request, const HttpOptions& options,
                                   const ChunkHandler& on_chunk, const HeadHandler& on_head = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `url` without user name, password, query and fragment: safe to put in messages and logs.
std::string display_url(std::string_view url);

// A text that may hold control characters (a refused header name), written so it cannot break a log line:
// CR, LF and other control bytes as \r, \n, \xNN.
std::string escaped_for_message(std::string_view text);

}  // namespace velkor::net
