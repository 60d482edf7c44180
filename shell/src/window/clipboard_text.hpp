#pragma once
// The text another program's clipboard gives as bare text/plain bytes, read without a display (the window
// shell's clipboard reading hands the bytes here).

#include <string>
#include <string_view>

namespace velkor::shell::window {

// The bytes of a bare text/plain as text: UTF-8 when they are (what programs put there today), else each byte
// a Latin-1 character, as GTK reads that target. Always valid UTF-8.
std::string text_of_plain_bytes(std::string_view bytes);

}  // namespace velkor::shell::window
