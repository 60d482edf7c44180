#pragma once

// The marks of a JSON text that lie outside its strings, for the checks made before a text is parsed (its
// depth, its number of values): one scan of the bytes, escapes inside strings skipped.

#include <cstddef>
#include <string_view>

namespace velkor {

// Calls `mark(c)` for each of `{ } [ ] ,` outside strings, in order, while it returns true; whether the scan
// reached the text's end.
template <typename Mark>
bool each_json_mark(std::string_view text, Mark&& mark) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if ((c == '{' || c == '}' || c == '[' || c == ']' || c == ',') && !mark(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace velkor
