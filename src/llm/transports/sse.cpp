#include "llm/transports/sse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace velkor::llm::sse {

namespace {

// The next line end of a chunk: each of CR and LF is found by memchr at its full speed (a search for either
// of two characters tests every byte on its own), and where a kind is further on or absent (most streams
// hold no CR at all) that is learnt once, not again for every line.
class LineEnds {
 public:
  explicit LineEnds(std::string_view bytes) : bytes_(bytes), lf_(find('\n', 0)), cr_(find('\r', 0)) {}
  std::size_t next(std::size_t at) {
    if (lf_ < at) lf_ = find_lf(at);
    if (cr_ < at) cr_ = find('\r', at);
    return std::min(lf_, cr_);
  }

 private:
  // Most lines of a stream are short (a blank line, an event name): their end is looked for in a few words
  // read here before memchr is called for a long one.
  std::size_t find_lf(std::size_t at) const {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kOnes = 0x0101010101010101ull;
      constexpr std::uint64_t kHighs = 0x8080808080808080ull;
      constexpr std::size_t kWords = 4;
      std::size_t i = at;
      for (std::size_t n = 0; n < kWords && i + 8 <= bytes_.size(); ++n, i += 8) {
        std::uint64_t w;
        std::memcpy(&w, bytes_.data() + i, 8);
        const std::uint64_t x = w ^ (kOnes * '\n');
        // The lowest byte marked is the first line feed (marks above it may be false).
        if (const std::uint64_t hits = (x - kOnes) & ~x & kHighs)
          return i + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
      }
      return find('\n', i);
    } else {
      return find('\n', at);
    }
  }

  std::size_t find(char c, std::size_t at) const {
    const void* hit = std::memchr(bytes_.data() + at, c, bytes_.size() - at);
    return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - bytes_.data());
  }

  std::string_view bytes_;
  std::size_t lf_;
  std::size_t cr_;
};

// Whether `text` starts with `prefix`, compared at a length known when compiled.
template <std::size_t N>
bool starts_with_fixed(std::string_view text, const char (&prefix)[N]) {
  return text.size() >= N - 1 && std::memcmp(text.data(), prefix, N - 1) == 0;
}

// Kept out of the line loop, which runs for every line of a stream.
[[gnu::cold, gnu::noinline]] Status too_long(std::string_view what, std::size_t max) {
  return fail(LLMError::stream(fmt::format("event stream {} longer than {} bytes", what, max)).with_failure(LLMError::Failure::BadAnswer));
}

}  // namespace

// The lines most events are made of, read in the loop: a blank line, the first "data:" line of an event and
// an "event:" line, each with its value lying in the chunk. Any other line takes the general reading.
inline Status EventReader::in_chunk_line(std::string_view text, const EventHandler& on_event) {
  if (text.empty()) return dispatch(on_event);
  std::string_view value;
  const bool data = starts_with_fixed(text, "data:");
  if (data) value = text.substr(5);
  else if (starts_with_fixed(text, "event:")) value = text.substr(6);
  else return line(text, on_event, true);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (value.empty() || (data && has_data_)) return line(text, on_event, true);
  // A first data line: the event holds no data yet, and the line met the cap already.
  if (data) {
    view_ = value;
    viewed_ = true;
    has_data_ = true;
  } else {
    name_view_ = value;
    name_viewed_ = true;
  }
  return {};
}

Status EventReader::feed(std::string_view bytes, const EventHandler& on_event) {
  Status s = read(bytes, on_event);
  // Data of an event still open stays in the chunk's bytes only until this returns.
  keep_data();
  return s;
}

void EventReader::keep_data() {
  if (viewed_) {
    data_.assign(view_);
    viewed_ = false;
  }
  if (name_viewed_) {
    name_.assign(name_view_);
    name_viewed_ = false;
  }
}

Status EventReader::read(std::string_view bytes, const EventHandler& on_event) {
  LineEnds ends(bytes);
  std::size_t at = 0;
  // A CR that ended the last chunk may be the first half of a CRLF.
  if (after_cr_ && !bytes.empty() && bytes.front() == '\n') ++at;
  after_cr_ = false;
  while (at < bytes.size()) {
    const std::size_t end = ends.next(at);
    const std::size_t line_end = end == std::string_view::npos ? bytes.size() : end;
    // What waits from earlier chunks counts with what came now, so a line meets the cap the same way
    // whether it arrived whole or in pieces.
    if (partial_.size() + (line_end - at) > max_line_) return too_long("line", max_line_);
    if (end == std::string_view::npos) {
      partial_.append(bytes.substr(at));
      break;
    }
    if (partial_.empty()) {
      if (auto s = in_chunk_line(bytes.substr(at, end - at), on_event); !s) return s;
    } else {
      partial_.append(bytes.substr(at, end - at));
      std::string whole = std::move(partial_);
      partial_.clear();
      if (auto s = line(whole, on_event, false); !s) return s;
    }
    at = end + 1;
    if (bytes[end] == '\r') {
      if (at < bytes.size() && bytes[at] == '\n') ++at;
      else if (at == bytes.size()) after_cr_ = true;
    }
  }
  return {};
}

Status EventReader::finish(const EventHandler& on_event) {
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    if (auto s = line(last, on_event, false); !s) return s;
  }
  return dispatch(on_event);
}

Status EventReader::line(std::string_view text, const EventHandler& on_event, bool in_chunk) {
  if (text.empty()) return dispatch(on_event);
  if (text.front() == ':') return {};
  enum class Field : std::uint8_t { Data, Event, Other };
  Field field = Field::Other;
  std::string_view value;
  // The two fields streams are made of, known without a search for the colon.
  if (starts_with_fixed(text, "data:")) {
    field = Field::Data;
    value = text.substr(5);
  } else if (starts_with_fixed(text, "event:")) {
    field = Field::Event;
    value = text.substr(6);
  } else {
    const std::size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    field = name == "data" ? Field::Data : name == "event" ? Field::Event : Field::Other;
    if (colon != std::string_view::npos) value = text.substr(colon + 1);
  }
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == Field::Data) {
    if (has_data_) {
      keep_data();
      data_ += '\n';
    }
    if (data_.size() + value.size() > max_line_) return too_long("event", max_line_);
    // An event's only data line is most often dispatched before its chunk is done: read where it lies
    // (an empty one is not, so what the handler gets always points somewhere).
    if (!has_data_ && in_chunk && !value.empty()) {
      view_ = value;
      viewed_ = true;
    } else {
      data_.append(value);
    }
    has_data_ = true;
  } else if (field == Field::Event) {
    if (in_chunk && !value.empty()) {
      name_view_ = value;
      name_viewed_ = true;
    } else {
      name_.assign(value);
      name_viewed_ = false;
    }
  }
  return {};
}

Status EventReader::dispatch(const EventHandler& on_event) {
  if (!has_data_) {
    name_.clear();
    name_viewed_ = false;
    return {};
  }
  Status s = on_event(name_viewed_ ? name_view_ : std::string_view(name_), viewed_ ? view_ : std::string_view(data_));
  name_.clear();
  data_.clear();
  viewed_ = name_viewed_ = false;
  has_data_ = false;
  return s;
}

}  // namespace velkor::llm::sse
