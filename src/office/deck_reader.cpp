// .pptx: one markdown section per slide with its text, its speaker notes and a line per picture.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "office/readers.hpp"
#include "core/texts.hpp"
#include "office/xlsx_package.hpp"
#include "office/xml_scan.hpp"
#include "office/zip_archive.hpp"
#include "text/image_limits.hpp"
#include "utils/utf8.hpp"

namespace velkor::office::detail {

// "ppt/slides/slide12.xml" gives 12. A name whose middle is not wholly a number, or overflows 32
// bits, gives the largest value, so read_pptx sorts it after the others.
std::uint32_t slide_number(std::string_view name) {
  constexpr std::string_view kPrefix = "ppt/slides/slide";
  while (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  while (name.ends_with(".xml")) name.remove_suffix(4);
  // from_chars does not accept a leading plus, so it is removed first.
  if (name.starts_with('+')) name.remove_prefix(1);
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (name.empty() || ec != std::errc() || end != name.data() + name.size()) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return number;
}

std::string normalize_zip_path(std::string_view target) { return resolve_part("ppt/slides", target); }

namespace {

// Whether `text` starts with the tag `prefix` itself (not a longer name such as <a:tbl>).
bool starts_tag(std::string_view text, std::string_view prefix) {
  // Cutting the text one character past the prefix keeps the search from running through the rest
  // of the slide at each '<', yet leaves the character that tells <a:p> from <a:pPr>.
  return find_tag_open(text.substr(0, std::min(text.size(), prefix.size() + 1)), prefix) == std::size_t{0};
}

}  // namespace

// Walks the tags in order without building a tree. Each paragraph puts its newline in front, so
// two paragraphs "Hi" and "you" collect as "\nHi\nyou", and the final trim removes the first
// newline. Markup cut off in the middle ends the walk and keeps the text gathered so far.
std::string extract_a_t_text(std::string_view xml) {
  std::string out;
  std::size_t pos = 0;
  while (pos < xml.size()) {
    const std::size_t lt = xml.find('<', pos);
    if (lt == std::string_view::npos) break;
    const std::string_view rest = xml.substr(lt);
    if (starts_tag(rest, "<a:p")) {
      out += '\n';
      pos = lt + 4;
    } else if (rest.starts_with("<a:br")) {
      out += '\n';
      const std::size_t gt = xml.find('>', lt);
      if (gt == std::string_view::npos) break;
      pos = gt + 1;
    } else if (starts_tag(rest, "<a:t")) {
      const std::size_t gt = xml.find('>', lt);
      if (gt == std::string_view::npos) break;
      const std::size_t close = xml.find("</a:t>", gt + 1);
      if (close == std::string_view::npos) break;
      const std::string run = decode_xml_text(xml.substr(gt + 1, close - gt - 1));
      if (!trim_white_space(run).empty()) out.append(run);
      pos = close + 6;
    } else {
      // Steps past this '<' only, so tags nested inside an unhandled element are still visited.
      pos = lt + 1;
    }
  }
  return std::string(trim_white_space(out));
}

namespace {

struct SlideRels {
  std::optional<std::string> notes;
  std::vector<std::string> images;
};

SlideRels scan_rels(std::string_view xml) {
  SlideRels rels;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = xml.find("<Relationship", pos);
    if (open == std::string_view::npos) break;
    const std::size_t gt = xml.find('>', open);
    if (gt == std::string_view::npos) break;
    const std::string_view tag = xml.substr(open, gt - open);
    pos = gt + 1;
    const auto target = attr_value(tag, "Target");
    // The search text also matches the enclosing <Relationships> tag, which has no Target and is
    // passed over here.
    if (!target) continue;
    const std::string_view type = attr_value(tag, "Type").value_or("");
    if (type.find("notesSlide") != std::string_view::npos) {
      if (!rels.notes) rels.notes = std::string(*target);
    } else if (type.find("/image") != std::string_view::npos) {
      rels.images.emplace_back(*target);
    }
  }
  return rels;
}

}  // namespace

// Works in two passes: it collects and sorts the slide parts, then renders each one. A slide that
// cannot be read fails the whole document, while a missing relationship part, notes part or
// picture is merely left out.
Read read_pptx(const Source& source, const ReadLimits& limits) {
  const std::string_view path = source.shown;
  auto archive = ZipArchive::open(std::filesystem::path(source.file), limits);
  if (!archive) return std::unexpected(archive.error());

  std::vector<std::pair<std::uint32_t, std::string>> slides;
  for (const std::string& name : archive->names()) {
    if (name.size() >= 16 && name.starts_with("ppt/slides/slide") && name.ends_with(".xml")) {
      slides.emplace_back(slide_number(name), name);
    }
  }
  if (slides.empty()) return std::unexpected(render(TextCode::OfficeDeckNoSlides, {path}));
  // Numbers are compared before names, so slide2 comes before slide10, which plain name order
  // would reverse.
  std::stable_sort(slides.begin(), slides.end());

  std::string out = fmt::format("{} (pptx parsed, {} slides)\n\n", path, slides.size());
  std::vector<std::pair<std::uint32_t, std::size_t>> starts;  // slide number, byte offset of its heading
  for (const auto& [number, name] : slides) {
    auto xml = archive->read_text(name);
    if (!xml) return std::unexpected(render(TextCode::OfficePartUnread, {name, xml.error()}));
    const std::string text = extract_a_t_text(*xml);

    SlideRels rels;
    if (auto rel_xml = archive->read_text(fmt::format("ppt/slides/_rels/slide{}.xml.rels", number))) rels = scan_rels(*rel_xml);
    std::string notes;
    if (rels.notes) {
      if (auto notes_xml = archive->read_text(normalize_zip_path(*rels.notes))) notes = extract_a_t_text(*notes_xml);
    }
    std::vector<std::string> pictures;
    for (const std::string& target : rels.images) {
      const std::string part = normalize_zip_path(target);
      if (!archive->contains(part)) continue;
      auto bytes = archive->read_bytes(part);
      if (!bytes) continue;
      const std::size_t slash = part.rfind('/');
      const std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
      // A picture whose header is not accepted still gets a line, with its byte count but no
      // dimensions.
      if (auto header = text::check_image_header(*bytes)) {
        pictures.push_back(render(TextCode::OfficeDeckPictureSized,
                                        {file, fmt::format("{}", header->width), fmt::format("{}", header->height),
                                         std::to_string(bytes->size())}));
      } else {
        pictures.push_back(render(TextCode::OfficeDeckPicture, {file, std::to_string(bytes->size())}));
      }
    }
    // An empty slide gets no heading or section, but it is still counted in the first line, and
    // later slides keep their own numbers.
    if (text.empty() && notes.empty() && pictures.empty()) continue;

    // Taken before the heading is appended, so the offset points at its first '#'.
    starts.emplace_back(number, out.size());
    out += fmt::format("## Slide {}\n\n", number);
    if (!text.empty()) out += text + "\n";
    if (!notes.empty()) {
      std::string quoted;
      // Each newline inside the notes is followed by a quote mark, so that later lines stay in the
      // same markdown quote.
      for (char c : notes) quoted += c == '\n' ? std::string("\n> ") : std::string(1, c);
      out += render(TextCode::OfficeDeckNotes, {quoted});
    }
    for (const std::string& line : pictures) out += line;
    out += '\n';
  }

  Rendered rendered;
  // The offsets in starts were measured before trimming, so the bytes cut from the front must be
  // subtracted: with a lead of 2, a heading at 60 is at 58 in rendered.text. Trimming the end
  // moves nothing.
  const std::size_t lead = out.size() - trim_start_white_space(out).size();
  rendered.text = std::string(trim_white_space(out));
  LineCounter lines(rendered.text);
  for (const auto& [number, offset] : starts) {
    rendered.sections.push_back(DocumentSection{SectionKind::Slide, number, {}, lines.line_at(offset - lead)});
  }
  return rendered;
}

}  // namespace velkor::office::detail
