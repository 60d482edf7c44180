#pragma once
// The shell-style patterns of the Glob tool: "?" one character, "*" any run (the path separator
// included), "**" as a whole path component any number of components, "[...]" and "[!...]" classes.
// Matching is case-sensitive and takes linear space and at most pattern × text steps.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::file_tools {

struct GlobError {
  std::size_t position = 0;  // in characters
  std::string message;
  // "Pattern syntax error near position {position}: {message}"
  std::string text() const;
};

class GlobPattern {
 public:
  [[nodiscard]] static std::expected<GlobPattern, GlobError> compile(std::string_view pattern);
  bool matches(std::string_view text) const;

 private:
  enum class Kind { Char, Any, Sequence, Recursive, Within, Except };
  struct Range {
    char32_t from;
    char32_t to;
  };
  struct Token {
    Kind kind;
    char32_t ch = 0;
    std::vector<Range> ranges;
  };
  bool class_has(const Token& token, char32_t c) const;

  std::vector<Token> tokens_;
};

}  // namespace velkor::file_tools
