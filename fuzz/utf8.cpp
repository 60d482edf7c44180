// The UTF-8 helpers: cleaning gives valid text with the same character count, and every cut lands on a
// character boundary and agrees with the count.

#include <algorithm>

#include "fuzz_check.hpp"
#include "utils/utf8.hpp"

// Runs one input through the helpers, raw and malformed bytes included. The cleaned copy is
// compared with the input first; the character count of the raw text is then the measure for the
// prefix, suffix and boundary checks.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view text = fuzz::as_text(data, size);
  const std::string clean = sanitize_utf8(text);
  FUZZ_CHECK(is_valid_utf8(clean), "cleaned text is not valid UTF-8");
  if (is_valid_utf8(text)) FUZZ_CHECK(clean == text, "valid text was changed by cleaning");
  const std::size_t count = char_count(text);
  FUZZ_CHECK(char_count(clean) == count, "cleaning changed the character count");
  // For 5 characters this tries 0, 1, 2, 5 and 6; the last asks for more than there is and must
  // give all 5.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, count / 2, count, count + 1}) {
    const std::string_view head = take_chars(text, n);
    FUZZ_CHECK(text.substr(0, head.size()) == head, "take_chars is no prefix");
    FUZZ_CHECK(char_count(head) == std::min(n, count), "take_chars took the wrong number of characters");
    const std::string_view tail = last_chars(text, n);
    // Sizes are compared first because the unsigned subtraction would wrap on a longer tail and
    // substr would throw.
    FUZZ_CHECK(text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail, "last_chars is no suffix");
    FUZZ_CHECK(char_count(tail) == std::min(n, count), "last_chars took the wrong number of characters");
  }
  // On empty text size() - 1 would wrap, hence the 0; index 1 then lies past the end.
  for (const std::size_t i : {std::size_t{0}, std::size_t{1}, text.size() / 3, text.size() / 2,
                              text.size() > 0 ? text.size() - 1 : 0, text.size()}) {
    const std::size_t floor = floor_char_boundary(text, i);
    FUZZ_CHECK(floor <= i || (i >= text.size() && floor == text.size()), "boundary above the index");
    FUZZ_CHECK(char_count(text.substr(0, floor)) + char_count(text.substr(floor)) == count,
               "cutting at a boundary splits a character");
  }
  const std::string_view trimmed = trim_white_space(text);
  // An empty result is found at position 0, so text trimmed to nothing passes.
  FUZZ_CHECK(text.find(trimmed) != std::string_view::npos, "trimmed text is not part of the text");
  return 0;
}
