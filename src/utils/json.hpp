#pragma once
// JSON conventions: ordered_json wherever key order is visible (files, events, tool results).

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace velkor {

using Json = nlohmann::ordered_json;

// Text holding a NUL byte is not JSON, but nlohmann's reader takes a NUL as the end of the input, so a
// document followed by NUL and anything at all would read as valid.
[[nodiscard]] inline Status refuse_json_nul(std::string_view text) {
  if (const auto at = text.find('\0'); at != std::string_view::npos) {
    return fail(VelkorError::json("syntax error at byte " + std::to_string(at) + ": NUL byte in JSON text"));
  }
  return {};
}

// Compact text; invalid UTF-8 in strings is replaced instead of throwing.
inline std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
inline std::string dump_pretty(const Json& j) { return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace velkor
