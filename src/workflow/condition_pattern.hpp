#pragma once
// The patterns of "regex" conditions: Perl-style syntax without back-references and look-around, with
// the classes \w \d \s and the word boundaries \b \B taken over all of Unicode (a Chinese name is a word,
// a full-width digit a digit, U+3000 a space). Matching has a hard bound, so a hostile pattern cannot
// hold a run.

#include <string_view>

namespace velkor::workflow {

// Whether `pattern` is a pattern a condition can use.
bool condition_pattern_compiles(std::string_view pattern);

// Whether `pattern` is found anywhere in `text`. A pattern that does not compile, and a search that
// runs past its bound, give false.
bool condition_pattern_matches(std::string_view pattern, std::string_view text);

}  // namespace velkor::workflow
