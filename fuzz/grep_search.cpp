// The Grep tool's search with a pattern the model writes over a file of any content: RE2 compiles it or
// says why not, the matches keep to the limits, every match names one of the file's lines, and the same
// pattern inside a group (which the search cannot read a required literal from) finds the same lines.
//
// Input: a byte of options (case, per-file limit), the pattern up to the first line feed, then the file.

#include <algorithm>
#include <fstream>
#include <string>

#include "file_tools/search.hpp"
#include "fuzz_check.hpp"
#include "temp_folder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view input = fuzz::as_text(data, size);
  const unsigned char choice = fuzz::take_choice(input);
  const std::size_t cut = input.find('\n');
  const std::string pattern(input.substr(0, cut));
  const std::string_view content = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const auto root = fuzz::temp_folder() / "grep";
  std::filesystem::create_directories(root);
  {
    std::ofstream out(root / "file.txt", std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  file_tools::GrepOptions options;
  options.ignore_case = choice & 1;
  options.per_file = 1 + (choice >> 1) % 12;
  options.head_limit = 1 + (choice >> 4);
  const auto matches = file_tools::grep_tree(root, pattern, options);
  if (!matches) {
    FUZZ_CHECK(!matches.error().empty(), "a refused pattern without a reason");
    return 0;
  }
  FUZZ_CHECK(matches->matches.size() <= std::min(options.per_file, options.head_limit), "more matches than the limits");
  const auto lines = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) + 1;
  FUZZ_CHECK(matches->matching_lines >= matches->matches.size() && matches->matching_lines <= lines,
             "a total below the shown lines or above the file's lines");
  FUZZ_CHECK(matches->matching_files == (matches->matching_lines > 0 ? 1u : 0u), "a count of files other than the one");
  for (const auto& match : matches->matches)
    FUZZ_CHECK(match.line >= 1 && match.line <= lines, "a match outside the file's lines");
  // "\Q" quotes to the end of the pattern, the group's closing parenthesis too.
  if (pattern.find("\\Q") == std::string::npos) {
    const auto grouped = file_tools::grep_tree(root, "(?:" + pattern + ")", options);
    if (grouped) {
      FUZZ_CHECK(grouped->matching_lines == matches->matching_lines && grouped->matches.size() == matches->matches.size(),
                 "a required literal changed what matched");
      for (std::size_t i = 0; i < matches->matches.size(); ++i) {
        FUZZ_CHECK(grouped->matches[i].line == matches->matches[i].line && grouped->matches[i].text == matches->matches[i].text,
                   "a required literal changed which lines matched");
      }
    }
  }
  return 0;
}
