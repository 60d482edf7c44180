#pragma once
// Where HTTP/1.x messages begin and end in a stream of bytes, for a server that passes the bytes on instead of
// answering them itself: the head read whole and kept (within a limit), the body counted as it goes by and
// never held, chunked or by length or to the stream's end, by Beast's parser. No Beast in this header.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::net {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpHead {
  // A request's
  std::string method;
  std::string target;
  // A response's
  int status = 0;
  std::string reason;
  unsigned version = 11;
  HttpFields fields;  // in the order sent, names as sent
  bool keep_alive = false;
  // A request asking for an upgrade, or a response granting one (101).
  bool upgrade = false;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;

  // The value of the first field of that name (case-insensitive); null when there is none.
  const std::string* field(std::string_view name) const;
  // Every field of that name removed.
  void erase(std::string_view name);
  // The target before "?".
  std::string_view path() const;
};

enum class FramingError {
  Malformed,     // not HTTP as the protocol has it (Beast's parser refused it)
  HeadTooLarge,  // the head ran past its limit
  BodyTooLarge,  // the body ran past its limit (declared or sent)
  Truncated,     // the stream ended inside a message
};

class HttpFramer {
 public:
  enum class Side { Request, Response };
  // `body_limit` none: a body of any length.
  HttpFramer(Side side, std::size_t head_limit, std::optional<std::uint64_t> body_limit);
  HttpFramer(HttpFramer&&) noexcept;
  HttpFramer& operator=(HttpFramer&&) noexcept;
  ~HttpFramer();

  // Feeds the next bytes of the stream, however they were split: how many of them this message took. A
  // head is taken only once it is whole (0 until then: feed them again with what follows), and a feed that
  // completes the head takes nothing after it, so the caller can act on the head before any body byte; a
  // message that ends takes no byte after its end, which belongs to the next one. An error ends the message
  // for good.
  std::expected<std::size_t, FramingError> feed(std::string_view bytes);
  // The stream ended: a response whose body runs to the stream's end is done; inside any other message
  // this is Truncated. Before any byte of a message was fed it ends nothing (not done, no error).
  std::expected<void, FramingError> end_of_stream();

  bool head_done() const;
  bool done() const;
  // The head once head_done().
  const HttpHead& head() const;
  // The bytes the head took.
  std::size_t head_size() const;
  // Set before the head is fed: the response to a HEAD request, which has no body whatever its head says.
  void expect_no_body();
  // A fresh message of the same side and limits.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The head as sent on: its start line and fields as they stand, ended by the empty line.
std::string render_head(const HttpHead& head);

}  // namespace velkor::net
