// The Glob tool's pattern compiler and matcher: any pattern either compiles or gives a positioned error
// inside the pattern, matching any text ends, and a pattern without wildcards matches exactly itself.

#include <string>

#include "file_tools/glob_pattern.hpp"
#include "fuzz_check.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velkor::file_tools::GlobPattern;
  std::string_view input = velkor::fuzz::as_text(data, size);
  const auto cut = input.find('\n');
  const std::string_view pattern = input.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  auto compiled = GlobPattern::compile(pattern);
  if (!compiled) {
    FUZZ_CHECK(compiled.error().position <= velkor::char_count(pattern), "error position past the pattern");
    FUZZ_CHECK(!compiled.error().message.empty(), "an error without a message");
    return 0;
  }
  (void)compiled->matches(text);
  if (pattern.find_first_of("*?[") == std::string_view::npos) {
    FUZZ_CHECK(compiled->matches(velkor::sanitize_utf8(pattern)) || !velkor::is_valid_utf8(pattern),
               "a plain pattern does not match itself");
    FUZZ_CHECK(compiled->matches(text) == (velkor::sanitize_utf8(text) == velkor::sanitize_utf8(pattern)),
               "a plain pattern matches another text");
  }
  return 0;
}
