#pragma once
// The tolerant line matching of Edit: five ever looser comparisons of a window of file lines with the
// lines the model sent.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::file_tools {

// 1 exact, 2 trailing white space, 3 common indentation, 4 leading white space per line, 5 both ends.
enum class MatchLevel { Exact = 1, TrailingSpace = 2, Indentation = 3, LeadingSpace = 4, BothEnds = 5 };

// "exact", "行尾空白", "缩进", "逐行去缩进", "首尾空白".
std::string_view level_name(MatchLevel level);

// The text without the indentation common to all its non-blank lines.
std::string remove_indentation(std::string_view text);

// The level-3 test of the window of old_string's line count starting at `start`.
bool shape_matches(const std::vector<std::string>& lines, std::size_t start, std::string_view old_string);

// The first level at which lines[start, start + needle.size()) matches `needle`; nothing when none does.
std::optional<MatchLevel> window_level(const std::vector<std::string>& lines, std::size_t start,
                                       const std::vector<std::string>& needle, std::string_view old_string);

}  // namespace velkor::file_tools
