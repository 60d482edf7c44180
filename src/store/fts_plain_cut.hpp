#pragma once
// The full-text table's tokenizer (FTS5's unicode61 with its default options) done inline for the text the
// store mostly holds, for building the word index without a call through FTS5 for each token.
//
// unicode61 keeps ASCII letters and digits as token characters (capitals folded to small letters) and takes
// every other ASCII byte as a separator; the CJK ideographs U+4E00..U+9FA5 are letters (category Lo) with
// neither case nor diacritics, so they are kept as they are. Any other character needs the tokenizer's
// tables: such text is left to the tokenizer itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::store {

// Whether every character of `text` is ASCII or a well-formed ideograph in U+4E00..U+9FA5.
inline bool plain_cut_applies(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    // Three bytes 1110xxxx 10xxxxxx 10xxxxxx: U+4E00 is E4 B8 80, U+9FA5 is E9 BE A5.
    if (end - p < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
    const std::uint32_t code = (std::uint32_t{p[0] & 0x0Fu} << 12) | (std::uint32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    if ((p[0] & 0xF0) != 0xE0 || code < 0x4E00 || code > 0x9FA5) return false;
    p += 3;
  }
  return true;
}

// Cuts `text` as unicode61 cuts stored text, calling `on_token(token)` for each token in order, when
// plain_cut_applies(text); false, having called nothing, otherwise. `scratch` holds a folded token while
// `on_token` runs.
template <typename OnToken>
bool plain_cut(std::string_view text, std::string& scratch, OnToken&& on_token) {
  if (!plain_cut_applies(text)) return false;
  const auto is_token_byte = [](unsigned char c) {
    return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && !is_token_byte(static_cast<unsigned char>(text[i]))) ++i;
    if (i == n) break;
    const std::size_t begin = i;
    bool capitals = false;
    while (i < n && is_token_byte(static_cast<unsigned char>(text[i]))) {
      capitals = capitals || (text[i] >= 'A' && text[i] <= 'Z');
      ++i;
    }
    const std::string_view token = text.substr(begin, i - begin);
    if (!capitals) {
      on_token(token);
      continue;
    }
    scratch.assign(token);
    for (char& c : scratch) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    on_token(std::string_view(scratch));
  }
  return true;
}

}  // namespace velkor::store
