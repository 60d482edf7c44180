/*
 * Tests single characters and lowercases UTF-8 text with ICU's property tables. The white-space
 * tests decode just the first or last character, while to_lower takes a whole text and repairs it
 * before ICU sees it. Nothing here keeps state between calls.
 */
#include "text/unicode.hpp"

#include <climits>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include "utils/utf8.hpp"

namespace velkor::text {

namespace {
// Start of the last character of a non-empty text.
std::size_t last_char_start(std::string_view text) {
  // Callers rule out empty text, where size() - 1 would wrap. For "aé", 3 bytes, byte 2 lies
  // inside é and moves back to 1.
  return floor_char_boundary(text, text.size() - 1);
}
}  // namespace

bool starts_with_white_space(std::string_view text) {
  return !text.empty() && is_white_space(decode_at(text, 0).value);
}

bool ends_with_white_space(std::string_view text) {
  return !text.empty() && is_white_space(decode_at(text, last_char_start(text)).value);
}

std::string to_lower(std::string_view text) {
  // Both early returns below hand back this repaired copy, not the caller's bytes.
  const std::string clean = is_valid_utf8(text) ? std::string(text) : sanitize_utf8(text);
  if (clean.size() > static_cast<std::size_t>(INT32_MAX)) return clean;  // beyond ICU's string length
  std::string out;
  out.reserve(clean.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The sink lets the result outgrow the source: U+0130 takes 2 bytes, its lowercase 3.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())), sink,
                            nullptr, status);
  // The mapping only fails on allocation failure or a text above 2 GiB; the text then stays as it is.
  if (U_FAILURE(status)) return clean;
  return out;
}

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_hidden_in_names(char32_t c) {
  // Several of these have categories the switch below does not catch; U+3164, for one, is a letter
  // (Lo).
  if (c == 0x34f || c == 0x115f || c == 0x1160 || c == 0x17b4 || c == 0x17b5 || c == 0x3164 || c == 0xffa0 ||
      (c >= 0xfff0 && c <= 0xfff8) || (c >= 0x1d173 && c <= 0x1d17a) || (c >= 0xe0000 && c <= 0xe0fff))
    return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    default: return false;
  }
}

}  // namespace velkor::text
