#include "net/http_framing.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstdio>
#include <variant>

namespace velkor::net {

namespace beast = boost::beast;
namespace http = beast::http;

const std::string* HttpHead::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (beast::iequals(k, name)) return &v;
  }
  return nullptr;
}

void HttpHead::erase(std::string_view name) {
  std::erase_if(fields, [&](const auto& f) { return beast::iequals(f.first, name); });
}

std::string_view HttpHead::path() const {
  const std::string_view whole = target;
  return whole.substr(0, whole.find('?'));
}

namespace http_framing_detail {

// Beast's parser with callbacks that keep the head and let the body go by.
template <bool IsRequest>
class Scanner final : public http::basic_parser<IsRequest> {
 public:
  explicit Scanner(HttpHead& head) : head_(head) {}

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    head_.method = std::string(method);
    head_.target = std::string(target);
    head_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int code, beast::string_view reason, int version, beast::error_code&) override {
    head_.status = code;
    head_.reason = std::string(reason);
    head_.version = static_cast<unsigned>(version);
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    head_.fields.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  HttpHead& head_;
};

FramingError framing_error(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return FramingError::HeadTooLarge;
  if (ec == http::error::body_limit) return FramingError::BodyTooLarge;
  if (ec == http::error::partial_message) return FramingError::Truncated;
  return FramingError::Malformed;
}

}  // namespace http_framing_detail

using http_framing_detail::framing_error;
using http_framing_detail::Scanner;

struct HttpFramer::Impl {
  Impl(Side s, std::size_t head_limit, std::optional<std::uint64_t> body_limit)
      : side(s), head_limit(head_limit), body_limit(body_limit) {
    start();
  }

  void start() {
    head = HttpHead{};
    head_complete = false;
    head_bytes = 0;
    body_taken = 0;
    error.reset();
    auto configure = [&](auto& parser) {
      parser.eager(false);
      parser.header_limit(static_cast<std::uint32_t>(head_limit));
      parser.body_limit(body_limit ? boost::optional<std::uint64_t>(*body_limit) : boost::none);
    };
    if (side == Side::Request) {
      configure(parser.emplace<Scanner<true>>(head));
    } else {
      configure(parser.emplace<Scanner<false>>(head));
    }
  }

  template <typename F>
  decltype(auto) with(F&& f) {
    if (auto* request = std::get_if<Scanner<true>>(&parser)) return f(*request);
    return f(std::get<Scanner<false>>(parser));
  }

  Side side;
  std::size_t head_limit;
  std::optional<std::uint64_t> body_limit;
  HttpHead head;
  std::variant<std::monostate, Scanner<true>, Scanner<false>> parser;
  bool head_complete = false;
  std::size_t head_bytes = 0;
  std::uint64_t body_taken = 0;
  std::optional<FramingError> error;
};

HttpFramer::HttpFramer(Side side, std::size_t head_limit, std::optional<std::uint64_t> body_limit)
    : impl_(std::make_unique<Impl>(side, head_limit, body_limit)) {}
HttpFramer::HttpFramer(HttpFramer&&) noexcept = default;
HttpFramer& HttpFramer::operator=(HttpFramer&&) noexcept = default;
HttpFramer::~HttpFramer() = default;

namespace {

// Once Beast has seen a chunked body's last chunk line it must be handed five bytes or more again (the
// shortest end: "0", two line ends, the empty line's); fewer trip its assertion. Only a body whose first
// chunk is the last can show that line in fewer bytes (any later one comes after a chunk's line end), so
// such a body's start waits for the next feed while fewer than five bytes of it came (its end cannot be
// shorter).
bool ends_short(std::string_view rest) {
  if (rest.size() >= 5) return false;
  const auto end = rest.find("\r\n");
  if (end == std::string_view::npos) return false;
  const auto line = rest.substr(0, end);
  const auto size = line.substr(0, line.find(';'));
  return !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

std::expected<std::size_t, FramingError> HttpFramer::feed(std::string_view bytes) {
  auto& m = *impl_;
  if (m.error) return std::unexpected(*m.error);
  return m.with([&](auto& parser) -> std::expected<std::size_t, FramingError> {
    std::size_t taken = 0;
    while (taken < bytes.size() && !parser.is_done()) {
      if (m.head_complete && m.head.chunked && m.body_taken == 0 && ends_short(bytes.substr(taken))) break;
      beast::error_code ec;
      const std::size_t n = parser.put(boost::asio::const_buffer(bytes.data() + taken, bytes.size() - taken), ec);
      const bool head_ends_here = !m.head_complete && parser.is_header_done();
      if (head_ends_here) {
        m.head_complete = true;
        m.head_bytes = taken + n;
        m.head.keep_alive = parser.keep_alive();
        m.head.chunked = parser.chunked();
        const auto length = parser.content_length();
        m.head.content_length = length ? std::optional<std::uint64_t>(*length) : std::nullopt;
        m.head.upgrade = m.side == Side::Request ? parser.upgrade() : m.head.status == 101;
      }
      if (m.head_complete && !head_ends_here) m.body_taken += n;
      taken += n;
      if (ec == http::error::need_more) break;
      if (ec) {
        m.error = framing_error(ec);
        return std::unexpected(*m.error);
      }
      if (n == 0 || head_ends_here) break;
    }
    return taken;
  });
}

std::expected<void, FramingError> HttpFramer::end_of_stream() {
  auto& m = *impl_;
  if (m.error) return std::unexpected(*m.error);
  return m.with([&](auto& parser) -> std::expected<void, FramingError> {
    // Nothing of a message came: the stream ended between two, which cuts none short.
    if (parser.is_done() || !parser.got_some()) return {};
    beast::error_code ec;
    parser.put_eof(ec);
    if (ec) {
      m.error = framing_error(ec);
      return std::unexpected(*m.error);
    }
    return {};
  });
}

bool HttpFramer::head_done() const { return impl_->head_complete; }

bool HttpFramer::done() const {
  return impl_->with([](auto& parser) { return parser.is_done(); });
}

const HttpHead& HttpFramer::head() const { return impl_->head; }

std::size_t HttpFramer::head_size() const { return impl_->head_bytes; }

void HttpFramer::expect_no_body() {
  impl_->with([](auto& parser) { parser.skip(true); });
}

void HttpFramer::reset() { impl_->start(); }

std::string render_head(const HttpHead& head) {
  std::string out;
  const char* version = head.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  if (!head.method.empty()) {
    out += head.method + " " + head.target + " " + version + "\r\n";
  } else {
    // Always three digits, as the status was read ("099" stays "099", not "99", which no reader takes).
    char status[8];
    std::snprintf(status, sizeof status, "%03d", head.status % 1000);
    out += std::string(version) + " " + status + " " + head.reason + "\r\n";
  }
  for (const auto& [k, v] : head.fields) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace velkor::net
