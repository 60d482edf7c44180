#pragma once
// Cutting tool output before it goes back to the model. Lengths, limits and cuts count characters (Unicode
// scalar values), so a cut never splits a character.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::text {

// The caller's limit in the agent loops.
inline constexpr std::size_t kDefaultToolOutputLimit = 8000;

// How a tool's output is cut: the rule its declaration names (the caller maps the tool's declared cut).
struct OutputRule {
  enum class Cut : std::uint8_t {
    Limit,          // to `limit` of its own when it has one, else to the caller's, keeping the head
    Whole,          // never
    WholeWhenJson,  // never while the output is one JSON value, else as Limit
    HeadAndTail,    // to `limit` of its own (the caller's is not used), keeping head and tail
  };
  Cut cut = Cut::Limit;
  std::size_t limit = 0;
};

// Cuts `output` by `rule`; `limit` is the caller's limit.
std::string truncate_tool_output(std::string_view output, std::size_t limit, OutputRule rule);

// The first `limit` characters and a note with the total, or the text itself when it fits.
std::string truncate_output(std::string_view text, std::size_t limit);

}  // namespace velkor::text
