// The readable-content extractor over any page: it never fails, keeps to its character limit (plus its own
// note), and writes valid UTF-8 from valid UTF-8.

#include "fuzz_check.hpp"
#include "utils/utf8.hpp"
#include "web_tools/readable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view html = fuzz::as_text(data, size);
  const unsigned char choice = fuzz::take_choice(html);
  const std::uint64_t max_chars = choice < 128 ? choice : 30000;
  const std::string text = web::extract_readable(html, max_chars);
  if (is_valid_utf8(html)) FUZZ_CHECK(is_valid_utf8(text), "readable text is not UTF-8");
  const std::string note_free = text.substr(0, text.find("...\n\n[Truncated: "));
  FUZZ_CHECK(char_count(note_free) <= max_chars, "readable text longer than its limit");
  (void)web::looks_like_html(html);
  return 0;
}
