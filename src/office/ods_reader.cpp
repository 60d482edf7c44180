// .ods workbooks: the tables of content.xml with their repeated rows and columns.

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "office/sheet_grid.hpp"
#include "core/texts.hpp"
#include "office/spreadsheet.hpp"
#include "office/zip_archive.hpp"

namespace velkor::office {
namespace {

using detail::local_name;
using detail::number_text;

// Markup nests at most this deep inside a paragraph or a table; deeper content is left out, so a crafted
// file cannot exhaust the stack.
constexpr int kMaxDepth = 64;
// The most text one cell contributes (space runs expand, so a small file could otherwise ask for a lot).
constexpr std::size_t kMaxCellText = std::size_t{1} << 20;
constexpr unsigned kMaxSpaceRun = 256;

void append_paragraph_text(const pugi::xml_node& node, std::string& out, int depth) {
  if (depth > kMaxDepth) return;
  for (pugi::xml_node child : node.children()) {
    if (out.size() >= kMaxCellText) return;
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
      continue;
    }
    const std::string_view name = local_name(child);
    if (name == "s") {
      out.append(std::min(child.attribute("text:c").as_uint(1), kMaxSpaceRun), ' ');
    } else if (name == "tab") {
      out += '\t';
    } else if (name == "line-break") {
      out += '\n';
    } else if (name != "annotation") {
      append_paragraph_text(child, out, depth + 1);
    }
  }
}

std::string cell_text(const pugi::xml_node& cell) {
  const std::string_view type = cell.attribute("office:value-type").as_string();
  if (type == "float" || type == "percentage" || type == "currency") return number_text(cell.attribute("office:value").as_string());
  if (type == "date") return cell.attribute("office:date-value").as_string();
  if (type == "time") return cell.attribute("office:time-value").as_string();
  if (type == "boolean") return cell.attribute("office:boolean-value").as_string();
  std::string out;
  bool first = true;
  for (pugi::xml_node child : cell.children()) {
    if (local_name(child) != "p") continue;
    if (!first) out += '\n';
    first = false;
    append_paragraph_text(child, out, 0);
  }
  return out;
}

// The most a repeat count is followed: counts beyond the sheet size are padding at the sheet's end.
constexpr std::uint64_t kMaxRepeat = std::uint64_t{1} << 20;

std::uint64_t repeat_of(const pugi::xml_node& node, const char* attribute) {
  const std::uint64_t n = node.attribute(attribute).as_ullong(1);
  return n == 0 ? 1 : std::min(n, kMaxRepeat);
}

// Rows may sit inside header-row, row-group and rows elements. Why the sheet cannot be read, when it
// cannot: its cells or their text past the limits, counted as repeated.
std::optional<std::string> collect_rows(const pugi::xml_node& parent, detail::SheetGrid& grid, std::uint64_t& row_index,
                                        const ReadLimits& limits, int depth = 0) {
  if (depth > kMaxDepth) return std::nullopt;
  for (pugi::xml_node node : parent.children()) {
    const std::string_view name = local_name(node);
    if (name == "table-header-rows" || name == "table-row-group" || name == "table-rows") {
      if (auto refused = collect_rows(node, grid, row_index, limits, depth + 1)) return refused;
      continue;
    }
    if (name != "table-row") continue;
    const std::uint64_t rows = repeat_of(node, "table:number-rows-repeated");
    std::vector<std::pair<std::uint64_t, std::string>> cells;
    std::uint64_t col = 0;
    std::uint64_t row_bytes = 0;
    for (pugi::xml_node cell : node.children()) {
      const std::string_view cell_name = local_name(cell);
      if (cell_name != "table-cell" && cell_name != "covered-table-cell") continue;
      const std::uint64_t cols = repeat_of(cell, "table:number-columns-repeated");
      std::string text = cell_text(cell);
      if (!text.empty()) {
        // The row's text is bounded as the sheet's is, before its repeated cells are copied.
        if (cols > (limits.text_bytes - std::min(row_bytes, limits.text_bytes)) / text.size()) {
          return render(TextCode::OfficeSheetTooMuchText, {fmt::format("{}", limits.text_bytes)});
        }
        row_bytes += cols * text.size();
        for (std::uint64_t i = 0; i < cols; ++i) {
          cells.emplace_back(col + i, text);
          if (cells.size() > limits.sheet_cells) return grid.refusal();
        }
      }
      col += cols;
    }
    if (!cells.empty()) {
      for (std::uint64_t r = 0; r < rows; ++r) {
        for (const auto& [c, text] : cells) {
          if (!grid.put(row_index + r, c, text)) return grid.refusal();
        }
      }
    }
    row_index += rows;
  }
  return std::nullopt;
}

}  // namespace

std::expected<Workbook, SheetLoadError> parse_ods_content(std::string_view xml, const ReadLimits& limits) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!parsed) {
    return std::unexpected(SheetLoadError{std::nullopt, render(TextCode::OfficeOdsNotXml, {parsed.description()})});
  }
  pugi::xml_node spreadsheet;
  for (pugi::xml_node body : doc.document_element().children()) {
    if (local_name(body) != "body") continue;
    for (pugi::xml_node child : body.children()) {
      if (local_name(child) == "spreadsheet") spreadsheet = child;
    }
  }
  if (!spreadsheet) return std::unexpected(SheetLoadError{std::nullopt, render(TextCode::OfficeOdsNoSheet)});
  Workbook book;
  BookTally tally;
  for (pugi::xml_node table : spreadsheet.children()) {
    if (local_name(table) != "table") continue;
    Sheet sheet{table.attribute("table:name").as_string(), {}};
    detail::SheetGrid grid(limits, &tally);
    std::uint64_t row_index = 0;
    if (auto refused = collect_rows(table, grid, row_index, limits)) {
      return std::unexpected(SheetLoadError{sheet.name, std::move(*refused)});
    }
    auto rows = grid.rows();
    if (!rows) return std::unexpected(SheetLoadError{sheet.name, rows.error()});
    sheet.rows = std::move(*rows);
    book.push_back(std::move(sheet));
  }
  return book;
}

LoadedWorkbook load_ods(const std::filesystem::path& path, const ReadLimits& limits) {
  auto archive = ZipArchive::open(path, limits);
  if (!archive) return std::unexpected(SheetLoadError{std::nullopt, archive.error()});
  auto xml = archive->read_text("content.xml");
  if (!xml) return std::unexpected(SheetLoadError{std::nullopt, xml.error()});
  return parse_ods_content(*xml, limits);
}

}  // namespace velkor::office
