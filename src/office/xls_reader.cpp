// .xls (BIFF) workbooks through FreeXL. FreeXL hands dates, times and date-times over as ISO texts, so
// those cells show the text rather than the serial day number.

#include <freexl.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "office/sheet_grid.hpp"
#include "office/spreadsheet.hpp"
#include "utils/utf8.hpp"

namespace velkor::office {
namespace {

std::string freexl_error(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: return "文件不存在或不可读";
    case FREEXL_INSUFFICIENT_MEMORY: return "内存不足";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE: return "不是有效的 XLS 文件（CFBF 头无效）";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "文件中没有 BIFF 工作簿";
    case FREEXL_UNSUPPORTED_CHARSET: return "不支持的字符集";
    default: return fmt::format("文件损坏或格式不受支持（FreeXL 错误 {}）", code);
  }
}

struct Closer {
  void operator()(const void* handle) const { freexl_close(handle); }
};

}  // namespace

LoadedWorkbook load_xls(const std::filesystem::path& path, const ReadLimits& limits) {
  const void* raw = nullptr;
  const int opened = freexl_open(path.c_str(), &raw);
  std::unique_ptr<const void, Closer> handle(raw);
  if (opened != FREEXL_OK) return std::unexpected(SheetLoadError{std::nullopt, freexl_error(opened)});
  unsigned int password = 0;
  if (freexl_get_info(raw, FREEXL_BIFF_PASSWORD, &password) == FREEXL_OK && password == FREEXL_BIFF_OBFUSCATED) {
    return std::unexpected(SheetLoadError{std::nullopt, "工作簿受密码保护"});
  }
  unsigned int count = 0;
  if (const int rc = freexl_get_info(raw, FREEXL_BIFF_SHEET_COUNT, &count); rc != FREEXL_OK) {
    return std::unexpected(SheetLoadError{std::nullopt, freexl_error(rc)});
  }
  Workbook book;
  for (unsigned int i = 0; i < count && i <= 0xFFFF; ++i) {
    const auto index = static_cast<unsigned short>(i);
    const char* name = nullptr;
    std::string sheet_name = freexl_get_worksheet_name(raw, index, &name) == FREEXL_OK && name ? sanitize_utf8(name) : "";
    if (const int rc = freexl_select_active_worksheet(raw, index); rc != FREEXL_OK) {
      return std::unexpected(SheetLoadError{sheet_name, freexl_error(rc)});
    }
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (const int rc = freexl_worksheet_dimensions(raw, &rows, &cols); rc != FREEXL_OK) {
      return std::unexpected(SheetLoadError{sheet_name, freexl_error(rc)});
    }
    if (rows != 0 && cols > limits.sheet_cells / rows) {
      return std::unexpected(SheetLoadError{sheet_name, fmt::format("工作表 {} 行 × {} 列，超过读取上限", rows, cols)});
    }
    detail::SheetGrid grid(limits);
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue value;
        if (freexl_get_cell_value(raw, r, c, &value) != FREEXL_OK) continue;
        std::string text;
        switch (value.type) {
          case FREEXL_CELL_INT: text = std::to_string(value.value.int_value); break;
          case FREEXL_CELL_DOUBLE: text = format_number(value.value.double_value); break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME: text = value.value.text_value ? sanitize_utf8(value.value.text_value) : ""; break;
          default: break;
        }
        if (!grid.put(r, c, std::move(text))) {
          return std::unexpected(SheetLoadError{sheet_name, "非空单元格超过读取上限"});
        }
      }
    }
    auto sheet_rows = grid.rows();
    if (!sheet_rows) return std::unexpected(SheetLoadError{sheet_name, sheet_rows.error()});
    book.push_back(Sheet{std::move(sheet_name), std::move(*sheet_rows)});
  }
  return book;
}

}  // namespace velkor::office
