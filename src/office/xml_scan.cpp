/*
 * Finds tags, attributes and text in raw XML by substring search, and formats Markdown table rows.
 * Text collection looks for an opening tag, then its closing tag, and decodes the characters
 * between them before moving past the element. Decoding leaves any reference it cannot read as
 * written, so malformed input yields text or an empty optional, not an error. Returned attribute
 * views point into the caller's text and last no longer than it does.
 */
#include "office/xml_scan.hpp"

#include <utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>

namespace velkor::office {
namespace {

// A character XML allows in a document (its Char production).
bool xml_char(char32_t c) {
  // Surrogates (0xD800 to 0xDFFF) and zero fall outside these ranges, so a reference to one is
  // never encoded into the output.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The character a reference names (the text between '&' and ';'), or none.
std::optional<char32_t> referenced(std::string_view name) {
  if (name == "amp") return U'&';
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  // The size check also guarantees that digits[0] below exists.
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits[0] == 'x') {
    digits.remove_prefix(1);
    base = 16;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The whole of `digits` must be consumed: "#12a" stops at 'a' and is refused, as are "#x" with
  // nothing after it and a value too large for 32 bits.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (!xml_char(value)) return std::nullopt;
  return static_cast<char32_t>(value);
}

}  // namespace

std::string decode_xml_text(std::string_view text) {
  // The longest reference worth reading: "&#x" and six hexadecimal digits, or a decimal one with leading zeros.
  constexpr std::size_t kLongestName = 12;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(pos, amp - pos));
    // The window bounds the search for ';', so text full of bare '&' does not scan to its end each
    // time.
    const std::size_t semi = text.substr(amp + 1, kLongestName + 1).find(';');
    const auto c = semi == std::string_view::npos ? std::nullopt : referenced(text.substr(amp + 1, semi));
    if (c) {
      utf8::unchecked::append(static_cast<std::uint32_t>(*c), std::back_inserter(out));
      // `semi` counts from the character after '&', so 2 covers both the '&' and the ';'. For
      // "&amp;" at 0, semi is 3 and pos becomes 5.
      pos = amp + semi + 2;
    } else {
      out += '&';
      // Only the '&' is consumed, so what follows is read again and may itself hold a reference,
      // as in "&&lt;".
      pos = amp + 1;
    }
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

std::optional<std::size_t> find_tag_open(std::string_view xml, std::string_view prefix, std::size_t from) {
  while (from <= xml.size()) {
    const std::size_t at = xml.find(prefix, from);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t next = at + prefix.size();
    if (next < xml.size()) {
      const char c = xml[next];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>') return at;
    }
    // The prefix matched a longer name, such as "<w:tbl" for "<w:t", so the search resumes one
    // character on.
    from = at + 1;
  }
  return std::nullopt;
}

std::optional<std::string_view> attr_value(std::string_view tag, std::string_view name) {
  std::string key(name);
  key += '=';
  const std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t quote_at = at + key.size();
  if (quote_at >= tag.size()) return std::nullopt;
  const char quote = tag[quote_at];
  if (quote != '"' && quote != '\'') return std::nullopt;
  const std::size_t end = tag.find(quote, quote_at + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return tag.substr(quote_at + 1, end - quote_at - 1);
}

std::string collect_w_t(std::string_view xml) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto open = find_tag_open(xml, "<w:t", pos);
    if (!open) break;
    const std::size_t gt = xml.find('>', *open);
    if (gt == std::string_view::npos) break;
    const std::size_t close = xml.find("</w:t>", gt + 1);
    if (close == std::string_view::npos) break;
    out += decode_xml_text(xml.substr(gt + 1, close - gt - 1));
    // 6 is the length of "</w:t>".
    pos = close + 6;
  }
  return out;
}

// Cells beyond `columns` are dropped. Cell text goes in unescaped, so a '|' or line break in it
// must be dealt with by the caller.
std::string md_table_row(const std::vector<std::string>& cells, std::size_t columns) {
  std::string out = "|";
  for (std::size_t i = 0; i < columns; ++i) {
    out += ' ';
    if (i < cells.size()) out += cells[i];
    out += " |";
  }
  return out;
}

}  // namespace velkor::office
