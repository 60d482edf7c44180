#pragma once
// JSON conventions: ordered_json wherever key order is visible (files, events, tool results).

#include <nlohmann/json.hpp>

#include <string_view>

#include "utils/error.hpp"

namespace velkor {

using Json = nlohmann::ordered_json;

// Parses text; a reader error becomes VelkorError of kind JSON carrying the reader's own text.
[[nodiscard]] inline Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(VelkorError::json(e.what()));
  }
}

// Compact text; invalid UTF-8 in strings is replaced instead of throwing.
inline std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
inline std::string dump_pretty(const Json& j) { return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace velkor
