#pragma once
// The one way JSON text from outside the process becomes a value. nlohmann's reader holds any depth, but
// copying, writing out and comparing a value recurse once per level, so a small text nesting a hundred
// thousand levels overflows the stack far from where it was read; and a value takes many times the
// memory of its text. Both are checked on the text before the reader builds anything.

#include <cstddef>
#include <limits>
#include <string_view>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor {

// Deeper than any document the program writes or a service sends in earnest, and shallow enough that
// every recursive walk over a value stays far from the end of a thread's stack.
inline constexpr std::size_t kJsonMaxDepth = 256;
// Larger than any file, reply or message the program handles.
inline constexpr std::size_t kJsonMaxBytes = std::size_t{64} << 20;

struct JsonLimits {
  std::size_t max_depth = kJsonMaxDepth;
  std::size_t max_bytes = kJsonMaxBytes;
  // Members of any one object. An ordered object finds a member by scanning the ones before it, so a
  // reader that keeps the order (page messages, say) sets this; documents that are only read leave it open.
  std::size_t max_object_members = std::numeric_limits<std::size_t>::max();
};

// Whether the text nests objects and arrays no deeper than `max_depth` (strings are skipped; the text need
// not be valid JSON). Linear in the text.
[[nodiscard]] bool json_depth_within(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// The checks parse_bounded_json makes before reading: size, depth, and no NUL byte. A refusal is a JSON
// error whose text names the limit.
[[nodiscard]] Status check_json_bounds(std::string_view text, const JsonLimits& limits = {});

// Reads JSON text within the limits; a refusal or a reader error becomes VelkorError of kind JSON.
[[nodiscard]] Result<Json> parse_bounded_json(std::string_view text, const JsonLimits& limits = {});
// The same for documents that are only read: an unordered object finds a key in logarithmic time, where
// ordered_json scans its members, so reading an object of n members costs n² comparisons (a tokenizer's
// vocabulary of 21,000 tokens took over a second).
[[nodiscard]] Result<nlohmann::json> parse_bounded_json_unordered(std::string_view text,
                                                                  const JsonLimits& limits = {});
// Whether the text is JSON that parse_bounded_json would read.
[[nodiscard]] bool accepts_bounded_json(std::string_view text, const JsonLimits& limits = {});

// The usual names, with the default limits.
[[nodiscard]] inline Result<Json> parse_json(std::string_view text) { return parse_bounded_json(text); }
[[nodiscard]] inline Result<nlohmann::json> parse_json_unordered(std::string_view text) {
  return parse_bounded_json_unordered(text);
}

}  // namespace velkor
