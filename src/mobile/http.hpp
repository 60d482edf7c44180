#pragma once
// The phone server's requests and answers as plain values, its body and query readers, and the router the
// core and the route areas register their handlers in. No Beast here: server.cpp converts.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json.hpp"

namespace velkor::mobile {

// Request bodies above this are refused with 413 before any route runs.
inline constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target before "?"
  std::string query;   // after "?", without it
  Headers headers;
  std::string body;
  std::string peer;  // the client's address

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  void set(std::string_view name, std::string value);
  std::optional<std::string> header(std::string_view name) const;

  static Response json(int status, const Json& body);
  static Response text(int status, std::string body);
  static Response empty(int status);
  // {"error": text}
  static Response error(int status, std::string_view text);
};

// Percent-decoding of a path or query piece; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);
// A query string as key/value pairs; nothing when it cannot be read (a malformed escape).
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query);

// The query members the authenticated routes read. A key given twice makes the query unreadable.
struct AuthQuery {
  std::optional<std::string> path;
  std::optional<std::string> mode;
  std::optional<std::string> token;
};
// 400 with a plain-text reason when the query cannot be read.
[[nodiscard]] std::expected<AuthQuery, Response> read_auth_query(const Request& request);
// The JSON body: 415 without a JSON content type, 400 for text that is not JSON (or too deep), as the
// server's standard rejections with plain-text reasons. The route answers 422 for a missing member.
[[nodiscard]] std::expected<Json, Response> read_json_body(const Request& request);
// A required text member of a JSON body, or the 422 rejection.
[[nodiscard]] std::expected<std::string, Response> required_text(const Json& body, std::string_view key);

using Handler = std::function<Response(const Request&)>;

// Exact paths by method, one prefix route ("/plugins/" and below), and a fallback for everything else. A
// path registered for another method answers 405.
class Router {
 public:
  void get(std::string path, Handler handler);
  void post(std::string path, Handler handler);
  // Every path that starts with `prefix` (GET only); the handler sees the whole request.
  void get_prefix(std::string prefix, Handler handler);
  void fallback(Handler handler);
  // Marks `path` as served elsewhere (the WebSocket upgrade), so it counts as known for 405.
  void reserve(std::string method, std::string path);

  Response handle(const Request& request) const;
  // The number of routes (prefix routes included, the fallback not).
  std::size_t size() const { return order_.size(); }
  bool has(std::string_view method, std::string_view path) const;

 private:
  std::map<std::pair<std::string, std::string>, Handler> exact_;
  std::vector<std::pair<std::string, Handler>> prefixes_;
  std::vector<std::pair<std::string, std::string>> order_;
  Handler fallback_;
};

}  // namespace velkor::mobile
