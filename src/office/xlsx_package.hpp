#pragma once
// Where the parts of an .xlsx package are: the workbook, its sheets in order and the shared strings
// (this library's own header; the reader and the editor share it).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::office {
class ZipArchive;
}

namespace velkor::office::detail {

struct XlsxSheetEntry {
  std::string name;
  std::optional<std::string> part;  // package path of its XML; none when the relationships do not name one
};

struct XlsxPackage {
  std::string workbook;  // package path of the workbook part
  std::vector<XlsxSheetEntry> sheets;
  std::optional<std::string> shared_strings;
};

std::expected<XlsxPackage, std::string> read_xlsx_package(ZipArchive& archive);

// `target` resolved against the folder `base` ("xl"), or from the package root when it starts with '/';
// "." and ".." segments applied.
std::string resolve_part(std::string_view base, std::string_view target);

}  // namespace velkor::office::detail
