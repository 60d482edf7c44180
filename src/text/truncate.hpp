#pragma once
// Cutting tool output before it goes back to the model. Lengths, limits and cuts count characters (Unicode
// scalar values), so a cut never splits a character.

#include <cstddef>
#include <string>
#include <string_view>

namespace velkor::text {

// The caller's limit in the agent loops.
inline constexpr std::size_t kDefaultToolOutputLimit = 8000;

// Cuts `output` by the rule of `tool_name`: "task_dispatch" never; the desktop semantic tools never while
// the output is one JSON value; "Read" and "Grep" to 60000 and "web_*" to 32000 characters keeping head
// and tail; anything else to `limit` keeping the head.
std::string truncate_tool_output(std::string_view output, std::size_t limit, std::string_view tool_name);

// The first `limit` characters and a note with the total, or the text itself when it fits.
std::string truncate_output(std::string_view text, std::size_t limit);

}  // namespace velkor::text
