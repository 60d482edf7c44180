// What the X server hands the desktop layer, as raw bytes: a window property of any format and type, a
// RandR monitor list whose counts may not match its length, and a clipboard request from another program.
// Text comes out valid UTF-8, nothing is read past the bytes that arrived, and a clipboard answer that is
// not a refusal always names a property to write.

#include "desktop/x11_decode.hpp"
#include "fuzz_check.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::desktop::x11;
  std::string_view input = velkor::fuzz::as_text(data, size);
  const unsigned char choice = velkor::fuzz::take_choice(input);
  const auto format = static_cast<std::uint8_t>(choice & 0x38);  // 0, 8, 16, 24, 32 and others
  const auto encoding = static_cast<TextEncoding>(choice % 3);

  if (const auto text = property_text(format, encoding, input)) {
    FUZZ_CHECK(format == 8, "text read from a property that is not 8-bit");
    FUZZ_CHECK(velkor::is_valid_utf8(*text), "a property's text is not UTF-8");
    FUZZ_CHECK(text->find('\0') == std::string::npos, "a property's text keeps a NUL");
  }
  if (const auto texts = property_texts(format, encoding, input)) {
    FUZZ_CHECK(format == 8, "texts read from a property that is not 8-bit");
    FUZZ_CHECK(texts->size() <= input.size(), "more texts than the property has bytes");
    for (const auto& one : *texts) {
      FUZZ_CHECK(velkor::is_valid_utf8(one), "a listed text is not UTF-8");
      FUZZ_CHECK(one.find('\0') == std::string::npos, "a listed text keeps a NUL");
    }
  }
  if (const auto values = property_card32s(format, input)) {
    FUZZ_CHECK(format == 32 && values->size() == input.size() / 4, "CARD32 values not as many as the bytes hold");
  }
  if (const auto monitors = decode_randr_monitors(input)) {
    FUZZ_CHECK(monitors->size() <= input.size() / 24, "more monitors than the reply's bytes can hold");
  }
  if (const auto request = decode_selection_request(input)) {
    const ClipboardAtoms atoms{.clipboard = 69, .targets = 70, .timestamp = 71, .utf8 = 72, .string = 31, .text = 73};
    const std::size_t text_size = input.size() > 32 ? static_cast<unsigned char>(input[32]) : 0;
    const auto answer = answer_selection(*request, atoms, (choice & 1) != 0, text_size, 100);
    if (answer.kind == SelectionAnswer::Kind::Refuse) {
      FUZZ_CHECK(answer.property == 0, "a refusal names a property");
    } else {
      FUZZ_CHECK(answer.property != 0, "an answer with no property to write");
      FUZZ_CHECK(request->selection == atoms.clipboard, "an answer for another selection");
    }
  }
  return 0;
}
