#pragma once
// The few members a frequent stream event is decided by (its type, a delta's text), read in one pass over
// the event's text that also checks all of it: UTF-8, JSON syntax, the nesting bound and the size bound the
// bounded reader holds. Where that pass cannot stand in for the full reader (any fault, a member of an
// unexpected kind, a character the byte carrying would change), it says so and the caller parses the event
// with parse_provider_json, which reports the fault as before.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velkor::llm {

// Of eight bytes (read as one word, in memory order), those that are a quote, a backslash or a control
// character, where the plain run of a JSON string's text stops: nonzero when there is one, and the first
// such byte is marked exactly (bytes after it may be marked too).
inline std::uint64_t json_string_stops(std::uint64_t eight) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const std::uint64_t quote = eight ^ (kOnes * '"');
  const std::uint64_t backslash = eight ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((eight - kOnes * 0x20) & ~eight)) & kHighs;
}

// The place of the first byte json_string_stops marked.
inline std::size_t first_json_string_stop(std::uint64_t stops) {
  if constexpr (std::endian::native == std::endian::little) return static_cast<std::size_t>(std::countr_zero(stops)) / 8;
  else return static_cast<std::size_t>(std::countl_zero(stops)) / 8;
}

// Reads a JSON string on from its first backslash at `p` up to and past its closing quote, appending its
// characters to `out` with the escapes undone. False for what is not a JSON string: a control character, an
// unknown escape, a surrogate without its pair, or no closing quote before `end`.
[[nodiscard]] bool unescape_json_string(const char*& p, const char* end, std::string& out);

// A member of the event's object, or of an object member of it ("delta", "text").
struct FieldPath {
  std::string_view member;
  std::string_view inner;  // empty: the member itself
};

class EventFields {
 public:
  static constexpr std::size_t kMaxFields = 8;

  EventFields();
  ~EventFields();
  EventFields(const EventFields&) = delete;
  EventFields& operator=(const EventFields&) = delete;

  // Reads `text`. True when it is JSON the bounded reader accepts, an object, and every wanted path that is
  // present holds a string (kept as its text, which holds no carried range), or, for `index_member`, a
  // non-negative integer. Of a member given twice the last counts, as the full reader keeps it.
  [[nodiscard]] bool read(std::string_view text, std::span<const FieldPath> wanted, std::string_view index_member = {});
  // The first pass of read, for the shape most events have: an object whose members are strings,
  // non-negative integers, true, false, null, [] or {}, and objects of such members under a wanted outer
  // name. It reads as read does where it takes the text (true), and gives way (false) on anything else,
  // without deciding whether the text is JSON: read then parses it in full.
  [[nodiscard]] bool read_flat(std::string_view text, std::span<const FieldPath> wanted, std::string_view index_member = {});
  // The string at wanted[i] after a successful read; nothing when absent. Valid until the next read.
  std::optional<std::string_view> string(std::size_t i) const { return strings_[i]; }
  std::optional<std::uint64_t> index() const { return index_; }
  // After a read that took the text through its full pass (not the flat one alone): the value at `path`, a
  // member of the event's object, a member of that, and so on (of a name given twice the last), built as the
  // full reader builds it, in `out`; `out` empty when a member on the way is absent. False when it cannot
  // stand in for the full reader: no such read, a member on the way that is not an object, a value holding a
  // float or a character the byte carrying would change.
  [[nodiscard]] bool tree(std::span<const std::string_view> path, std::optional<nlohmann::ordered_json>& out) const;

 private:
  struct Impl;
  // A member value of the flat pass at the reader's place; a string goes to wanted slot `slot` (kMaxFields:
  // none).
  bool flat_value(std::size_t slot);
  bool flat_members(std::span<const FieldPath> wanted, std::string_view outer, std::string_view index_member);

  std::unique_ptr<Impl> impl_;
  std::array<std::optional<std::string_view>, kMaxFields> strings_;
  // The wanted strings the flat pass unescaped, each in its own room.
  std::array<std::string, kMaxFields> unescaped_;
  std::optional<std::uint64_t> index_;
};

// The compact form services write their most frequent events in, read exactly as written: fixed text, JSON
// strings and non-negative integers in the order the caller asks for them, and nothing else. It takes only
// what the reader above would take and read the same (UTF-8, no control character, every escape whole, no
// character of the carried range); anything it does not expect (a space, another member, another order) makes
// it give way (false), and the caller reads the event with EventFields.
class CompactEvent {
 public:
  // Starts reading `text`, which must outlive the reads; false when it is larger than the bounded reader takes.
  bool start(std::string_view text);
  // The next bytes are `fixed`.
  template <std::size_t N>
  bool literal(const char (&fixed)[N]) {
    // Compared at a length known when compiled, in a few loads rather than a call.
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, fixed, n) != 0) return false;
    p_ += n;
    return true;
  }
  // A non-negative integer as JSON writes it (no leading zero) that 64 bits hold.
  bool index(std::uint64_t& out);
  // A JSON string, unescaped; valid until the next string is read.
  bool string(std::string_view& out);
  // Everything was read.
  bool at_end() const { return p_ == end_; }
  // Passes over JSON whitespace.
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // The next byte, or NUL at the end (a NUL byte is no JSON token's first).
  char peek() const { return p_ == end_ ? '\0' : *p_; }
  // The next byte is `c`: passed over.
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // Whether the last string read lies in the reader's own room (it had escapes), where the next one goes.
  bool in_scratch(std::string_view s) const { return !s.empty() && s.data() == scratch_.data(); }

 private:
  bool unescape(const char* from, std::string_view& out);

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::string scratch_;
};

}  // namespace velkor::llm
