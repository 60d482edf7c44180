#define VLOG_TARGET "velkor::net::http"

#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "utils/ascii.hpp"
#include "utils/locked.hpp"
#include "utils/log.hpp"

namespace velkor::net {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The longest single wait when no deadline is set; curl's own timers shorten it further.
constexpr auto kLongestWait = 60'000ms;
// Idle lanes (a multi handle with its connection cache) kept for reuse.
constexpr std::size_t kIdleLanes = 4;
// The read size of a streamed body (below the allocator's threshold for a mapping of its own).
constexpr long kStreamReadBytes = 64 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return ascii::is_alnum(c) || kExtra.find(c) != std::string_view::npos;
  });
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// One curl multi handle: it owns the connection and name caches, so reusing a lane reuses its open
// connections. A lane serves one transfer at a time. Not file-local: the client's Impl holds its lanes.
//
// Each transfer gets an easy handle of its own, never one reused from an earlier transfer: libcurl 7.88
// keeps a pointer to the last header it stored for the header API across transfers of one easy handle,
// while the header itself is freed when the next transfer starts. A response whose first header line is
// a folded continuation (it starts with a space or a tab) then makes curl append to that freed header, a
// heap use-after-free inside libcurl any server can trigger. A fresh handle has no previous header (curl
// refuses the folded line instead) and costs one allocation; the connections live on the multi handle.
struct CurlLane {
  CURLM* multi = curl_multi_init();
  // "host:port" entries this lane pinned to looked-up addresses; cleared before the next transfer so a
  // later one without a resolver does not connect to stale addresses.
  std::vector<std::string> pins;
  // The sockets of the lane's connections (curl keeps them between transfers) and the one the current
  // transfer (one at a time) uses, found by its local port once curl has picked a connection, new or kept.
  std::vector<curl_socket_t> sockets;
  curl_socket_t socket = CURL_SOCKET_BAD;

  static int on_sockopt(void* user, curl_socket_t s, curlsocktype) {
    static_cast<CurlLane*>(user)->sockets.push_back(s);
    return CURL_SOCKOPT_OK;
  }
  static int on_close(void* user, curl_socket_t s) {
    auto* lane = static_cast<CurlLane*>(user);
    std::erase(lane->sockets, s);
    if (lane->socket == s) lane->socket = CURL_SOCKET_BAD;
    return ::close(s);
  }
  static int on_prereq(void* user, char*, char*, int, int local_port) {
    auto* lane = static_cast<CurlLane*>(user);
    lane->socket = CURL_SOCKET_BAD;
    for (curl_socket_t s : lane->sockets) {
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
      const int port = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                       : local.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
                                                    : -1;
      if (port == local_port) lane->socket = s;
    }
    return CURL_PREREQFUNC_OK;
  }

  CurlLane() = default;
  CurlLane(const CurlLane&) = delete;
  CurlLane& operator=(const CurlLane&) = delete;
  ~CurlLane() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

namespace {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool slist_append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// Host and port a URL points at (port from the scheme when not written).
struct Target {
  std::string host;
  long port = 0;
};

std::optional<Target> url_target(const std::string& url, long default_port = 0) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Target> out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    unsigned flags = default_port == 0 ? CURLU_DEFAULT_PORT : 0;
    Target t{host, default_port};
    if (curl_url_get(u, CURLUPART_PORT, &port, flags) == CURLUE_OK && port != nullptr) t.port = std::atol(port);
    if (t.port > 0) out = std::move(t);
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

bool is_ip_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[') return true;
  unsigned char buf[16];
  return ::inet_pton(AF_INET, std::string(host).c_str(), buf) == 1;
}

struct Transfer {
  const HttpOptions* options = nullptr;
  bool streaming = false;
  const ChunkHandler* on_chunk = nullptr;
  const HeadHandler* on_head = nullptr;
  CURL* easy = nullptr;
  const curl_socket_t* socket = nullptr;  // the lane's

  Steady::time_point start;
  Steady::time_point last_activity;
  bool idle_armed = false;
  std::uint32_t silences_reported = 0;

  int status = 0;
  HttpHeaders headers;
  bool head_seen = false;
  bool success = false;
  std::string body;
  bool body_cut = false;  // a status error's body went on past kStatusBodyLimit
  bool stopped = false;
  std::optional<HttpErrorKind> abort;
  std::exception_ptr failure;

  void arm_idle_if_sent(Steady::time_point now) {
    if (idle_armed) return;
    curl_off_t pretransfer = 0;
    if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK && pretransfer > 0) {
      idle_armed = true;
      last_activity = now;
    }
  }

  std::chrono::milliseconds idle_timeout() const {
    return options->live_idle_timeout != nullptr ? *options->live_idle_timeout : options->idle_timeout;
  }

  // True when the transfer must end now; `abort` says why.
  bool over_limits() {
    if (abort) return true;
    const auto now = Steady::now();
    const auto idle = idle_timeout();
    if (options->stop.stop_requested()) abort = HttpErrorKind::Cancelled;
    else if (options->total_timeout > 0ms && now - start >= options->total_timeout) abort = HttpErrorKind::TotalTimeout;
    else if (idle > 0ms) {
      arm_idle_if_sent(now);
      if (idle_armed && now - last_activity >= idle) abort = HttpErrorKind::IdleTimeout;
    }
    return abort.has_value();
  }

  // How long the loop may sleep before a limit needs looking at again.
  std::chrono::milliseconds next_wait() const {
    auto wait = kLongestWait;
    const auto now = Steady::now();
    auto until = [&](Steady::time_point deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      wait = std::min(wait, std::max<std::chrono::milliseconds>(left, 1ms));
    };
    if (options->total_timeout > 0ms) until(start + options->total_timeout);
    const auto idle = idle_timeout();
    // Before the request is out the idle timer is not armed; look again soon after, once it may be.
    if (idle > 0ms) until(idle_armed ? last_activity + idle : now + std::min<std::chrono::milliseconds>(idle, 100ms));
    if (reports_silence()) until(last_activity + options->silence_every * (silences_reported + 1));
    return wait;
  }

  void received() {
    last_activity = Steady::now();
    idle_armed = true;
    silences_reported = 0;
    ack_now();
  }

  // A server that leaves Nagle on holds each write until this side has acknowledged the one before, and
  // the kernel delays that acknowledgement (up to 40 ms) once a connection is past its first exchanges: a
  // reused connection waited that long between the head and the body of every answer, and between small
  // events. Acknowledging what was read at once costs one system call per read.
  void ack_now() const {
    if (socket == nullptr || *socket == CURL_SOCKET_BAD) return;
    const int one = 1;
    (void)::setsockopt(*socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }

  bool reports_silence() const { return options->silence_every > 0ms && options->on_silence; }

  void report_silence() {
    if (!reports_silence()) return;
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - last_activity);
    if (silent < options->silence_every * (silences_reported + 1)) return;
    ++silences_reported;
    options->on_silence(silent);
  }

  void begin_body() {
    head_seen = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    success = status < 400;
    if (streaming && success && on_head != nullptr && *on_head) (*on_head)(status, headers);
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->received();
  std::string_view line = trim(std::string_view(data, n));
  // Each response (a redirect, a 100 Continue, the final one) starts with its status line.
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    auto sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  // The blank line ends the head. A final answer is seen here, not at its first body byte: a server that
  // has answered and then thinks is told apart from one that has not answered. (Interim answers and the
  // redirects curl follows are heads of their own, with a head after them.)
  if (line.empty() && !t->head_seen && t->status >= 200 &&
      !(t->options->follow_redirects && t->status >= 300 && t->status < 400 && t->status != 304)) {
    t->begin_body();
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t->headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->received();
  try {
    if (!t->head_seen) t->begin_body();
    std::string_view chunk(data, n);
    if (!t->streaming) {
      const std::size_t cap = t->options->max_body_bytes;
      if (cap > 0 && t->body.size() + chunk.size() > cap) {
        t->abort = HttpErrorKind::TooLarge;
        return 0;
      }
      t->body.append(chunk);
      return n;
    }
    if (!t->success) {
      const std::size_t room = kStatusBodyLimit - std::min(kStatusBodyLimit, t->body.size());
      if (chunk.size() > room) t->body_cut = true;
      t->body.append(chunk.substr(0, std::min(chunk.size(), room)));
      return n;
    }
    if (!(*t->on_chunk)(chunk)) {
      t->stopped = true;
      return 0;  // ends the transfer with a write error, read as "stopped" below
    }
    return n;
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
}

// Where curl is in a pieced body. curl reads it into its own send buffer as the connection takes it, and
// seeks back to the start when it sends the request again (a 307/308 redirect, a retry on a fresh
// connection after a reused one turned out closed). The body is read as segments: the head, then each
// piece with the separator before all but the first, then the tail.
struct PieceReader {
  static constexpr std::size_t kPiecesAhead = 8;
  const PiecedBody* body = nullptr;
  std::size_t segment = 0;
  std::size_t offset = 0;  // within the segment

  std::size_t segments() const { return body->pieces.empty() ? 2 : 2 * body->pieces.size() + 1; }
  std::string_view at(std::size_t k) const {
    if (k == 0) return body->head;
    if (k + 1 == segments()) return body->tail;
    return (k - 1) % 2 == 0 ? body->pieces[(k - 1) / 2] : body->separator;
  }

  std::size_t read(char* into, std::size_t room) {
    std::size_t n = 0;
    while (n < room && segment < segments()) {
      // The pieces are texts spread over the heap (one per message), mostly not in the cache by the time a
      // request is sent: asking for the ones a few ahead lets their loads overlap instead of queueing.
      if (const std::size_t ahead = segment + 2 * kPiecesAhead; ahead < segments()) __builtin_prefetch(at(ahead).data());
      const std::string_view p = at(segment);
      const std::size_t take = std::min(room - n, p.size() - offset);
      std::memcpy(into + n, p.data() + offset, take);
      n += take;
      offset += take;
      if (offset == p.size()) {
        ++segment;
        offset = 0;
      }
    }
    return n;
  }

  bool seek(std::size_t to) {
    segment = 0;
    offset = 0;
    while (segment < segments() && to >= at(segment).size()) {
      to -= at(segment).size();
      ++segment;
    }
    offset = to;
    return segment < segments() || to == 0;
  }
};

size_t on_read(char* into, size_t size, size_t count, void* user) {
  return static_cast<PieceReader*>(user)->read(into, size * count);
}

int on_seek(void* user, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return static_cast<PieceReader*>(user)->seek(static_cast<std::size_t>(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->over_limits() ? 1 : 0;
}

HttpErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpErrorKind::Request;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      // No overall time-out is given to curl (this layer keeps it), so its time-out is the connect one.
      return HttpErrorKind::ConnectTimeout;
    default:
      return HttpErrorKind::Body;
  }
}

std::string kind_message(HttpErrorKind kind, const std::string& url, const HttpOptions& options) {
  switch (kind) {
    case HttpErrorKind::Request: return "unusable request for " + url;
    case HttpErrorKind::Connect: return "could not connect for " + url;
    case HttpErrorKind::ConnectTimeout:
      return fmt::format("connection for {} not ready within {} ms", url, options.connect_timeout.count());
    case HttpErrorKind::TotalTimeout:
      return fmt::format("request to {} took longer than {} ms", url, options.total_timeout.count());
    case HttpErrorKind::IdleTimeout:
      return fmt::format("no data from {} for {} ms", url, options.idle_timeout.count());
    case HttpErrorKind::Status: return "HTTP error status from " + url;
    case HttpErrorKind::Body: return "transfer with " + url + " failed";
    case HttpErrorKind::Cancelled: return "request to " + url + " cancelled";
    case HttpErrorKind::TooLarge:
      return fmt::format("response from {} is larger than {} bytes", url, options.max_body_bytes);
  }
  return url;
}

std::vector<std::string> curl_causes(CURLcode code, const char* errbuf) {
  std::vector<std::string> causes;
  std::string detail = errbuf;
  std::string summary = curl_easy_strerror(code);
  if (!detail.empty()) causes.push_back(detail);
  if (detail.find(summary) == std::string::npos) causes.push_back(summary);
  return causes;
}

}  // namespace

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  const std::string wanted = ascii::lower(name);
  for (const auto& h : headers)
    if (ascii::lower(h.name) == wanted) return std::string_view(h.value);
  return std::nullopt;
}

std::string escaped_for_message(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (b < 0x20 || b == 0x7F) out += fmt::format("\\x{:02X}", b);
    else out += c;
  }
  return out;
}

std::string display_url(std::string_view url) {
  std::string out = without_credentials(url);
  auto cut = out.find_first_of("?#");
  if (cut != std::string::npos) out.erase(cut);
  return out;
}

std::size_t PiecedBody::size() const {
  std::size_t n = head.size() + tail.size();
  for (const std::string_view p : pieces) n += p.size();
  if (!pieces.empty()) n += separator.size() * (pieces.size() - 1);
  return n;
}

std::string PiecedBody::joined() const {
  std::string out;
  out.reserve(size());
  out += head;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  out += tail;
  return out;
}

HttpError HttpError::status(int code, HttpHeaders headers, std::string body, std::string message, bool body_cut) {
  HttpError e(HttpErrorKind::Status, std::move(message));
  e.status_ = code;
  e.headers_ = std::move(headers);
  e.body_ = std::move(body);
  e.body_cut_ = body_cut;
  return e;
}

bool HttpError::is_timeout() const {
  return kind_ == HttpErrorKind::ConnectTimeout || kind_ == HttpErrorKind::TotalTimeout ||
         kind_ == HttpErrorKind::IdleTimeout;
}

std::vector<std::string> HttpError::chain() const {
  std::vector<std::string> out{message_};
  out.insert(out.end(), causes_.begin(), causes_.end());
  return out;
}

const char* HttpError::diag_class() const {
  switch (kind_) {
    case HttpErrorKind::Connect: return "connect";
    case HttpErrorKind::ConnectTimeout:
    case HttpErrorKind::TotalTimeout:
    case HttpErrorKind::IdleTimeout: return "timeout";
    case HttpErrorKind::Request: return "request";
    case HttpErrorKind::Body: return "body";
    case HttpErrorKind::Status: return "status";
    case HttpErrorKind::Cancelled:
    case HttpErrorKind::TooLarge: return "other";
  }
  return "other";
}

std::string HttpError::to_string() const {
  std::string out = message_;
  for (const auto& c : causes_) out += ": " + c;
  return out;
}

struct HttpClient::Impl {
  Locked<std::vector<std::unique_ptr<CurlLane>>> idle;

  std::unique_ptr<CurlLane> acquire() {
    {
      auto lanes = idle.lock();
      if (!lanes->empty()) {
        auto lane = std::move(lanes->back());
        lanes->pop_back();
        return lane;
      }
    }
    auto lane = std::make_unique<CurlLane>();
    if (lane->multi == nullptr) return nullptr;
    return lane;
  }

  void release(std::unique_ptr<CurlLane> lane) {
    auto lanes = idle.lock();
    if (lanes->size() < kIdleLanes) lanes->push_back(std::move(lane));
  }

  [[nodiscard]] HttpResult<StreamOutcome> run(const HttpRequest& request, const HttpOptions& options, Transfer& t);
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) { global_init(); }

HttpClient::~HttpClient() = default;

HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request, const HttpOptions& options) const {
  Transfer t;
  auto outcome = impl_->run(request, options, t);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return HttpResponse{outcome->status, std::move(outcome->headers), std::move(t.body)};
}

HttpResult<StreamOutcome> HttpClient::stream(const HttpRequest& request, const HttpOptions& options,
                                             const ChunkHandler& on_chunk, const HeadHandler& on_head) const {
  Transfer t;
  t.streaming = true;
  t.on_chunk = &on_chunk;
  t.on_head = &on_head;
  return impl_->run(request, options, t);
}

HttpResult<StreamOutcome> HttpClient::Impl::run(const HttpRequest& request, const HttpOptions& options,
                                                Transfer& t) {
  const std::string shown = display_url(request.url);
  auto error = [&](HttpErrorKind kind, std::vector<std::string> causes = {}) {
    return std::unexpected(HttpError(kind, kind_message(kind, shown, options), std::move(causes)));
  };

  t.options = &options;
  t.start = Steady::now();
  t.last_activity = t.start;
  if (options.stop.stop_requested()) return error(HttpErrorKind::Cancelled);

  if (!is_token(request.method)) return error(HttpErrorKind::Request, {"invalid method"});
  for (const auto& h : request.headers)
    if (!is_token(h.name) || has_line_break(h.value))
      return error(HttpErrorKind::Request, {"invalid header '" + escaped_for_message(h.name) + "'"});
  if (auto* form = std::get_if<MultipartForm>(&request.body))
    for (const auto& part : form->parts)
      if (has_line_break(part.name) || (part.filename && has_line_break(*part.filename)) ||
          (part.content_type && has_line_break(*part.content_type)))
        return error(HttpErrorKind::Request, {"invalid form part '" + escaped_for_message(part.name) + "'"});

  // Look the connect host up ourselves when asked to, so a failure can be explained; curl then uses
  // exactly these addresses.
  std::vector<std::string> pins;
  auto connect_timeout = options.connect_timeout;
  if (!options.pinned_addresses.empty()) {
    auto target = url_target(request.url);
    if (!target) return error(HttpErrorKind::Request, {"the URL has no host to connect to"});
    if (!is_ip_literal(target->host)) {
      std::string pin = target->host + ":" + std::to_string(target->port) + ":";
      for (std::size_t i = 0; i < options.pinned_addresses.size(); ++i) {
        const auto& a = options.pinned_addresses[i];
        if (i > 0) pin += ",";
        pin += a.find(':') != std::string::npos ? "[" + a + "]" : a;
      }
      pins.push_back(std::move(pin));
    }
  } else if (options.resolver) {
    auto url_host = url_target(request.url);
    std::optional<Target> connect_to = url_host;
    if (url_host && options.proxy &&
        !(options.proxy->no_proxy && no_proxy_matches(url_host->host, *options.proxy->no_proxy))) {
      // curl's own default proxy ports
      long default_port = ascii::lower(options.proxy->url).starts_with("https://") ? 443 : 1080;
      connect_to = url_target(options.proxy->url.find("://") == std::string::npos ? "http://" + options.proxy->url
                                                                                   : options.proxy->url,
                              default_port);
    }
    if (connect_to && !is_ip_literal(connect_to->host)) {
      auto bound = connect_timeout;
      if (options.total_timeout > 0ms) bound = std::min(bound, options.total_timeout);
      auto addrs = options.resolver->resolve(connect_to->host, bound, options.stop);
      if (!addrs) {
        if (options.stop.stop_requested()) return error(HttpErrorKind::Cancelled);
        bool timed_out = Steady::now() - t.start >= bound;
        if (timed_out)
          return error(options.total_timeout > 0ms && bound == options.total_timeout ? HttpErrorKind::TotalTimeout
                                                                                      : HttpErrorKind::ConnectTimeout,
                       {"dns error", addrs.error().detail()});
        return error(HttpErrorKind::Connect, {"dns error", addrs.error().detail()});
      }
      if (!addrs->empty()) {
        std::string pin = connect_to->host + ":" + std::to_string(connect_to->port) + ":";
        for (std::size_t i = 0; i < addrs->size(); ++i) {
          const auto& a = (*addrs)[i];
          if (i > 0) pin += ",";
          pin += a.find(':') != std::string::npos ? "[" + a + "]" : a;
        }
        pins.push_back(std::move(pin));
      }
      connect_timeout = std::max<std::chrono::milliseconds>(
          1ms, connect_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t.start));
    }
  }

  char errbuf[CURL_ERROR_SIZE] = {};
  Slist headers;
  Slist resolve;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  PieceReader reader;
  // Declared after everything it points at, so it is cleaned up first.
  const std::unique_ptr<CURL, EasyDeleter> easy_handle(curl_easy_init());
  auto lane = easy_handle ? acquire() : nullptr;
  if (!lane) return error(HttpErrorKind::Request, {"could not create a curl handle"});
  CURL* easy = easy_handle.get();
  t.easy = easy;
  bool setup_ok = true;
  auto set = [&](CURLoption opt, auto value) {
    if (curl_easy_setopt(easy, opt, value) != CURLE_OK) setup_ok = false;
  };

  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, options.https_redirects_only ? "https" : "http,https");
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  set(CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  // An empty proxy turns off curl's own reading of the proxy variables: proxies are the caller's choice,
  // and a caller that leaves them to the variables sets nothing.
  if (options.proxy || !options.proxy_from_environment) {
    set(CURLOPT_PROXY, options.proxy ? options.proxy->url.c_str() : "");
    set(CURLOPT_NOPROXY, options.proxy && options.proxy->no_proxy ? options.proxy->no_proxy->c_str() : "");
  }
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_SOCKOPTFUNCTION, &CurlLane::on_sockopt);
  set(CURLOPT_SOCKOPTDATA, static_cast<void*>(lane.get()));
  set(CURLOPT_CLOSESOCKETFUNCTION, &CurlLane::on_close);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(lane.get()));
  set(CURLOPT_PREREQFUNCTION, &CurlLane::on_prereq);
  set(CURLOPT_PREREQDATA, static_cast<void*>(lane.get()));
  if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  set(CURLOPT_NOPROGRESS, 0L);
  // A streamed body is handed over as it arrives, whatever the size of the read: a larger one than curl's
  // 16 KiB takes a long answer in a quarter of the reads (and of the handler's calls), and waits for nothing.
  if (t.streaming) set(CURLOPT_BUFFERSIZE, kStreamReadBytes);

  for (const auto& old : lane->pins)
    if (std::none_of(pins.begin(), pins.end(), [&](const std::string& p) { return p.starts_with(old + ":"); }))
      setup_ok = setup_ok && slist_append(resolve, "-" + old);
  lane->pins.clear();
  for (const auto& p : pins) {
    setup_ok = setup_ok && slist_append(resolve, p);
    lane->pins.push_back(p.substr(0, p.find(':', p.find(':') + 1)));
  }
  if (resolve) set(CURLOPT_RESOLVE, resolve.get());

  for (const auto& h : request.headers)
    setup_ok = setup_ok && slist_append(headers, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  // No "Expect: 100-continue" round trip before larger bodies.
  setup_ok = setup_ok && slist_append(headers, "Expect:");
  // A text body carries only the Content-Type its caller gives: curl would call it a form otherwise.
  if ((std::holds_alternative<std::string>(request.body) || std::holds_alternative<PiecedBody>(request.body)) &&
      !find_header(request.headers, "content-type")) {
    setup_ok = setup_ok && slist_append(headers, "Content-Type:");
  }
  set(CURLOPT_HTTPHEADER, headers.get());

  const std::string method = request.method;
  if (auto* text = std::get_if<std::string>(&request.body)) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text->size()));
    set(CURLOPT_POSTFIELDS, text->data());
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (auto* pieced = std::get_if<PiecedBody>(&request.body)) {
    reader.body = pieced;
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(pieced->size()));
    set(CURLOPT_READFUNCTION, &on_read);
    set(CURLOPT_READDATA, static_cast<void*>(&reader));
    set(CURLOPT_SEEKFUNCTION, &on_seek);
    set(CURLOPT_SEEKDATA, static_cast<void*>(&reader));
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (auto* form = std::get_if<MultipartForm>(&request.body)) {
    mime.reset(curl_mime_init(easy));
    if (!mime) setup_ok = false;
    for (const auto& part : mime ? form->parts : std::vector<FormPart>{}) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      if (p == nullptr || curl_mime_name(p, part.name.c_str()) != CURLE_OK ||
          curl_mime_data(p, part.data.data(), part.data.size()) != CURLE_OK ||
          (part.filename && curl_mime_filename(p, part.filename->c_str()) != CURLE_OK) ||
          (part.content_type && curl_mime_type(p, part.content_type->c_str()) != CURLE_OK))
        setup_ok = false;
    }
    set(CURLOPT_MIMEPOST, mime.get());
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
  } else {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (!setup_ok) {
    release(std::move(lane));
    return error(HttpErrorKind::Request, {errbuf[0] != '\0' ? errbuf : "could not set up the transfer"});
  }

  CURLcode code = CURLE_OK;
  bool finished = false;
  std::optional<std::string> multi_error;
  lane->socket = CURL_SOCKET_BAD;
  t.socket = &lane->socket;
  if (CURLMcode mc = curl_multi_add_handle(lane->multi, easy); mc != CURLM_OK) {
    multi_error = curl_multi_strerror(mc);
  } else {
    // A stop request wakes the wait below at once; the loop then sees it in over_limits.
    CURLM* multi = lane->multi;
    std::stop_callback wake(options.stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(lane->multi, &running); mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(lane->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          code = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0 || t.over_limits()) break;
      try {
        t.report_silence();
      } catch (...) {
        t.failure = std::current_exception();
        break;
      }
      if (CURLMcode mc = curl_multi_poll(lane->multi, nullptr, 0, static_cast<int>(t.next_wait().count()), nullptr);
          mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        break;
      }
    }
    // Removing an unfinished transfer aborts it and closes its connection.
    curl_multi_remove_handle(lane->multi, easy);
  }
  if (finished && code == CURLE_OK && !t.head_seen) {
    // No body arrived: the head is complete only now.
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    t.status = static_cast<int>(status);
  }
  release(std::move(lane));

  if (t.failure) std::rethrow_exception(t.failure);
  if (multi_error) return error(HttpErrorKind::Request, {*multi_error});
  if (!finished || code == CURLE_ABORTED_BY_CALLBACK) {
    if (t.abort) return error(*t.abort);
    if (!finished) return error(HttpErrorKind::Body, {"transfer ended without a result"});
  }
  if (code == CURLE_WRITE_ERROR && t.stopped) return StreamOutcome{t.status, std::move(t.headers), true};
  if (code == CURLE_WRITE_ERROR && t.abort) return error(*t.abort);
  if (code != CURLE_OK) return error(classify(code), curl_causes(code, errbuf));

  if (!t.head_seen) {
    t.head_seen = true;
    t.success = t.status < 400;
    if (t.streaming && t.success && t.on_head != nullptr && *t.on_head) (*t.on_head)(t.status, t.headers);
  }
  if (!t.success)
    return std::unexpected(HttpError::status(t.status, std::move(t.headers), std::move(t.body),
                                             fmt::format("HTTP status {} from {}", t.status, shown), t.body_cut));
  return StreamOutcome{t.status, std::move(t.headers), false};
}

}  // namespace velkor::net
