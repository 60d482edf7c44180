/*
 * Turns the parts of an HTTP call to a model into what is sent and what is reported. CallTarget
 * and Credential::resolve settle the address, the proxy and the key; splice_list builds the body
 * in pieces, taking the text of the frame's members from a MemberTexts cache when it is given one.
 * A failed send goes through classify_send_failure, whose class and chain fit the arguments of
 * diagnose. The cache keeps its entries from call to call under its own mutex.
 */
#include "llm/transports/wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "net/proxy.hpp"
#include "text/unicode.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::llm::wire {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Image URLs up to this many bytes are logged whole.
constexpr std::size_t kLoggedUrlBytes = 96;
// Counted in characters, unlike the limit above, so the cut never falls inside one.
constexpr std::size_t kLoggedUrlPrefixChars = 48;


}  // namespace

// No slash is put between the two, so `path` has to bring its own: "base/v1//" and "/chat" give
// "base/v1/chat".
std::string endpoint_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string out(base_url);
  out += path;
  return out;
}

TransportTuning with_http_client(TransportTuning tuning) {
  if (!tuning.http) tuning.http = std::make_shared<const net::HttpClient>();
  return tuning;
}

// Dereferences without a check: the tuning must have passed through with_http_client, or carry a
// client already.
const net::HttpClient& http_client(const TransportTuning& tuning) { return *tuning.http; }

// The cut moves back to a boundary, so the result can be shorter than `max`: two characters of
// three bytes each, cut at 4, leave 3 bytes.
std::string cut_bytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, floor_char_boundary(text, max)));
}

std::string first_chars(std::string_view text, std::size_t n) { return std::string(take_chars(text, n)); }

std::string loggable_url(std::string_view url) {
  if (url.size() <= kLoggedUrlBytes) return std::string(url);
  return fmt::format("{}... ({} bytes)", take_chars(url, kLoggedUrlPrefixChars), url.size());
}

// The result equals s.size() exactly when the whole text is valid; "ab" followed by a stray 0xFF
// byte gives 2.
std::size_t utf8_valid_up_to(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    const auto c = text::decode_at(s, at);
    // A replacement character written in the text is valid; one produced by the decoder is not.
    if (c.value == U'\uFFFD' && s.substr(at, 3) != "\xEF\xBF\xBD") break;
    at += c.length;
  }
  return at;
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  // The g format drops trailing zeros and keeps six significant digits: 1500 ms gives "1.5",
  // 1234567 ms gives "1234.57".
  return fmt::format("{:g}", static_cast<double>(d.count()) / 1000.0);
}

std::uint32_t usage_count(const Json* value) {
  if (value == nullptr) return 0;
  // The cast wraps instead of clamping: 4294967297 becomes 1.
  if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
  }
  return 0;
}

// The pointer leads into `object` and is good only while that object lives unchanged.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Returns a view into `object` or `fallback`, copying neither, so the one it came from must
// outlive it. A member holding null or a number yields the fallback too.
std::string_view string_member(const Json& object, std::string_view key, std::string_view fallback) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return fallback;
  return v->get_ref<const std::string&>();
}

Result<std::string> Credential::resolve() const {
  // A token source wins over api_key even when both are set; if it fails, the key is not tried
  // instead.
  if (!token_source) return api_key;
  auto token = token_source->resolve();
  if (!token) {
    // A sign-in that has lapsed fails every try alike until the user signs in: no try is made again.
    LLMError error = LLMError::other(std::move(token.error().text));
    if (token.error().sign_in_needed) error = std::move(error).with_failure(LLMError::Failure::Auth);
    return fail(VelkorError(std::move(error)));
  }
  return std::move(*token);
}

// `head_seen` matters for the Body kind alone; the other kinds are classed alike before and after
// the response head.
SendFailure classify_send_failure(const net::HttpError& error, bool head_seen) {
  SendFailure f;
  f.message = error.to_string();
  f.chain = net::error_chain(error.chain());
  switch (error.kind()) {
    case net::HttpErrorKind::Connect:
      f.error_class = "connect";
      f.connect = true;
      break;
    case net::HttpErrorKind::ConnectTimeout:
    case net::HttpErrorKind::TotalTimeout:
    case net::HttpErrorKind::IdleTimeout:
      f.error_class = "timeout";
      f.timeout = true;
      break;
    case net::HttpErrorKind::Body:
      // Before the head this is the exchange itself failing (the connection dropped); after it, the body.
      f.error_class = head_seen ? "body" : "request";
      f.network = !head_seen;
      break;
    default:
      f.error_class = "other";
      break;
  }
  // Connect failures and time-outs count as network failures as well; a body that breaks off after
  // the head leaves all three flags false.
  f.network = f.network || f.connect || f.timeout;
  return f;
}

// `resolver` may be null, in which case the line is built without a lookup result. The elapsed
// time runs from `start` to this call, so call it as soon as the send has failed.
std::string diagnose(std::string_view host, const std::shared_ptr<net::DiagResolver>& resolver,
                     std::string_view error_class, std::string_view chain, Steady::time_point start,
                     std::uint32_t attempt, std::uint32_t attempts) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
  std::string diag = net::format_diag(host, resolver ? resolver->last() : std::nullopt, error_class, chain,
                                      static_cast<std::uint64_t>(elapsed.count()), attempt, attempts);
  log::event(log::Level::Warn, log::Location{__FILE__, __LINE__, "velkor::net"}, diag);
  return diag;
}

std::string shown_proxy(std::string_view url) { return net::proxy_origin(url); }

void route_through_proxy(net::HttpOptions& options, const std::string& proxy_url, std::string_view tag,
                         const char* log_target) {
  const log::Location where{__FILE__, __LINE__, log_target};
  // Logged before the URL is parsed, so an unusable one leaves both this line and the warning, and
  // options.proxy stays as it was.
  log::event(log::Level::Info, where, fmt::format("{} Fallback to proxy: {}", tag, shown_proxy(proxy_url)));
  if (auto proxy = net::build_client_proxy(proxy_url)) options.proxy = std::move(*proxy);
  else log::event(log::Level::Warn, where, fmt::format("{} Invalid proxy URL: {}", tag, shown_proxy(proxy_url)));
}

// Members are initialised in the order of their declaration: `url` takes the string first, and the
// next two read `url`, since `endpoint` has been moved from. Keep `url` declared ahead of them.
CallTarget::CallTarget(std::string endpoint)
    : url(std::move(endpoint)), shown_url(net::display_url(url)), host(net::host_of(url)),
      proxy_url(net::detect_proxy_url()) {}

namespace {

// Equal and written alike: same types all the way down (1 and 1.0 compare equal but are written apart),
// floating-point numbers equal bit for bit (0.0 and -0.0 too).
bool same_text(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_text(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Members are compared pairwise in iteration order, the order in which they are written; the
      // equal sizes checked above keep `y` from running past its end.
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x.key() != y.key() || !same_text(x.value(), y.value())) return false;
      return true;
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

}  // namespace

// The lock is not held while a value is written, so a long dump blocks no other thread. Two
// threads missing the same value at once may both store it; their texts are equal, so either entry
// serves.
std::string MemberTexts::text(std::string_view key, const Json& value) {
  {
    const std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key != key || !same_text(it->value, value)) continue;
      // Moves the hit to the back and shifts later entries down one place, so the front is the
      // entry unused for longest. After this `it` no longer points at the hit, hence back().
      std::rotate(it, it + 1, entries_.end());
      return entries_.back().text;
    }
  }
  std::string text = dump_compact(value);
  if (text.size() < kSmallest) return text;
  const std::lock_guard lock(mutex_);
  // Makes room before adding, so the list never holds more than kKept entries.
  if (entries_.size() >= kKept) entries_.erase(entries_.begin());
  entries_.push_back(Entry{std::string(key), value, text});
  return text;
}

// With the frame {"a":1,"list":[],"b":2} and the key "list", the head becomes {"a":1,"list":[ and
// the tail ],"b":2}, with the fragments between them.
net::PiecedBody splice_list(const Json& frame, std::string_view list_key, std::vector<std::string_view> fragments,
                            MemberTexts* cache, std::vector<std::shared_ptr<const ApiMessage::Derived>> forms) {
  net::PiecedBody body;
  body.keep.assign(std::make_move_iterator(forms.begin()), std::make_move_iterator(forms.end()));
  if (!frame.is_object()) {
    body.head = dump_compact(frame);
    return body;
  }
  // The frame's members up to the list's closing bracket go before the fragments, the rest after them.
  bool list_seen = false;
  bool list_empty = true;
  for (auto it = frame.begin(); it != frame.end(); ++it) {
    // Chosen before list_seen can change in this round, so the list's own text still goes to the
    // head and only later members go to the tail.
    std::string& out = list_seen ? body.tail : body.head;
    out += it == frame.begin() ? '{' : ',';
    out += dump_compact(Json(it.key()));
    out += ':';
    const auto write = [&](const Json& value) { return cache != nullptr ? cache->text(it.key(), value) : dump_compact(value); };
    if (!list_seen && it.key() == list_key && it.value().is_array()) {
      list_seen = true;
      list_empty = it.value().empty();
      std::string list = write(it.value());
      list.pop_back();  // the closing bracket: the fragments go before it
      out += list;
      body.tail = "]";
    } else {
      out += write(it.value());
    }
  }
  // The loop writes the opening brace with the first member, so a frame without members needs it
  // here.
  if (frame.empty()) body.head = "{";
  (list_seen ? body.tail : body.head) += '}';
  if (!list_seen) return body;
  // Must come before the comma is decided: with only empty fragments left in, a non-empty list
  // would end in a stray comma.
  std::erase_if(fragments, [](std::string_view f) { return f.empty(); });
  if (!list_empty && !fragments.empty()) body.head += ',';
  body.pieces = std::move(fragments);
  body.separator = ",";
  return body;
}

}  // namespace velkor::llm::wire
