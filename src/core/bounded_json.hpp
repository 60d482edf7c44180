#pragma once
// One reader for JSON that comes from outside the process (pages, peers, files). The text is checked in a
// first pass that builds nothing: its size, how deep it nests and how many members an object has. Only
// text within the limits becomes a value, because copying, printing and even destroying a value recurse
// through its nesting, and an ordered object finds a member by scanning the ones before it.

#include <cstddef>
#include <string_view>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor {

struct BoundedJsonLimits {
  std::size_t max_bytes = 16 * 1024 * 1024;
  // Levels of arrays and objects; a scalar at the top is depth 0, `[]` is depth 1.
  std::size_t max_depth = 128;
  std::size_t max_object_members = 100'000;
};

// Parses `text` when it keeps within `limits`; otherwise a JSON error saying which limit it passed. A
// syntax error answers the reader's own text (what it found and where). A NUL byte is refused as a syntax
// error, since the reader would otherwise take it as the end of the text.
[[nodiscard]] Result<Json> parse_bounded_json(std::string_view text, const BoundedJsonLimits& limits = {});

}  // namespace velkor
