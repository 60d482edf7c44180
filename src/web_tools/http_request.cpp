#include "web_tools/http_request.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stop_token>

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "utils/ascii.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"
#include "tools/builtin/registrations.hpp"
#include "web_tools/page_fetch.hpp"
#include "web_tools/redirect_walk.hpp"
#include "web_tools/tool_args.hpp"

namespace velkor::web {

namespace {

using namespace std::chrono_literals;

std::int64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(0, s.count());
}

// RFC 9110 token characters.
bool is_method_token(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (std::isalnum(c) != 0) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

bool body_is_json(std::string_view body) { return Json::accept(body); }

std::string extension_for(std::string_view media) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"application/pdf", "pdf"}, {"application/zip", "zip"}, {"image/jpeg", "jpg"},
      {"image/webp", "webp"},     {"image/png", "png"},       {"image/gif", "gif"},
  };
  for (const auto& [type, ext] : kTypes) {
    if (media == type) return std::string(ext);
  }
  return "bin";
}

bool is_text_media(std::string_view media) {
  return media.empty() || media == "application/json" || media.ends_with("+json") || media.starts_with("text/");
}

std::string send_failure(const net::HttpError& e) {
  switch (e.kind()) {
    case net::HttpErrorKind::ConnectTimeout:
    case net::HttpErrorKind::TotalTimeout:
    case net::HttpErrorKind::IdleTimeout: return fmt::format("HTTP request failed: timeout ({})", e.to_string());
    case net::HttpErrorKind::Connect: return fmt::format("HTTP request failed: connection error ({})", e.to_string());
    default: return fmt::format("HTTP request failed: {}", e.to_string());
  }
}

class FileSink {
 public:
  FileSink() = default;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Creates a file of its own (never an existing one, never through a link) in the private folder.
  std::expected<void, std::string> open(const std::filesystem::path& dir, std::string_view ext) {
    if (auto made = create_private_dir(dir); !made) {
      return std::unexpected("create temp dir failed: " + made.error().to_string());
    }
    const std::string stem = fmt::format("http_{}_{}", unix_now(), ::getpid());
    for (int n = 0; n < 1000; ++n) {
      path_ = dir / (n == 0 ? fmt::format("{}.{}", stem, ext) : fmt::format("{}_{}.{}", stem, n, ext));
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd_ >= 0) return {};
      if (errno != EEXIST) break;
    }
    return std::unexpected(fmt::format("create file failed: {}", std::strerror(errno)));
  }

  bool write(std::string_view data) {
    if (const int err = write_all(fd_, data); err != 0) {
      error_ = std::strerror(err);
      return false;
    }
    return true;
  }

  const std::filesystem::path& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  std::string error_;
};

// One exchange: the answer's head and as much of its body as the rendering needs.
struct Exchange {
  int status = 0;
  net::HttpHeaders headers;
  std::string content_type_shown = "unknown";
  std::string media;
  bool redirect = false;
  std::optional<std::string> location;
  bool text = true;
  std::string body;  // text answers: up to max_bytes + 1
  std::unique_ptr<FileSink> file;
  std::uint64_t file_bytes = 0;
  bool cut_before = false;  // the network layer kept only the start of an error answer's body
  std::optional<std::string> failure;  // a rendering failure found while the body streamed
};

void take_head(Exchange& x, int status, const net::HttpHeaders& headers, const HttpRequestServices& services) {
  x.status = status;
  x.headers = headers;
  if (auto ct = net::find_header(headers, "content-type"); ct && is_readable_header_value(*ct)) {
    x.content_type_shown = std::string(*ct);
    x.media = ascii::lower(trim_white_space(ct->substr(0, ct->find(';'))));
  }
  x.location = redirect_location(status, headers);
  x.redirect = x.location.has_value();
  x.text = is_text_media(x.media);
  if (!x.redirect && !x.text) {
    x.file = std::make_unique<FileSink>();
    if (auto opened = x.file->open(services.download_dir, extension_for(x.media)); !opened) {
      x.failure = opened.error();
      x.file.reset();
    }
  }
}

// False once nothing more is wanted.
bool take_chunk(Exchange& x, std::string_view chunk, std::uint64_t max_bytes) {
  if (x.redirect || x.failure) return false;
  if (x.text) {
    const std::uint64_t room = max_bytes + 1 - std::min<std::uint64_t>(x.body.size(), max_bytes + 1);
    x.body.append(chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, chunk.size()))));
    return x.body.size() <= max_bytes;
  }
  const std::uint64_t room = kBinaryCap - x.file_bytes;
  const auto part = chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, chunk.size())));
  if (!x.file->write(part)) {
    x.failure = "write file failed: " + x.file->error();
    return false;
  }
  x.file_bytes += part.size();
  return x.file_bytes < kBinaryCap;
}

std::expected<std::string, std::string> render(const Exchange& x, std::uint64_t max_bytes) {
  if (x.failure) return std::unexpected(*x.failure);
  const std::string heading = fmt::format("HTTP {} (Content-Type: {})", x.status, x.content_type_shown);
  if (x.text) {
    if (x.body.size() <= max_bytes && x.cut_before) {
      const std::string text = sanitize_utf8(x.body);
      return fmt::format("{}\n\n{}...\n\n[Truncated: the error response exceeded {} bytes, {} bytes returned]", heading,
                         text, net::kStatusBodyLimit, text.size());
    }
    if (x.body.size() <= max_bytes) return fmt::format("{}\n\n{}", heading, sanitize_utf8(x.body));
    const std::string text = sanitize_utf8(std::string_view(x.body).substr(0, static_cast<std::size_t>(max_bytes)));
    return fmt::format("{}\n\n{}...\n\n[Truncated: exceeded max_bytes {}, {} bytes returned]", heading, text,
                       max_bytes, text.size());
  }
  const bool capped = x.file_bytes >= kBinaryCap || x.cut_before;
  return fmt::format("{}\n\nBinary response saved to: {} ({} bytes{})", heading, x.file->path().string(),
                     x.file_bytes, capped ? ", truncated at cap" : "");
}

}  // namespace

HttpRequestArgs read_http_request_args(const Json& a) {
  HttpRequestArgs args;
  if (!a.is_object()) return args;
  if (auto it = a.find("method"); it != a.end() && it->is_string()) args.method = ascii::upper(it->get<std::string>());
  if (auto it = a.find("url"); it != a.end() && it->is_string()) {
    args.url = std::string(trim_white_space(it->get_ref<const std::string&>()));
  }
  if (auto it = a.find("headers"); it != a.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      if (value.is_string()) args.headers.emplace_back(name, value.get<std::string>());
    }
  }
  if (auto it = a.find("body"); it != a.end() && it->is_string()) args.body = it->get<std::string>();
  if (auto it = a.find("timeout_ms"); it != a.end()) {
    if (auto v = non_negative_integer(*it)) args.timeout_ms = std::clamp<std::uint64_t>(*v, kMinTimeoutMs, kMaxTimeoutMs);
  }
  if (auto it = a.find("max_bytes"); it != a.end()) {
    if (auto v = non_negative_integer(*it)) args.max_bytes = *v;
  }
  if (auto it = a.find("use_cookies"); it != a.end() && it->is_boolean()) args.use_cookies = it->get<bool>();
  if (auto it = a.find("allow_private"); it != a.end() && it->is_boolean()) args.allow_private = it->get<bool>();
  return args;
}

std::expected<std::string, std::string> perform_http_request(const HttpRequestArgs& args,
                                                             const HttpRequestServices& services,
                                                             std::stop_token stop) {
  const GuardOptions guard{.allow_private = args.allow_private, .allow_loopback = args.allow_private};

  const bool caller_content_type = std::any_of(args.headers.begin(), args.headers.end(), [](const auto& h) {
    return ascii::iequals(h.first, "content-type");
  });
  std::optional<Exchange> x;
  const auto send = [&](const Hop& hop) -> std::expected<HopAnswer, std::string> {
    // Checked once the guard has passed the first URL, so a refused address is named first.
    if (!is_method_token(hop.method)) return std::unexpected("unsupported HTTP method: " + hop.method);
    net::HttpRequest request;
    request.method = hop.method;
    request.url = hop.url;
    request.headers.push_back({"User-Agent", std::string(kUserAgent)});
    for (const auto& [name, value] : args.headers) {
      if (hop.first_origin || !is_credential_header(name)) request.headers.push_back({name, value});
    }
    if (args.use_cookies && services.cookie_header_for && on_cookie_domain(hop.url)) {
      if (auto cookie = services.cookie_header_for(hop.url)) request.headers.push_back({"Cookie", *cookie});
    }
    if (args.body && hop.method != "GET" && hop.method != "HEAD") {
      if (!caller_content_type && body_is_json(*args.body)) {
        request.headers.push_back({"Content-Type", "application/json"});
      }
      request.body = *args.body;
    }
    net::HttpOptions options;
    options.connect_timeout = 15s;
    options.total_timeout = std::chrono::milliseconds(args.timeout_ms);
    options.follow_redirects = false;
    options.pinned_addresses = hop.pinned_addresses;
    // Endpoints are reached the way the user's proxy variables say, as any plain HTTP client would.
    options.proxy_from_environment = true;
    options.stop = stop;

    x.emplace();
    auto outcome = services.client->stream(
        request, options, [&](std::string_view chunk) { return take_chunk(*x, chunk, args.max_bytes); },
        [&](int status, const net::HttpHeaders& headers) { take_head(*x, status, headers, services); });
    if (!outcome) {
      const auto& e = outcome.error();
      // The answer's head came, then its body broke off: the request reached the server, the answer is lost.
      const bool timed_out = e.kind() == net::HttpErrorKind::ConnectTimeout || e.kind() == net::HttpErrorKind::TotalTimeout ||
                             e.kind() == net::HttpErrorKind::IdleTimeout;
      if (e.kind() != net::HttpErrorKind::Status && x->status != 0 && !timed_out) {
        return std::unexpected(fmt::format("read response body failed: {}", e.to_string()));
      }
      if (e.kind() != net::HttpErrorKind::Status) return std::unexpected(send_failure(e));
      // A status of 400 or more is an answer like any other.
      take_head(*x, e.status_code(), e.headers(), services);
      if (hop.method != "HEAD") {
        take_chunk(*x, e.body(), args.max_bytes);
        x->cut_before = e.body_cut();
      }
    }
    return HopAnswer{.status = x->status, .location = x->location};
  };
  const RedirectPolicy policy{.guard = guard, .resolver = services.resolver, .log_tag = "[http_request]"};
  auto final_hop = walk_redirects(args.method, args.url, policy, send);
  if (!final_hop) return std::unexpected(std::move(final_hop.error()));
  return render(*x, args.max_bytes);
}

HttpRequestServices default_http_request_services(const std::filesystem::path& data_dir) {
  HttpRequestServices services;
  services.client = std::make_shared<const net::HttpClient>();
  services.download_dir = data_dir / "http_responses";
  return services;
}

namespace {

Json property(std::initializer_list<std::pair<const char*, Json>> members) {
  Json p = Json::object();
  for (const auto& [k, v] : members) p[k] = v;
  return p;
}

Json http_request_schema() {
  Json props = Json::object();
  props["method"] = property({{"type", "string"},
                              {"enum", Json::array({"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"})},
                              {"default", "GET"},
                              {"description", "HTTP method"}});
  props["url"] = property({{"type", "string"}, {"description", "Full URL including http:// or https://"}});
  props["headers"] = property({{"type", "object"},
                               {"additionalProperties", property({{"type", "string"}})},
                               {"description", "Custom request headers (name -> value)"}});
  props["body"] = property({{"type", "string"},
                            {"description",
                             "Request body. If it is valid JSON, Content-Type: application/json is set automatically "
                             "(unless already provided in headers)"}});
  props["timeout_ms"] = property({{"type", "integer"},
                                  {"minimum", 1000},
                                  {"default", 30000},
                                  {"description", "Request timeout in milliseconds (max 110000)"}});
  props["max_bytes"] = property(
      {{"type", "integer"},
       {"minimum", 100},
       {"default", 524288},
       {"description", "Max bytes of a text response returned inline; longer text is truncated with a marker"}});
  props["use_cookies"] = property(
      {{"type", "boolean"},
       {"default", false},
       {"description", "Attach cookies from the cookie vault when the URL host hits the domain whitelist"}});
  props["allow_private"] = property({{"type", "boolean"},
                                     {"default", false},
                                     {"description",
                                      "Allow requests to localhost (127/8, ::1) and private IP ranges (10/8, "
                                      "172.16/12, 192.168/16). "
                                      "Link-local/cloud-metadata 169.254/16 stays blocked"}});
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"url"});
  return schema;
}

constexpr std::string_view kDescription =
    "Make an HTTP/API request with custom method, headers and body. Use for calling REST APIs, webhooks, or "
    "debugging endpoints. JSON body auto-sets Content-Type: application/json. Text/JSON responses are returned "
    "inline (truncated at max_bytes); binary responses are saved to a temp file (only path+size returned, body "
    "not inlined). SSRF guard: localhost (127/8, ::1), private ranges (10/8, 172.16/12, 192.168/16) and "
    "link-local/cloud-metadata (169.254/16) blocked unless allow_private=true (metadata stays blocked). Output is "
    "treated as untrusted external content.";

}  // namespace

void register_http_request_tool(tools::ToolRegistry& registry, HttpRequestServices services) {
  auto shared = std::make_shared<const HttpRequestServices>(std::move(services));
  registry.register_tool(tools::ToolDef{
      .name = "http_request",
      .description = std::string(kDescription),
      .parameters = http_request_schema(),
      .category = ToolCategory::WebSearch,
      .handler = [shared](const Json& arguments, const tools::ToolCtx& ctx) -> tools::ToolOutcome {
        auto args = read_http_request_args(arguments);
        if (args.url.empty()) return ToolResult::failure("url cannot be empty");
        if (!args.url.starts_with("http://") && !args.url.starts_with("https://")) {
          return ToolResult::failure("url must start with http:// or https://");
        }
        auto out = perform_http_request(args, *shared, ctx.stop);
        if (!out) return ToolResult::failure(std::move(out.error()));
        return tools::success_result(std::move(*out));
      },
      .depends = {},
      .declared = tools::http_request_declaration()});
}

}  // namespace velkor::web
