// .docx: the paragraphs and tables of word/document.xml as markdown lines (headings by style or outline
// level, list items, pipe tables).

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "office/readers.hpp"
#include "core/texts.hpp"
#include "office/xml_scan.hpp"
#include "office/zip_archive.hpp"
#include "utils/utf8.hpp"

namespace velkor::office::detail {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text. Without this, replacing "|" by "\|" would find its own
    // bar again and never end. `from` must not be empty, as an empty pattern matches at every
    // position.
    pos += to.size();
  }
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change and the length stays the same, which heading_level relies on when it cuts
    // the original value at an offset checked in the lowered one.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using TableRows = std::vector<std::vector<std::string>>;

// A table's rows of cell texts, rows without a cell left out.
TableRows table_rows(std::string_view body) {
  TableRows rows;
  std::size_t pos = 0;
  while (true) {
    const auto row_start = find_tag_open(body, "<w:tr", pos);
    if (!row_start) break;
    const std::size_t row_end = body.find("</w:tr>", *row_start);
    // A row or cell without its closing tag ends the scan; what was gathered before it is kept.
    if (row_end == std::string_view::npos) break;
    const std::string_view row = body.substr(*row_start, row_end - *row_start);
    std::vector<std::string> cells;
    std::size_t cell_pos = 0;
    while (true) {
      const auto cell_start = find_tag_open(row, "<w:tc", cell_pos);
      if (!cell_start) break;
      const std::size_t cell_end = row.find("</w:tc>", *cell_start);
      if (cell_end == std::string_view::npos) break;
      std::string text(trim_white_space(collect_w_t(row.substr(*cell_start, cell_end - *cell_start))));
      // A bar would open a new column and a line feed would end the row, so "a|b" over "c" is
      // stored as "a\|b c".
      text = replace_all(std::move(text), "|", "\\|");
      text = replace_all(std::move(text), "\n", " ");
      // Empty cells are kept too, so the cells after them stay in their columns.
      cells.push_back(std::move(text));
      cell_pos = cell_end + 7;
    }
    if (!cells.empty()) rows.push_back(std::move(cells));
    pos = row_end + 7;
  }
  return rows;
}

std::size_t column_count(const TableRows& rows) {
  std::size_t columns = 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  return columns;
}

// The bytes table_block lays the rows out in: every row padded to the widest, and the separator line.
std::uint64_t table_bytes(const TableRows& rows) {
  if (rows.empty()) return 0;
  const std::uint64_t columns = column_count(rows);
  // The separator line is "\n|" and "---|" per column; each row below adds 2 bytes and 3 per
  // column around its texts. Rows {a, b} and {c} give 10 + 2 * 8 + 3 = 29: the short row is
  // charged for both columns.
  std::uint64_t bytes = 2 + 4 * columns;
  for (const auto& row : rows) {
    bytes += 2 + 3 * columns;
    for (const auto& cell : row) bytes += cell.size();
  }
  return bytes;
}

// The markdown of one table, or empty when it has no row with a cell.
std::string table_block(const TableRows& rows) {
  if (rows.empty()) return {};
  const std::size_t columns = column_count(rows);
  // The first row serves as the header. Each row is passed the widest row's column count, and the
  // block ends without a line feed because docx_markdown puts one between blocks.
  std::string block = md_table_row(rows[0], columns);
  block += "\n|";
  for (std::size_t i = 0; i < columns; ++i) block += "---|";
  for (std::size_t i = 1; i < rows.size(); ++i) {
    block += '\n';
    block += md_table_row(rows[i], columns);
  }
  return block;
}

std::optional<unsigned> heading_level(std::string_view props) {
  // The style is tried first: "Heading2" and "heading 3" give levels 2 and 3. Any other style
  // name, or one without a digit from 1 to 6 there, falls through to the outline level.
  if (const std::size_t style = props.find("<w:pStyle"); style != std::string_view::npos) {
    if (const auto value = attr_value(props.substr(style), "w:val")) {
      const std::string lowered = ascii_lower(*value);
      if (lowered.size() >= 7 && lowered.starts_with("heading")) {
        const std::string_view rest = trim_white_space(std::string_view(*value).substr(7));
        if (!rest.empty() && rest[0] >= '1' && rest[0] <= '6') return static_cast<unsigned>(rest[0] - '0');
      }
    }
  }
  if (const std::size_t outline = props.find("<w:outlineLvl"); outline != std::string_view::npos) {
    if (const auto value = attr_value(props.substr(outline), "w:val")) {
      std::string_view digits = trim_white_space(*value);
      // std::from_chars accepts no plus sign, so one is removed first.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      unsigned level = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), level);
      // Outline levels count from 0 and headings from 1: 0 gives "#" and 5 gives "######". Larger
      // values, a minus sign or trailing characters mean no heading.
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && level <= 5) return level + 1;
    }
  }
  return std::nullopt;
}

std::string paragraph_line(std::string_view para) {
  const std::string text(trim_white_space(collect_w_t(para)));
  // A paragraph without text gives no line, even if it is styled as a heading or list item; the
  // caller skips it.
  if (text.empty()) return {};
  const std::size_t props_end = para.find("</w:pPr>");
  // Only the part up to the end of the paragraph's properties is searched, so tags in its runs
  // cannot make it a heading. Without properties it is plain text.
  const std::string_view props = props_end == std::string_view::npos ? std::string_view() : para.substr(0, props_end + 8);
  // Tested before the list mark, so a numbered heading comes out as a heading and not as "- ".
  if (const auto level = heading_level(props)) return std::string(*level, '#') + " " + text;
  if (props.find("<w:numPr") != std::string_view::npos) return "- " + text;
  return text;
}

}  // namespace

std::expected<std::string, std::string> docx_markdown(std::string_view doc, std::uint64_t layout_bytes) {
  std::vector<std::string> blocks;
  std::uint64_t tables_bytes = 0;
  std::size_t pos = 0;
  // The next start of each kind is found again only once the scan has passed it, so a document of many
  // paragraphs before a late table is still read in one pass.
  constexpr std::size_t kUnknown = std::string_view::npos - 1;
  // kUnknown means not searched yet and npos means none left, so a kind that has run out is not
  // searched for again.
  std::size_t next_para = kUnknown, next_table = kUnknown;
  auto next = [&doc, &pos](std::size_t& cached, std::string_view tag) -> std::optional<std::size_t> {
    if (cached == kUnknown || (cached != std::string_view::npos && cached < pos)) {
      cached = find_tag_open(doc, tag, pos).value_or(std::string_view::npos);
    }
    if (cached == std::string_view::npos) return std::nullopt;
    return cached;
  };
  while (pos < doc.size()) {
    const auto para = next(next_para, "<w:p");
    const auto table = next(next_table, "<w:tbl");
    if (!para && !table) break;
    // Whichever starts first is taken. A table is consumed whole, so the paragraphs in its cells
    // do not come out a second time: with a table from 50 to 200 and a paragraph at 100, the scan
    // goes on at 208 and the cached 100 is looked up anew.
    if (table && (!para || *para >= *table)) {
      const std::size_t end = doc.find("</w:tbl>", *table);
      // An unclosed table or paragraph ends the reading, and the blocks found before it are still
      // returned.
      if (end == std::string_view::npos) break;
      // Measured before it is laid out: a row of many cells pads every row below it to as many.
      const TableRows rows = table_rows(doc.substr(*table, end - *table));
      const std::uint64_t bytes = table_bytes(rows);
      // The bound holds for all tables of the document together; passing it refuses the whole
      // document, not just this table.
      if (bytes > layout_bytes - std::min(tables_bytes, layout_bytes)) {
        return std::unexpected(render(TextCode::OfficeTableLayoutTooLarge, {fmt::format("{}", layout_bytes)}));
      }
      tables_bytes += bytes;
      if (std::string block = table_block(rows); !block.empty()) blocks.push_back(std::move(block));
      // Skips the 8 characters of the closing tag just found; the paragraph branch does the same
      // with its 6.
      pos = end + 8;
    } else {
      const std::size_t end = doc.find("</w:p>", *para);
      if (end == std::string_view::npos) break;
      if (std::string line = paragraph_line(doc.substr(*para, end - *para)); !line.empty()) blocks.push_back(std::move(line));
      pos = end + 6;
    }
  }
  std::string markdown;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) markdown += '\n';
    markdown += blocks[i];
  }
  return markdown;
}

Read read_docx(const Source& source, const ReadLimits& limits) {
  auto archive = ZipArchive::open(std::filesystem::path(source.file), limits);
  if (!archive) return std::unexpected(archive.error());
  auto xml = archive->read_text("word/document.xml");
  // An archive that does not open passes its error on as it is; a missing or unreadable document
  // part gets a message of its own around the cause.
  if (!xml) return std::unexpected(render(TextCode::OfficeDocxNoDocument, {xml.error()}));
  auto markdown_read = docx_markdown(*xml, limits.layout_bytes);
  if (!markdown_read) return std::unexpected(std::move(markdown_read.error()));
  const std::string& markdown = *markdown_read;
  // The document's text follows a line naming the file as source.shown, and the section list is
  // left empty.
  return Rendered{fmt::format("{} (docx parsed, {} chars)\n{}", source.shown, markdown.size(), markdown), {}};
}

}  // namespace velkor::office::detail
