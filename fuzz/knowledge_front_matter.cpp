// A markdown document of the knowledge folder: any text gives a document, its body a part of the text.

#include "fuzz_check.hpp"
#include "knowledge/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velkor::fuzz::as_text(data, size);
  const auto fm = velkor::knowledge::parse_front_matter(text);
  FUZZ_CHECK(fm.body.size() <= text.size(), "the body is longer than the document");
  FUZZ_CHECK(text.find(fm.body) != std::string_view::npos, "the body is not a part of the document");
  const auto meta = velkor::knowledge::document_from_text("doc.md", text, 0, size);
  FUZZ_CHECK(meta.body_text.size() <= fm.body.size(), "trimming grew the body");
  return 0;
}
