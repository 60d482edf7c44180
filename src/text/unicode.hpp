#pragma once
// Character-level helpers the text functions share: decoding one character, the White_Space property,
// trimming, Unicode lowercasing and the alphanumeric test.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/utf8.hpp"

namespace velkor::text {

using velkor::DecodedChar;

// The character starting at byte `i` (< text.size()), as utils/utf8 decodes it.
inline DecodedChar decode_at(std::string_view text, std::size_t i) { return decode_char_at(text, i); }

// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

bool starts_with_white_space(std::string_view text);
bool ends_with_white_space(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// Full Unicode lowercase mapping (root locale, so final sigma and U+0130 follow the standard).
std::string to_lower(std::string_view text);

// Alphabetic property, or a number of category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

}  // namespace velkor::text
