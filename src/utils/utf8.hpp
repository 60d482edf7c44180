#pragma once
// Character-level text helpers. A character is a Unicode scalar value; every count and cut of user text
// goes through here so that a cut never splits a multi-byte sequence.
//
// Invalid input never fails: each maximal ill-formed subsequence (the unit U+FFFD replaces, as in the
// WHATWG decoder) counts as one character, so counting and cutting agree with sanitize_utf8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor {

struct DecodedChar {
  char32_t value;        // U+FFFD for an ill-formed sequence
  std::uint32_t length;  // bytes, at least 1
};

// The character starting at byte `i` (< text.size()). An ill-formed sequence decodes as U+FFFD covering
// its maximal subpart, the unit every count and cut here steps over.
DecodedChar decode_char_at(std::string_view text, std::size_t i);

bool is_valid_utf8(std::string_view text);

// The characters of `text`, each as its scalar value (U+FFFD for an ill-formed sequence).
std::u32string code_points(std::string_view text);

// Number of characters.
std::size_t char_count(std::string_view text);

// The first `n` characters (all of `text` when it has fewer).
std::string_view take_chars(std::string_view text, std::size_t n);

// The last `n` characters (all of `text` when it has fewer).
std::string_view last_chars(std::string_view text, std::size_t n);

// The largest character boundary at or below `byte_index`; text.size() when the index is past the end.
std::size_t floor_char_boundary(std::string_view text, std::size_t byte_index);

// `text` with every ill-formed subsequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// Latin-1 bytes as UTF-8: each byte the character of its own code point.
std::string latin1_to_utf8(std::string_view bytes);

// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The text without the White_Space characters at its start, at its end, or at both ends. Ill-formed bytes
// are no white space: trimming stops at them.
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);

}  // namespace velkor
