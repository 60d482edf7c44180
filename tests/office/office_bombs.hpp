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

// An .xlsx whose shared strings are `count` short texts, one cell naming the first.
inline bool many_shared_strings_xlsx(const std::filesystem::path& path, int count = 3'000'000) {
  std::string strings = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  strings.reserve(static_cast<std::size_t>(count) * 20);
  for (int i = 0; i < count; ++i) strings += fmt::format("<si><t>{}</t></si>", i);
  strings += "</sst>";
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  return write_deflated_zip(
      path, {{"xl/workbook.xml", "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
                                     "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
             {"xl/_rels/workbook.xml.rels",
              "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
              "<Relationship Id=\"rId1\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
              "<Relationship Id=\"rId2\" Type=\"" + rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
             {"xl/worksheets/sheet1.xml",
              "<worksheet xmlns=\"" + main + "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row></sheetData></worksheet>"},
             {"xl/sharedStrings.xml", strings}});
}

// A .pptx of `slides` slides of 900 KiB of one letter each: every member under the ratio's floor.
inline bool many_slides_pptx(const std::filesystem::path& path, int slides = 60) {
  const std::string slide = "<p:sld><a:p><a:r><a:t>" + std::string(900 * 1024, 's') + "</a:t></a:r></a:p></p:sld>";
  std::vector<std::pair<std::string, std::string>> members;
  for (int i = 1; i <= slides; ++i) members.emplace_back(fmt::format("ppt/slides/slide{}.xml", i), slide);
  return write_deflated_zip(path, members);
}

}  // namespace velkor::testing
