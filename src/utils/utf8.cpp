#include "utils/utf8.hpp"

#include <utf8.h>

#include <cstdint>
#include <cstring>

namespace velkor {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

DecodedChar decode_char_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {c, 1};
  std::uint32_t need = 0;
  char32_t value = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {U'\uFFFD', 1};
  }
  // The maximal ill-formed subpart: the lead byte plus the continuation bytes that could still have begun
  // a well-formed sequence.
  std::uint32_t len = 1;
  for (std::uint32_t k = 0; k < need; ++k) {
    if (i + len >= s.size()) return {U'\uFFFD', len};
    const unsigned char b = byte(i + len);
    const bool ok = k == 0 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) return {U'\uFFFD', len};
    value = (value << 6) | (b & 0x3F);
    ++len;
  }
  return {value, len};
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar c = decode_char_at(text, i);
    out.push_back(c.value);
    i += c.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  // Most text is ASCII for long stretches: eight bytes at a time up to the first byte that is not, then
  // the full check from there (a character starts there, since all before are whole).
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return utf8::is_valid(text.begin() + static_cast<std::ptrdiff_t>(i), text.end());
}

std::size_t char_count(std::string_view text) {
  if (is_valid_utf8(text)) return static_cast<std::size_t>(utf8::unchecked::distance(text.begin(), text.end()));
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += decode_char_at(text, i).length) ++count;
  return count;
}

std::string_view take_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < n && i < text.size(); ++taken) i += decode_char_at(text, i).length;
  return text.substr(0, i);
}

std::string_view last_chars(std::string_view text, std::size_t n) {
  const std::size_t total = char_count(text);
  if (n >= total) return text;
  std::size_t i = 0;
  for (std::size_t skipped = 0; skipped < total - n; ++skipped) i += decode_char_at(text, i).length;
  return text.substr(i);
}

std::size_t floor_char_boundary(std::string_view text, std::size_t byte_index) {
  if (byte_index >= text.size()) return text.size();
  // A character is at most four bytes, so the boundary lies within three bytes below the index. A run of
  // stray continuation bytes longer than that consists of one-byte ill-formed characters.
  const std::size_t lowest = byte_index >= 3 ? byte_index - 3 : 0;
  for (std::size_t i = byte_index + 1; i-- > lowest;) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      return i + decode_char_at(text, i).length > byte_index ? i : byte_index;
    }
  }
  return byte_index;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string sanitize_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    // A well-formed U+FFFD is the same three bytes as the replacement.
    const DecodedChar ch = decode_char_at(text, i);
    if (ch.value == U'\uFFFD') {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.substr(i, ch.length));
    }
    i += ch.length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const DecodedChar ch = decode_char_at(text, i);
    if (!is_white_space(ch.value)) break;
    i += ch.length;
  }
  return text.substr(i);
}

std::string_view trim_end_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t start = floor_char_boundary(text, text.size() - 1);
    if (!is_white_space(decode_char_at(text, start).value)) break;
    text = text.substr(0, start);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) { return trim_end_white_space(trim_start_white_space(text)); }

}  // namespace velkor
