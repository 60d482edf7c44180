// The page text helpers over a fetched page: the charset label comes from inside the given text and holds
// no separator, and the element figures of any parsed page stay consistent with each other.

#include "fuzz_check.hpp"
#include "web_tools/page_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view text = fuzz::as_text(data, size);
  if (const auto label = web::charset_from_content_type(text)) {
    FUZZ_CHECK(!label->empty(), "empty charset label");
    FUZZ_CHECK(text.find(*label) != std::string_view::npos, "charset label is not part of the value");
    FUZZ_CHECK(label->find_first_of("\"';> ") == std::string::npos, "charset label holds a separator");
  }
  const web::HtmlDocument doc = web::HtmlDocument::parse(text);
  const web::ElementStats page = web::compute_element_stats(doc.root());
  FUZZ_CHECK(page.elements >= 4, "a parsed page has html, head and body");
  FUZZ_CHECK(page.link_text_len <= page.text_len, "link text longer than all text");
  FUZZ_CHECK(page.paragraphs < page.elements, "more paragraphs than elements");
  FUZZ_CHECK(page.text_len <= size * 3 + 3, "more text than the input could hold");
  if (const auto* body = doc.first_element("body")) {
    const web::ElementStats part = web::compute_element_stats(*body);
    FUZZ_CHECK(part.text_len <= page.text_len && part.elements <= page.elements, "a part exceeds the page");
  }
  return 0;
}
