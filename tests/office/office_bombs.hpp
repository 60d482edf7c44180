#pragma once
// Office files of a few kilobytes to a few megabytes that unfold into gigabytes, made by a few lines each:
// the readers' tests refuse them, the hostile bench measures them.

#include <zip.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velkor::testing {

// A zip package of the given members, deflated by libzip; false when it cannot be written.
inline bool write_deflated_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) return false;
  for (const auto& [name, data] : members) {
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    if (src == nullptr || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      zip_discard(za);
      return false;
    }
  }
  return zip_close(za) == 0;
}

// An .ods of one row of 1,000 cells of 1 KiB, repeated `rows` times: 10 KB holding a terabyte at a million.
inline bool repeated_rows_ods(const std::filesystem::path& path, int rows = 1'000'000) {
  const std::string cell = "<table:table-cell office:value-type=\"string\" table:number-columns-repeated=\"1000\"><text:p>" +
                           std::string(1024, 'r') + "</text:p></table:table-cell>";
  return write_deflated_zip(
      path, {{"content.xml", fmt::format("<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\"><office:body>"
                                         "<office:spreadsheet><table:table table:name=\"R\"><table:table-row "
                                         "table:number-rows-repeated=\"{}\">{}</table:table-row></table:table></office:spreadsheet>"
                                         "</office:body></office:document-content>",
                                         rows, cell)}});
}

// An .xlsx of the given sheets' <sheetData> contents, and shared strings when `strings` is not empty.
inline bool workbook_xlsx(const std::filesystem::path& path, const std::vector<std::string>& sheets, const std::string& strings = "") {
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::string book = "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel + "\"><sheets>";
  std::string rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::vector<std::pair<std::string, std::string>> members;
  for (std::size_t i = 1; i <= sheets.size(); ++i) {
    book += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", sheets.size() == 1 ? "S" : fmt::format("S{}", i), i, i);
    rels += fmt::format("<Relationship Id=\"rId{}\" Type=\"{}/worksheet\" Target=\"worksheets/sheet{}.xml\"/>", i, rel, i);
    members.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", i),
                         "<worksheet xmlns=\"" + main + "\"><sheetData>" + sheets[i - 1] + "</sheetData></worksheet>");
  }
  if (!strings.empty()) {
    rels += "<Relationship Id=\"rIdS\" Type=\"" + rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    members.emplace_back("xl/sharedStrings.xml", strings);
  }
  members.emplace_back("xl/workbook.xml", book + "</sheets></workbook>");
  members.emplace_back("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
  return write_deflated_zip(path, members);
}

// An .xlsx whose shared strings are `count` short texts, one cell naming the first.
inline bool many_shared_strings_xlsx(const std::filesystem::path& path, int count = 3'000'000) {
  std::string strings = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  strings.reserve(static_cast<std::size_t>(count) * 20);
  for (int i = 0; i < count; ++i) strings += fmt::format("<si><t>{}</t></si>", i);
  strings += "</sst>";
  return workbook_xlsx(path, {"<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"}, strings);
}

// Letters that deflate no better than text does (a bomb of one repeated letter is refused by its ratio).
inline std::string letters(std::size_t count) {
  std::string out(count, 'a');
  std::uint32_t state = 12345;
  for (char& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>('a' + (state >> 16) % 26);
  }
  return out;
}

// A column letter name: 0 → A, 26 → AA.
inline std::string column_name(std::uint64_t index) {
  std::string name;
  for (++index; index > 0; index = (index - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (index - 1) % 26));
  return name;
}

// An .xlsx of one column: a long cell at the top, a short one `rows` rows below; every row between is padded to
// the long cell's width once laid out (64 KiB over 8,192 rows: 512 MiB of spaces from 40 KB of file).
inline bool long_column_xlsx(const std::filesystem::path& path, std::size_t cell = 64 << 10, int rows = 8192) {
  return workbook_xlsx(path, {fmt::format("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>{}</t></is></c></row>"
                                          "<row r=\"{}\"><c r=\"A{}\" t=\"inlineStr\"><is><t>x</t></is></c></row>",
                                          letters(cell), rows, rows)});
}

// The same as an .ods: the long cell's row, then a row of one short cell repeated.
inline bool long_column_ods(const std::filesystem::path& path, std::size_t cell = 64 << 10, int rows = 8192) {
  return write_deflated_zip(
      path, {{"content.xml", fmt::format("<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\"><office:body>"
                                         "<office:spreadsheet><table:table table:name=\"R\"><table:table-row><table:table-cell>"
                                         "<text:p>{}</text:p></table:table-cell></table:table-row><table:table-row "
                                         "table:number-rows-repeated=\"{}\"><table:table-cell><text:p>x</text:p></table:table-cell>"
                                         "</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>",
                                         letters(cell), rows - 1)}});
}

// An .xlsx of `sheets` sheets of two cells each, the second `side` rows and columns from the first: forty used
// ranges of four million cells from 11 KB of file.
inline bool wide_sheets_xlsx(const std::filesystem::path& path, int sheets = 40, int side = 2000) {
  const std::string data = fmt::format("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"{0}\"><c r=\"{1}{0}\"><v>2</v></c></row>",
                                       side, column_name(static_cast<std::uint64_t>(side - 1)));
  return workbook_xlsx(path, std::vector<std::string>(static_cast<std::size_t>(sheets), data));
}

// A .docx of one table: a row of `cells` empty cells, then `cells` rows of one; each short row is padded to the
// first row's width once laid out (400 million cells from 2 KB of file).
inline bool padded_table_docx(const std::filesystem::path& path, int cells = 20'000) {
  std::string body = "<w:tbl><w:tr>";
  for (int i = 0; i < cells; ++i) body += "<w:tc></w:tc>";
  body += "</w:tr>";
  for (int i = 0; i < cells; ++i) body += "<w:tr><w:tc></w:tc></w:tr>";
  return write_deflated_zip(path, {{"word/document.xml", "<w:document xmlns:w=\"w\"><w:body>" + body + "</w:tbl></w:body></w:document>"}});
}

// A .pptx of `slides` slides of 900 KiB of one letter each: every member under the ratio's floor.
inline bool many_slides_pptx(const std::filesystem::path& path, int slides = 60) {
  const std::string slide = "<p:sld><a:p><a:r><a:t>" + std::string(900 * 1024, 's') + "</a:t></a:r></a:p></p:sld>";
  std::vector<std::pair<std::string, std::string>> members;
  for (int i = 1; i <= slides; ++i) members.emplace_back(fmt::format("ppt/slides/slide{}.xml", i), slide);
  return write_deflated_zip(path, members);
}

}  // namespace velkor::testing
