#pragma once
// The tolerant line matching of Edit: five ever looser comparisons of a window of file lines with the
// lines the model sent.

#include <cstddef>
#include <cstdint>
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

// window_level at every start of the file at once, in time linear in the file and the needle: testing each
// window afresh cost the file's length times the needle's (a 16,000-line file and an 8,000-line needle took
// 34 s). Each level is a search for the needle's sequence of line keys in the file's (Knuth-Morris-Pratt);
// the indentation level adds the relation between consecutive non-blank lines' indentation, which does not
// depend on how much indentation the window has in common.
class WindowLevels {
 public:
  WindowLevels(const std::vector<std::string>& lines, const std::vector<std::string>& needle,
               std::string_view old_string);
  // The same answer as window_level(lines, start, needle, old_string).
  std::optional<MatchLevel> at(std::size_t start) const;

 private:
  std::size_t needle_size_;
  std::size_t line_count_;
  std::vector<std::uint8_t> level_;  // per start: 0 none, else the MatchLevel
};

}  // namespace velkor::file_tools
