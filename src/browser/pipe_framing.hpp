#pragma once
// The framing of the pipe a browser started with --remote-debugging-pipe writes on: each message is a JSON
// text ended by a NUL byte. Bytes go in as the pipe gives them, cut anywhere; whole messages come out in
// order, each no longer than the bound. A message past the bound is an error, after which nothing more comes
// out: the connection ends there.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkor::browser {

class PipeFraming {
 public:
  // A message handed out: its text (the NUL left out) in a buffer of `capacity` bytes from the text's start,
  // the bytes after the text being room a parser may read.
  struct Message {
    std::string_view text;
    std::size_t capacity = 0;
  };

  explicit PipeFraming(std::size_t max_message);

  // Room for up to `n` bytes after those read so far, to read into; filled(k) keeps the first k of them.
  // Both leave the message handed out last as it is.
  std::span<char> room(std::size_t n);
  void filled(std::size_t n);
  // room() and filled() for bytes at hand.
  void feed(std::string_view bytes);

  // The next whole message, with `padding` bytes of room after its text; it stays valid until the next call
  // of next(). Nothing when its end has not been read yet; an error once the message being read is longer
  // than the bound, and from then on.
  std::expected<std::optional<Message>, std::string> next(std::size_t padding);

  // Bytes read of a message whose end has not come (what the browser's close cut off).
  std::size_t pending() const { return buffer_.size() - consumed_; }

 private:
  std::size_t max_message_;
  std::string buffer_;        // read, not yet handed out
  std::size_t consumed_ = 0;  // of buffer_, the message handed out last
  std::size_t scanned_ = 0;   // of buffer_, the bytes known to hold no NUL
  std::size_t room_at_ = 0;   // where room() began
  bool too_long_ = false;
  std::string message_;       // the message handed out last, with its padding
};

}  // namespace velkor::browser
