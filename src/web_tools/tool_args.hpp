#pragma once
// Reading the web tools' arguments leniently: a member of another JSON type than expected counts as absent.

#include <cstdint>
#include <optional>
#include <string>

#include "utils/json.hpp"

namespace velkor::web {

// A JSON integer of zero or more, however the reader stored it.
inline std::optional<std::uint64_t> non_negative_integer(const Json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
  return std::nullopt;
}

// The member `key` of an object when it is a string.
inline std::optional<std::string> string_argument(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The member `key` of an object when it is a non-negative integer.
inline std::optional<std::uint64_t> count_argument(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  return it == arguments.end() ? std::nullopt : non_negative_integer(*it);
}

}  // namespace velkor::web
