/*
 * Models HTTP messages as plain values, reads queries and JSON bodies, and dispatches requests to
 * registered handlers. A reader returns either its value or a finished error Response, so a route
 * can hand the refusal straight back. Header lookups on both message types share one
 * case-insensitive comparison. Routes are registered first; handle() then decides by exact match,
 * known path, prefix and fallback, in that order.
 */
#include "mobile/http.hpp"

#include <algorithm>

#include "core/bounded_json.hpp"
#include "net/url.hpp"
#include "utils/ascii.hpp"

namespace velkor::mobile {

namespace {

// The sizes are compared first because std::equal is given only the start of b and would read past
// its end if b were shorter.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii::lower(std::string_view(&x, 1)) == ascii::lower(std::string_view(&y, 1));
         });
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const { return find_header(headers, name); }

void Response::set(std::string_view name, std::string value) {
  // Dropping the old entries of that name first leaves one value: setting content-type after
  // Content-Type replaces it, and the new entry goes to the end.
  std::erase_if(headers, [&](const auto& h) { return same_name(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}
std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }

Response Response::json(int status, const Json& body) {
  Response r;
  r.status = status;
  r.set("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}
Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}
Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}
Response Response::error(int status, std::string_view text) {
  Json body = Json::object();
  body["error"] = std::string(text);
  return json(status, body);
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  return net::percent_decode(text, plus_is_space);
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // For a=1&&b the gap between the separators is skipped, giving (a, 1) and (b, empty).
    if (piece.empty()) continue;
    // Only the first = splits, so a=b=c is key a with value b=c. Splitting comes before decoding,
    // so an escaped & or = stays part of its text.
    const auto eq = piece.find('=');
    auto key = percent_decode(piece.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::expected<AuthQuery, Response> read_auth_query(const Request& request) {
  auto pairs = parse_query(request.query);
  if (!pairs) return std::unexpected(Response::text(400, "Failed to deserialize query string: invalid percent-encoding"));
  AuthQuery out;
  for (auto& [key, value] : *pairs) {
    // Keys are matched after decoding and with their case. One that fits none of the three is
    // skipped, even when repeated.
    std::optional<std::string>* slot = key == "path" ? &out.path : key == "mode" ? &out.mode
                                     : key == "token" ? &out.token : nullptr;
    if (slot == nullptr) continue;
    // An empty value counts as given, so token=&token=x is refused too.
    if (slot->has_value()) {
      return std::unexpected(Response::text(400, "Failed to deserialize query string: duplicate field `" + key + "`"));
    }
    *slot = std::move(value);
  }
  return out;
}

std::expected<Json, Response> read_json_body(const Request& request) {
  const auto type = request.header("Content-Type");
  // Case and parameters are dropped here, the blanks before the semicolon below: "Application/JSON
  // ; charset=utf-8" ends as "application/json". A missing header gives empty text and so a 415.
  const auto essence = type ? ascii::lower(type->substr(0, type->find(';'))) : std::string();
  std::string_view trimmed = essence;
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  const bool json_type = trimmed == "application/json" ||
                         (trimmed.starts_with("application/") && trimmed.ends_with("+json"));
  if (!json_type) {
    return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
  }
  JsonLimits limits;
  limits.max_bytes = kBodyLimit;
  auto parsed = parse_bounded_json(request.body, limits);
  if (!parsed) {
    return std::unexpected(Response::text(400, "Failed to parse the request body as JSON: " + parsed.error().detail()));
  }
  return std::move(*parsed);
}

std::expected<std::string, Response> required_text(const Json& body, std::string_view key) {
  const std::string k(key);
  // Valid JSON that is not an object, such as a list, is reported as missing the field.
  if (!body.is_object() || !body.contains(k)) {
    return std::unexpected(Response::text(422, "Failed to deserialize the JSON body: missing field `" + k + "`"));
  }
  // A null is a wrong type here, while an empty string passes and is left to the route.
  if (!body.at(k).is_string()) {
    return std::unexpected(Response::text(422, "Failed to deserialize the JSON body: `" + k + "`: expected a string"));
  }
  return body.at(k).get<std::string>();
}

void Router::get(std::string path, Handler handler) {
  // The listing takes its copy of path before the next line moves it into the key.
  order_.emplace_back("GET", path);
  exact_[{"GET", std::move(path)}] = std::move(handler);
}
void Router::post(std::string path, Handler handler) {
  order_.emplace_back("POST", path);
  exact_[{"POST", std::move(path)}] = std::move(handler);
}
void Router::get_prefix(std::string prefix, Handler handler) {
  order_.emplace_back("GET", prefix + "*");
  prefixes_.emplace_back(std::move(prefix), std::move(handler));
}
void Router::fallback(Handler handler) { fallback_ = std::move(handler); }
void Router::reserve(std::string method, std::string path) {
  order_.emplace_back(method, path);
  // The empty handler keeps handle() from calling this entry while its path still counts as known,
  // so a plain GET of it gets 405. has() reports it as present.
  exact_[{std::move(method), std::move(path)}] = nullptr;
}

bool Router::has(std::string_view method, std::string_view path) const {
  return exact_.contains({std::string(method), std::string(path)});
}

Response Router::handle(const Request& request) const {
  if (auto it = exact_.find({request.method, request.path}); it != exact_.end() && it->second) {
    return it->second(request);
  }
  // The map is ordered by method first, so finding a path under another method takes a scan. With
  // only POST /pair registered, GET /pair ends here with 405 instead of reaching the fallback.
  const bool path_known = std::any_of(exact_.begin(), exact_.end(), [&](const auto& kv) {
    return kv.first.second == request.path;
  });
  if (path_known) return Response::text(405, "Method Not Allowed");
  // Prefixes are tried in registration order and the first match decides, so a longer prefix must
  // be registered before a shorter one that covers it.
  for (const auto& [prefix, handler] : prefixes_) {
    if (request.path.starts_with(prefix)) {
      if (request.method != "GET") return Response::text(405, "Method Not Allowed");
      return handler(request);
    }
  }
  if (fallback_) return fallback_(request);
  return Response::empty(404);
}

}  // namespace velkor::mobile
