/*
 * The bytes are checked as a whole: one invalid sequence makes them all Latin-1.
 */
#include "src/window/clipboard_text.hpp"

#include "utils/utf8.hpp"

namespace velkor::shell::window {

std::string text_of_plain_bytes(std::string_view bytes) {
  return is_valid_utf8(bytes) ? std::string(bytes) : latin1_to_utf8(bytes);
}

}  // namespace velkor::shell::window
