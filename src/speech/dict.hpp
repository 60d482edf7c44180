#pragma once
// Technical-term correction: the Latin-script tokens of a recognized text snapped to the terms of the
// correction dictionary (the built-in terms, then the lines of tech-dict.txt in the model directory),
// matched ignoring case or, for longer tokens that are not common English words, within a small edit
// distance. Everything else passes through unchanged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::speech {

inline constexpr const char* kTechDictFile = "tech-dict.txt";

// The built-in terms, in order (order decides ties).
const std::vector<std::string>& builtin_terms();

// The built-in terms followed by the usable lines of `text` (tech-dict.txt): trimmed, not empty, not a
// "#" comment, not a case-only repeat of an earlier term.
std::vector<std::string> build_dictionary(std::optional<std::string_view> text);

// The process's dictionary: built on first use from the model directory's tech-dict.txt when the models
// resolve, then kept.
const std::vector<std::string>& dict_words();

// `text` corrected against `dictionary`.
std::string correct_with(std::string_view text, const std::vector<std::string>& dictionary);
// `text` corrected against dict_words().
std::string correct(std::string_view text);

}  // namespace velkor::speech
