// .xlsx workbooks: the sheet list of xl/workbook.xml and its relationships, shared strings, and each
// worksheet's cells as text.

#include <fmt/format.h>
#include <pugixml.hpp>

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "office/sheet_grid.hpp"
#include "core/texts.hpp"
#include "office/spreadsheet.hpp"
#include "office/xlsx_package.hpp"
#include "office/zip_archive.hpp"

namespace velkor::office {
namespace {

using detail::child_named;
using detail::local_name;
using detail::number_text;

constexpr unsigned kSheetParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

std::expected<pugi::xml_document, std::string> parse_xml(std::string_view xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), kSheetParseOptions, pugi::encoding_utf8);
  if (!parsed) return std::unexpected(render(TextCode::OfficeXmlUnparsed, {fmt::format("{}", parsed.offset), parsed.description()}));
  return doc;
}

// The text of a string item (<si> or <is>): its own <t> and the <t> of each rich-text run, phonetic
// runs (<rPh>) left out.
std::string string_item_text(const pugi::xml_node& item) {
  std::string out;
  for (pugi::xml_node child : item.children()) {
    const std::string_view name = local_name(child);
    if (name == "t") {
      out += child.text().get();
    } else if (name == "r") {
      if (pugi::xml_node t = child_named(child, "t")) out += t.text().get();
    }
  }
  return out;
}

// "B12" → (11, 1), 0-based; none when the reference is not letters then digits.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_ref(std::string_view ref) {
  std::uint64_t col = 0;
  std::size_t i = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    const char c = static_cast<char>(ref[i] & ~0x20);
    col = col * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
    if (col > (std::uint64_t{1} << 32)) return std::nullopt;
    ++i;
  }
  if (i == 0 || i == ref.size()) return std::nullopt;
  std::uint64_t row = 0;
  const auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
  if (ec != std::errc() || end != ref.data() + ref.size() || row == 0) return std::nullopt;
  return std::pair{row - 1, col - 1};
}

std::string cell_text(const pugi::xml_node& cell, const std::vector<std::string>& shared) {
  const std::string_view type = cell.attribute("t").as_string("n");
  const pugi::xml_node v = child_named(cell, "v");
  const std::string_view raw = v ? std::string_view(v.text().get()) : std::string_view();
  if (type == "s") {
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), index);
    if (ec != std::errc() || index >= shared.size()) return {};
    return shared[index];
  }
  if (type == "inlineStr") {
    if (pugi::xml_node is = child_named(cell, "is")) return string_item_text(is);
    return std::string(raw);
  }
  if (type == "b") return raw == "1" ? "true" : raw == "0" ? "false" : std::string(raw);
  if (type == "str" || type == "e" || type == "d") return std::string(raw);
  if (raw.empty()) return {};
  return number_text(raw);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> parse_shared_strings(std::string_view xml) {
  auto doc = parse_xml(xml);
  if (!doc) return std::unexpected(doc.error());
  std::vector<std::string> out;
  for (pugi::xml_node si : doc->document_element().children()) {
    if (local_name(si) == "si") out.push_back(string_item_text(si));
  }
  return out;
}

std::expected<std::vector<std::vector<std::string>>, std::string> parse_xlsx_sheet(
    std::string_view xml, const std::vector<std::string>& shared, const ReadLimits& limits) {
  auto doc = parse_xml(xml);
  if (!doc) return std::unexpected(doc.error());
  detail::SheetGrid grid(limits);
  const pugi::xml_node data = child_named(doc->document_element(), "sheetData");
  std::uint64_t next_row = 0;
  for (pugi::xml_node row : data.children()) {
    if (local_name(row) != "row") continue;
    std::uint64_t row_index = next_row;
    if (const std::uint64_t r = row.attribute("r").as_ullong(0); r > 0) row_index = r - 1;
    next_row = row_index + 1;
    std::uint64_t next_col = 0;
    for (pugi::xml_node cell : row.children()) {
      if (local_name(cell) != "c") continue;
      std::uint64_t r = row_index, c = next_col;
      if (const auto ref = parse_ref(cell.attribute("r").as_string())) std::tie(r, c) = *ref;
      next_col = c + 1;
      if (!grid.put(r, c, cell_text(cell, shared))) {
        return std::unexpected(render(TextCode::OfficeSheetTooManyCells, {fmt::format("{}", limits.sheet_cells)}));
      }
    }
  }
  return grid.rows();
}

LoadedWorkbook load_xlsx(const std::filesystem::path& path, const ReadLimits& limits) {
  auto archive = ZipArchive::open(path, limits);
  if (!archive) return std::unexpected(SheetLoadError{std::nullopt, archive.error()});
  auto package = detail::read_xlsx_package(*archive);
  if (!package) return std::unexpected(SheetLoadError{std::nullopt, package.error()});
  std::vector<std::string> shared;
  if (package->shared_strings) {
    auto xml = archive->read_text(*package->shared_strings);
    if (!xml) return std::unexpected(SheetLoadError{std::nullopt, xml.error()});
    auto strings = parse_shared_strings(*xml);
    if (!strings) return std::unexpected(SheetLoadError{std::nullopt, strings.error()});
    shared = std::move(*strings);
  }
  Workbook book;
  for (const auto& entry : package->sheets) {
    if (!entry.part) return std::unexpected(SheetLoadError{entry.name, render(TextCode::OfficeSheetNoPart)});
    auto xml = archive->read_text(*entry.part);
    if (!xml) return std::unexpected(SheetLoadError{entry.name, xml.error()});
    auto rows = parse_xlsx_sheet(*xml, shared, limits);
    if (!rows) return std::unexpected(SheetLoadError{entry.name, rows.error()});
    book.push_back(Sheet{entry.name, std::move(*rows)});
  }
  return book;
}

}  // namespace velkor::office
