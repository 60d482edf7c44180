/*
 * Bytes collect in buffer_ through room() and filled(), and next() cuts them at each NUL into
 * message_. Since message_ is a separate string, reading more never disturbs the message handed
 * out. After too_long_ is set, next() refuses before touching the buffer.
 */
#include "browser/pipe_framing.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velkor::browser {

PipeFraming::PipeFraming(std::size_t max_message) : max_message_(max_message) {}

std::span<char> PipeFraming::room(std::size_t n) {
  room_at_ = buffer_.size();
  buffer_.resize(room_at_ + n);
  return {buffer_.data() + room_at_, n};
}

// Must follow its room() before next() runs, as next() erases from the front and would leave
// room_at_ stale.
void PipeFraming::filled(std::size_t n) { buffer_.resize(room_at_ + std::min(n, buffer_.size() - room_at_)); }

void PipeFraming::feed(std::string_view bytes) {
  const auto into = room(bytes.size());
  std::copy(bytes.begin(), bytes.end(), into.begin());
  filled(bytes.size());
}

std::expected<std::optional<PipeFraming::Message>, std::string> PipeFraming::next(std::size_t padding) {
  const auto refused = [this] {
    too_long_ = true;
    return std::unexpected(fmt::format("a message from the browser exceeds {} bytes", max_message_));
  };
  if (too_long_) return refused();
  buffer_.erase(0, consumed_);
  consumed_ = 0;
  // scanned_ is nonzero only while consumed_ is zero, so the erase above never shifts it.
  const auto end = buffer_.find('\0', scanned_);
  if (end == std::string::npos) {
    scanned_ = buffer_.size();
    // Exactly max_message_ bytes still pass, since the NUL may come next.
    if (buffer_.size() > max_message_) return refused();
    return std::nullopt;
  }
  scanned_ = 0;
  if (end > max_message_) return refused();
  if (end + 1 == buffer_.size()) {
    // The usual case, nothing read past the message: it is parsed where it was read.
    message_.swap(buffer_);
    buffer_.clear();
  } else {
    message_.assign(buffer_, 0, end);
    consumed_ = end + 1;
  }
  // For "abc" and padding 8, the size becomes 11; the swapped-in NUL counts as padding.
  message_.resize(end + padding);
  return Message{.text = std::string_view(message_.data(), end), .capacity = message_.size()};
}

}  // namespace velkor::browser
