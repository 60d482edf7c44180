#pragma once
// JSON reading for records whose form forbids a member given twice. nlohmann keeps the last of two
// equal keys without a word, which would let a damaged or crafted file pass as valid.

#include <string_view>

#include "core/bounded_json.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor {

// Parses like parse_json (within the same limits), but any object anywhere in the text that names a
// member twice is refused with a JSON error naming that member. With `settled_member`, the object that
// is the top-level object's member of that name is the one exception: its names may repeat, the last
// value counting (a map keyed by name, where a later entry replaces an earlier one). `limits` are those
// of parse_bounded_json.
[[nodiscard]] Result<Json> parse_json_unique_keys(std::string_view text, std::string_view settled_member = {},
                                                  const JsonLimits& limits = {});

}  // namespace velkor
