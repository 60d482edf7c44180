// The Edit tool's tolerant matching of the lines the model sent against a file's lines, window by window
// as the tool scans: whatever both hold, it answers, and an exact match is one.
//
// Input: the file's text and the model's old_string, split at the first 0x00 byte.

#include <string>
#include <vector>

#include "file_tools/edit_match.hpp"
#include "file_tools/tool_support.hpp"
#include "fuzz_check.hpp"

namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (const auto line : velkor::file_tools::split_lines(text)) out.emplace_back(line);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t cut = input.find('\0');
  if (cut == std::string_view::npos) {
    (void)file_tools::remove_indentation(input);
    return 0;
  }
  const std::string file_text = file_tools::normalize_newlines(input.substr(0, cut));
  const std::string_view old_string = input.substr(cut + 1);
  const auto lines = lines_of(file_text);
  const auto needle = lines_of(old_string);
  (void)file_tools::remove_indentation(old_string);
  if (needle.empty() || lines.size() < needle.size()) return 0;
  for (std::size_t start = 0; start + needle.size() <= lines.size(); ++start) {
    const auto level = file_tools::window_level(lines, start, needle, old_string);
    if (level == file_tools::MatchLevel::Exact) {
      for (std::size_t i = 0; i < needle.size(); ++i)
        FUZZ_CHECK(lines[start + i] == needle[i], "an exact match whose lines differ");
    }
    (void)file_tools::shape_matches(lines, start, old_string);
  }
  return 0;
}
