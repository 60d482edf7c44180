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

// Parses text into JSON of type J; a reader error becomes VelkorError of kind JSON carrying the reader's
// own text.
template <typename J>
[[nodiscard]] Result<J> parse_json_as(std::string_view text) {
  if (auto clean = refuse_json_nul(text); !clean) return fail(clean.error());
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(VelkorError::json(e.what()));
  }
}

[[nodiscard]] inline Result<Json> parse_json(std::string_view text) { return parse_json_as<Json>(text); }

// For documents that are only read: an unordered object finds a key in logarithmic time, where
// ordered_json scans its members, so reading an object of n members costs n² comparisons (a tokenizer's
// vocabulary of 21,000 tokens took over a second).
[[nodiscard]] inline Result<nlohmann::json> parse_json_unordered(std::string_view text) {
  return parse_json_as<nlohmann::json>(text);
}

// Compact text; invalid UTF-8 in strings is replaced instead of throwing.
inline std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
inline std::string dump_pretty(const Json& j) { return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace velkor
