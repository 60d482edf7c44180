// .odt and .odp: the text:p paragraphs of content.xml, one line each, markup inside them dropped and
// character references read.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "office/readers.hpp"
#include "office/xml_scan.hpp"
#include "core/texts.hpp"
#include "office/zip_archive.hpp"
#include "utils/utf8.hpp"

namespace velkor::office::detail {
namespace {

// Keeps what lies outside angle brackets, so text inside nested spans survives while their tags
// and attributes vanish.
std::string strip_markup(std::string_view inner) {
  std::string out;
  bool in_tag = false;
  for (char c : inner) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Walks the XML by string search, without building a tree. Blank paragraphs add no line, and input
// without a complete paragraph gives an empty string.
std::string extract_odf_text(std::string_view xml) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = xml.find("<text:p", pos);
    if (open == std::string_view::npos) break;
    const std::size_t gt = xml.find('>', open);
    if (gt == std::string_view::npos) {
      // Steps past the 7 characters of "<text:p", so the next search moves on and the loop ends.
      pos = open + 7;
      continue;
    }
    const std::size_t close = xml.find("</text:p>", gt + 1);
    if (close == std::string_view::npos) {
      pos = gt + 1;
      continue;
    }
    // Markup goes before references are decoded: "a &lt;b&gt; c" becomes "a <b> c", whereas
    // decoding first would make "<b>" look like a tag and lose it.
    const std::string text = decode_xml_text(strip_markup(xml.substr(gt + 1, close - gt - 1)));
    if (const std::string_view trimmed = trim_white_space(text); !trimmed.empty()) {
      out.append(trimmed);
      out += '\n';
    }
    pos = close + 9;
  }
  return std::string(trim_white_space(out));
}

Read read_odf_text(const Source& source, std::string_view label, const ReadLimits& limits) {
  auto archive = ZipArchive::open(std::filesystem::path(source.file), limits);
  if (!archive) return std::unexpected(archive.error());
  auto xml = archive->read_text("content.xml");
  // An archive that fails to open passes its message on as it is; a failed content.xml is reported
  // with the format label.
  if (!xml) return std::unexpected(render(TextCode::OfficeOdfNoContent, {label, xml.error()}));
  const std::string text = extract_odf_text(*xml);
  return Rendered{fmt::format("{} ({} parsed, {} chars)\n{}", source.shown, label, text.size(), text), {}};
}

}  // namespace velkor::office::detail
