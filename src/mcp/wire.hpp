#pragma once
// The JSON-RPC 2.0 messages of the MCP standard-stream transport: one compact JSON object per line.
// Kept apart from the client so the reader of what a server writes can be tested and fuzzed on its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "utils/json.hpp"

namespace velkor::mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kClientName = "velkor";
inline constexpr std::string_view kClientVersion = "0.1.0";
// The most characters of an unreadable line quoted back in an error.
inline constexpr std::size_t kRawQuoteChars = 300;
// The most JSON values one message may hold (counted from its separators, so an estimate of at most twice
// the truth): a value costs the tree some forty bytes, so a 32 MiB line of zeros held 640 MB and an
// answer's text is a handful of values.
inline constexpr std::size_t kMaxMessageValues = std::size_t{1} << 21;

// What one line from a server is.
struct WireResponse {  // an answer to one of our requests
  std::int64_t id = 0;
  Json message;                 // the whole object
  std::optional<Json> error;    // its "error" member, when present (null included)
};
struct WireRequest {  // the server asks us something and waits for an answer
  Json id;
  std::string method;
};
struct WireNotification {
  std::string method;
  Json params;  // null when the message has none
};
struct WireInvalid {  // not a message we can place; `text` says why
  std::string text;
  // A waiting call must hear of it: the line is beyond the reader's limits (the answer it held is lost), or
  // it is an error answer whose id the server could not tell (it could not read our request). Any other
  // line that is no message (a banner, a log line, an answer to nobody) is skipped and logged.
  bool fails_call = false;
};
using WireMessage = std::variant<WireResponse, WireRequest, WireNotification, WireInvalid>;

// Whether the line's first byte that is not blank opens a JSON object: a line that does not is no message
// (a banner, a log line), whatever follows.
bool opens_object(std::string_view line);

// Classifies one line (without its line feed). Bytes that are not UTF-8 are read as U+FFFD, as the
// reference clients decode them. Never throws.
WireMessage read_wire_message(std::string_view line);

std::string request_line(std::int64_t id, std::string_view method, const Json& params);
std::string notification_line(std::string_view method, const std::optional<Json>& params = std::nullopt);
std::string result_line(const Json& id, const Json& result);
std::string error_line(const Json& id, int code, std::string_view message);
// The initialize request's params.
Json initialize_params();

// Cuts a byte stream into lines of at most `max_line` bytes. A longer line is dropped whole (its bytes are
// not kept) and reported once through on_overflow when its end arrives, saying whether it opened a JSON
// object (it may have been a message) or was noise.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line,
            const std::function<void(std::size_t dropped, bool opens_object)>& on_overflow);
  // The bytes of an unfinished line held now, and of an overlong one being skipped.
  std::size_t held() const { return buffer_.size(); }
  std::size_t skipping() const { return dropping_; }

 private:
  std::size_t max_line_;
  std::string buffer_;
  std::size_t dropping_ = 0;  // bytes of the overlong line being skipped, 0 when not skipping
  char mark_ = '\0';          // the current line's first byte that is not blank, 0 before it
};

}  // namespace velkor::mcp
