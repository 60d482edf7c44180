#pragma once
// The few members a frequent stream event is decided by (its type, a delta's text), read in one pass over
// the event's text that also checks all of it: UTF-8, JSON syntax, the nesting bound and the size bound the
// bounded reader holds. Where that pass cannot stand in for the full reader (any fault, a member of an
// unexpected kind, a character the byte carrying would change), it says so and the caller parses the event
// with parse_provider_json, which reports the fault as before.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace velkor::llm {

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
  // The string at wanted[i] after a successful read; nothing when absent. Valid until the next read.
  std::optional<std::string_view> string(std::size_t i) const { return strings_[i]; }
  std::optional<std::uint64_t> index() const { return index_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::array<std::optional<std::string_view>, kMaxFields> strings_;
  std::optional<std::uint64_t> index_;
};

}  // namespace velkor::llm
