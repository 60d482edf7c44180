#pragma once
// What the browser sends over a DevTools Protocol connection, read into replies (matched to requests by
// id) and events (fanned out by method and session). Everything else is undecodable and dropped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "utils/json.hpp"

namespace velkor::browser {

// Nesting deeper than any protocol answer needs (a DOM tree of a few hundred levels stays below it); deeper
// text is refused before it becomes a value that every later walk would recurse through.
inline constexpr int kCdpMaxDepth = 1024;

struct CdpProtocolError {
  std::int64_t code = 0;
  std::string message;
  std::string data;  // the optional `data` member, as text
};

struct CdpReply {
  std::int64_t id = 0;
  // Exactly one of the two.
  std::optional<Json> result;
  std::optional<CdpProtocolError> error;
  std::string session_id;
};

struct CdpEvent {
  std::string method;
  std::string session_id;  // empty: an event of the browser target itself
  Json params = Json::object();
};

struct CdpUndecodable {
  std::string reason;  // valid UTF-8, short: it goes to the log
};

using CdpIncoming = std::variant<CdpReply, CdpEvent, CdpUndecodable>;

// Reads one text message. Never throws.
CdpIncoming decode_cdp_message(std::string_view text);

// JSON text of outside origin parsed with the nesting bound; a JSON error otherwise.
Result<Json> parse_cdp_json(std::string_view text, int max_depth = kCdpMaxDepth);

// The request text for one command.
std::string encode_cdp_request(std::int64_t id, std::string_view method, const Json& params,
                               std::string_view session_id);

}  // namespace velkor::browser
