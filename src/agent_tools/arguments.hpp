#pragma once
// Lenient reading of a tool call's arguments: a value counts only when its JSON type is the expected one;
// anything else reads as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.hpp"

namespace velkor::agent_tools {

std::optional<std::string> text_arg(const Json& arguments, const char* key);
// Empty when absent or not a string.
std::string text_or_empty(const Json& arguments, const char* key);
std::optional<bool> bool_arg(const Json& arguments, const char* key);
// A JSON integer that is not negative; fractions, negatives and other types read as absent.
std::optional<std::uint64_t> unsigned_arg(const Json& arguments, const char* key);
// A JSON integer that fits 64 signed bits.
std::optional<std::int64_t> integer_arg(const Json& arguments, const char* key);
// The string elements of an array argument, in order; empty when absent or not an array.
std::vector<std::string> text_list_arg(const Json& arguments, const char* key);

}  // namespace velkor::agent_tools
