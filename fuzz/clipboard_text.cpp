// The bytes another program's clipboard gives as a bare text/plain: whatever they are, the text is valid
// UTF-8; bytes that are UTF-8 come back as they are, and any others as one Latin-1 character each.

#include <string>

#include "fuzz_check.hpp"
#include "src/window/clipboard_text.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view bytes = fuzz::as_text(data, size);
  const std::string text = shell::window::text_of_plain_bytes(bytes);
  FUZZ_CHECK(is_valid_utf8(text), "text that is not UTF-8");
  if (is_valid_utf8(bytes)) {
    FUZZ_CHECK(text == bytes, "UTF-8 bytes changed");
    return 0;
  }
  FUZZ_CHECK(char_count(text) == bytes.size(), "not one character per byte");
  const std::u32string points = code_points(text);
  for (std::size_t i = 0; i < points.size(); ++i) {
    FUZZ_CHECK(points[i] == static_cast<unsigned char>(bytes[i]), "a character that is not its byte");
  }
  return 0;
}
