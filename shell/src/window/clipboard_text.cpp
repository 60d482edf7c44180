#include "src/window/clipboard_text.hpp"

#include "utils/utf8.hpp"

namespace velkor::shell::window {

std::string text_of_plain_bytes(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      text += c;
    } else {
      // Latin-1's code points are its bytes: U+0080..U+00FF, two bytes of UTF-8 each.
      text += static_cast<char>(0xC0 | (b >> 6));
      text += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return text;
}

}  // namespace velkor::shell::window
