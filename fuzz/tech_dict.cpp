// The user's term list (tech-dict.txt) and a recognized text corrected with it: any bytes, split at the
// first NUL into the file and the text. Only Latin-script tokens may change.

#include <string>

#include "fuzz_check.hpp"
#include "speech/dict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = velkor::fuzz::as_text(data, size);
  const std::size_t cut = input.find('\0');
  const std::string_view file = input.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const auto dictionary = velkor::speech::build_dictionary(file);
  FUZZ_CHECK(dictionary.size() >= velkor::speech::builtin_terms().size(), "built-in terms lost");
  const std::string corrected = velkor::speech::correct_with(text, dictionary);
  // Everything between tokens passes through: the same non-token bytes in the same order.
  const auto skeleton = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      const bool token = c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!token) out += c;
    }
    return out;
  };
  bool terms_are_tokens = true;
  for (const std::string& term : dictionary) terms_are_tokens = terms_are_tokens && skeleton(term).empty();
  if (terms_are_tokens) FUZZ_CHECK(skeleton(corrected) == skeleton(text), "text outside the tokens changed");
  return 0;
}
