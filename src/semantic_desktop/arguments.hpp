#pragma once
// How the semantic tools read their arguments. A key that is missing, or holds another JSON type than the
// reader expects, counts as absent; arguments no tool reads are ignored.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.hpp"

namespace velkor::semantic_desktop {

// The member, or nullptr when `arguments` is no object or lacks it.
const Json* member(const Json& arguments, std::string_view key);

// A required text: the string trimmed of Unicode white space when anything is left, else the key's name
// followed by " 不能为空".
[[nodiscard]] std::expected<std::string, std::string> required_string(const Json& arguments, std::string_view key);
// An optional text, taken unchanged when it is a string.
std::optional<std::string> optional_string(const Json& arguments, std::string_view key);
// A cursor: a JSON integer of zero or more; negative numbers, fractions and numeric strings are absent.
std::optional<std::uint64_t> optional_cursor(const Json& arguments, std::string_view key);

}  // namespace velkor::semantic_desktop
