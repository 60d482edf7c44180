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

using velkor::is_white_space;

bool starts_with_white_space(std::string_view text);
bool ends_with_white_space(std::string_view text);
inline std::string_view trim_start(std::string_view text) { return trim_start_white_space(text); }
inline std::string_view trim_end(std::string_view text) { return trim_end_white_space(text); }
inline std::string_view trim(std::string_view text) { return trim_white_space(text); }

// Full Unicode lowercase mapping (root locale, so final sigma and U+0130 follow the standard).
std::string to_lower(std::string_view text);

// Alphabetic property, or a number of category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// A character a name shows differently from what it is, or not at all: every control (Cc), format (Cf:
// the bidi controls, zero-width characters, the soft hyphen, tags), line and paragraph separator (Zl, Zp),
// and the invisible fillers and ignorables that are letters or marks (the Hangul fillers, U+034F, U+17B4,
// U+17B5, the musical formatting characters). "invoice\u202Efdp.exe" reads as "invoiceexe.pdf".
bool is_hidden_in_names(char32_t c);

}  // namespace velkor::text
