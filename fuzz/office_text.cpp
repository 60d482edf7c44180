// The tag scanners of the document readers over one part: Word document XML, slide DrawingML,
// OpenDocument content, slide names and relationship targets.

#include "fuzz_check.hpp"
#include "office/readers.hpp"
#include "office/xml_scan.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::office::detail;
  std::string_view input = velkor::fuzz::as_text(data, size);
  switch (velkor::fuzz::take_choice(input) % 4) {
    case 0: {
      // Tables pad their rows to the widest: beyond the document's own bytes, only as far as the layout bound.
      constexpr std::uint64_t kLayout = 1 << 20;
      const auto markdown = docx_markdown(input, kLayout);
      if (markdown) FUZZ_CHECK(markdown->size() <= kLayout + 4 * input.size() + 16, "markdown out of proportion to the document");
      break;
    }
    case 1: {
      const std::string text = extract_a_t_text(input);
      FUZZ_CHECK(velkor::trim_white_space(text).size() == text.size(), "slide text not trimmed");
      break;
    }
    case 2: {
      const std::string text = extract_odf_text(input);
      FUZZ_CHECK(text.size() <= input.size(), "paragraph text longer than the document");
      const std::string decoded = velkor::office::decode_xml_text(input);
      FUZZ_CHECK(decoded.size() <= input.size(), "references read into more than was written");
      FUZZ_CHECK(!velkor::is_valid_utf8(input) || velkor::is_valid_utf8(decoded), "references read into bytes that are not UTF-8");
      break;
    }
    default: {
      (void)slide_number(input);
      const std::string part = normalize_zip_path(input);
      FUZZ_CHECK(!part.starts_with('/'), "part path starts at the root");
      FUZZ_CHECK(part.find("//") == std::string::npos, "part path has an empty segment");
      FUZZ_CHECK(part != ".." && !part.starts_with("../") && part.find("/../") == std::string::npos &&
                     !part.ends_with("/.."),
                 "part path climbs out of the package");
      break;
    }
  }
  return 0;
}
