// Ignore files: any text parses into rules with non-empty patterns, and every rule's pattern can be
// matched against any path (git's wildmatch, whose recursion the abort results bound).

#include <filesystem>
#include <string>

#include "file_tools/ignore_rules.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velkor::file_tools::IgnoreFile;
  std::string_view input = velkor::fuzz::as_text(data, size);
  // The last line is the path the rules are tried on.
  const auto cut = input.rfind('\n');
  const std::string_view rules_text = cut == std::string_view::npos ? input : input.substr(0, cut);
  const std::string path = cut == std::string_view::npos ? std::string("a/b.txt") : std::string(input.substr(cut + 1));
  const auto rules = IgnoreFile::parse(rules_text);
  for (const auto& rule : rules) {
    FUZZ_CHECK(!rule.pattern.empty(), "an empty pattern");
    (void)velkor::file_tools::wildmatch(rule.pattern, path);
    if (rule.pattern.find_first_of("*?[\\") == std::string::npos) {
      FUZZ_CHECK(velkor::file_tools::wildmatch(rule.pattern, rule.pattern), "a plain pattern does not match itself");
    }
  }
  const IgnoreFile file("/base", rules);
  for (const bool dir : {false, true}) (void)file.match(std::filesystem::path("/base") / path, dir);
  return 0;
}
