#pragma once
// Server-sent events as the standard defines them: lines end in CRLF, LF or CR; a blank line dispatches
// the event; several "data" lines join with a line feed; "event" names it; comments (":") and other fields
// ("id", "retry") are read and ignored. Bytes are kept as they came: characters split between network
// chunks are whole again once their line is.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace velkor::llm::sse {

// The longest line a reader accepts (its line end not counted), however the network cut it: an endless line
// fails instead of growing memory.
inline constexpr std::size_t kMaxLineBytes = 32u << 20;

// `name` is empty when the event named none; both are valid during the call only.
using EventHandler = std::function<Status(std::string_view name, std::string_view data)>;

class EventReader {
 public:
  explicit EventReader(std::size_t max_line_bytes = kMaxLineBytes) : max_line_(max_line_bytes) {}

  // Reads received bytes, dispatching every event they complete. Fails when a line exceeds the cap or the
  // handler fails (nothing more is read then).
  [[nodiscard]] Status feed(std::string_view bytes, const EventHandler& on_event);
  // The body ended: an event still open (its blank line never came) is dispatched.
  [[nodiscard]] Status finish(const EventHandler& on_event);

 private:
  [[nodiscard]] Status read(std::string_view bytes, const EventHandler& on_event);
  // `in_chunk`: the line lies in the bytes being fed (and stays there until feed returns).
  [[nodiscard]] Status line(std::string_view text, const EventHandler& on_event, bool in_chunk);
  // A line lying in the bytes being fed, with nothing of it from earlier chunks.
  [[nodiscard]] Status in_chunk_line(std::string_view text, const EventHandler& on_event);
  Status dispatch(const EventHandler& on_event);
  // Copies the data and name read in place into the reader's own buffers.
  void keep_data();

  std::size_t max_line_;
  std::string partial_;
  bool after_cr_ = false;
  std::string name_;
  std::string data_;
  // The event's data while it is one line lying in the bytes being fed (data_ is empty then), and its name
  // likewise (in place of name_).
  std::string_view view_;
  bool viewed_ = false;
  std::string_view name_view_;
  bool name_viewed_ = false;
  bool has_data_ = false;
};

}  // namespace velkor::llm::sse
