#pragma once
// The text every match of a Grep pattern must contain, read off the pattern, so a file or a line without it
// is passed over before the regular expression runs.

#include <cstddef>
#include <string>
#include <string_view>

namespace velkor::file_tools {

struct RequiredLiteral {
  std::string text;    // empty: nothing could be proved required
  bool whole = false;  // the pattern matches exactly this text and nothing else
};

// The longest run of characters that stands outside every group, class, alternation and repetition of
// `pattern` (RE2's syntax, case-sensitive), read conservatively: a pattern with inline flags, an
// alternation at the top, `\Q`, or an escape that names a code point or a property gives nothing, as does
// anything the reading does not understand. The pattern is taken to compile; nothing here checks it.
RequiredLiteral required_literal(std::string_view pattern);

// Finds one non-empty literal in texts, as std::string_view::find does: two of its bytes, those rarest in
// text, are tried at 32 places at once, and the whole literal is compared only where both are found.
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string literal);
  std::size_t find(std::string_view text, std::size_t from) const;
  const std::string& literal() const { return literal_; }

 private:
  std::string literal_;
  std::size_t first_ = 0, second_ = 0;  // the two bytes tried, first_ < second_ unless one byte long
};

}  // namespace velkor::file_tools
