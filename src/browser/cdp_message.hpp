#pragma once
// What the browser sends over a DevTools Protocol connection, read into replies (matched to requests by
// id) and events (fanned out by method and session). Everything else is undecodable: the request of a
// reply whose id can be read fails with it; the rest is dropped.

#include <cstddef>
#include <cstdint>
#include <memory>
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
  // The reply's id where it could still be read: the request it answers fails at once.
  std::optional<std::int64_t> id;
};

using CdpIncoming = std::variant<CdpReply, CdpEvent, CdpUndecodable>;

// The bytes the parser may read past the end of a text. A text whose buffer goes on for this many readable
// bytes is parsed where it lies; any other is copied into a padded buffer first.
inline constexpr std::size_t kCdpReadPadding = 64;

// Reads the messages of one connection. Its parser keeps its buffers from one message to the next, so a
// stream of big replies (screenshots) does not allocate and fault in the parser's memory for each one.
class CdpReader {
 public:
  CdpReader();
  CdpReader(CdpReader&&) noexcept;
  CdpReader& operator=(CdpReader&&) noexcept;
  ~CdpReader();

  // `readable` is how many bytes from text.data() may be read (at least text.size()). Never throws.
  CdpIncoming decode(std::string_view text, std::size_t readable);
  Result<Json> parse(std::string_view text, std::size_t readable, int max_depth = kCdpMaxDepth);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads one text message. Never throws.
CdpIncoming decode_cdp_message(std::string_view text);

// JSON text of outside origin parsed with the nesting bound; a JSON error otherwise.
Result<Json> parse_cdp_json(std::string_view text, int max_depth = kCdpMaxDepth);

// The request text for one command.
std::string encode_cdp_request(std::int64_t id, std::string_view method, const Json& params,
                               std::string_view session_id);

}  // namespace velkor::browser
