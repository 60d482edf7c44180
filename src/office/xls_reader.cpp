// .xls (BIFF) workbooks through FreeXL. FreeXL hands dates, times and date-times over as ISO texts, so
// those cells show the text rather than the serial day number.

#include <freexl.h>
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// FreeXL allocates what a compound file's directory says its streams hold before it reads them: a 7 KB
// file whose root entry claims 4 GB makes it ask for 4 GB. A stream can hold no more than the file, so
// the directory is checked first: the header, the FAT it names and the directory chain, with every step
// bounded by the file's own size. Anything this check cannot read is left to FreeXL, which refuses it.
std::optional<std::string> oversized_stream(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  const std::uint64_t file_size = std::filesystem::file_size(path, ec);
  if (ec || file_size < 512) return std::nullopt;
  const auto read_at = [&](std::uint64_t offset, std::size_t length) -> std::optional<std::string> {
    if (offset > file_size || length > file_size - offset) return std::nullopt;
    std::string bytes(length, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(bytes.data(), static_cast<std::streamsize>(length))) return std::nullopt;
    return bytes;
  };
  const auto u16 = [](const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
  };
  const auto u32 = [&](const std::string& b, std::size_t at) { return u16(b, at) | u16(b, at + 2) << 16; };
  const auto header = read_at(0, 512);
  if (!header || header->compare(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") != 0) return std::nullopt;
  const std::uint32_t shift = u16(*header, 0x1E);
  if (shift != 9 && shift != 12) return std::nullopt;
  const std::uint64_t sector = std::uint64_t{1} << shift;
  const std::uint64_t sectors = (file_size - 512 + sector - 1) / sector;  // what the file can hold
  const auto sector_bytes = [&](std::uint32_t id) { return read_at(512 + id * sector, sector); };
  // The FAT from the header's 109 slots (a larger FAT goes on in DIFAT sectors, also followed).
  std::vector<std::uint32_t> fat;
  const auto add_fat_sector = [&](std::uint32_t id) {
    if (id >= sectors) return;
    if (auto b = sector_bytes(id)) {
      for (std::size_t i = 0; i + 4 <= b->size(); i += 4) fat.push_back(u32(*b, i));
    }
  };
  for (std::size_t i = 0; i < 109; ++i) add_fat_sector(u32(*header, 0x4C + 4 * i));
  std::uint32_t difat = u32(*header, 0x44);
  for (std::uint64_t steps = 0; difat < sectors && steps < sectors; ++steps) {
    const auto b = sector_bytes(difat);
    if (!b) break;
    for (std::size_t i = 0; i + 8 <= b->size(); i += 4) add_fat_sector(u32(*b, i));
    difat = u32(*b, b->size() - 4);
  }
  std::uint32_t dir = u32(*header, 0x30);
  for (std::uint64_t steps = 0; dir < sectors && steps < sectors; ++steps) {
    const auto b = sector_bytes(dir);
    if (!b) break;
    for (std::size_t e = 0; e + 128 <= b->size(); e += 128) {
      const auto type = static_cast<unsigned char>((*b)[e + 66]);
      if (type != 2 && type != 5) continue;  // streams and the root entry, which holds the mini stream
      // Version 3 files keep 32 bits of size; the high half may be anything there.
      std::uint64_t size = u32(*b, e + 120);
      if (shift == 12) size |= std::uint64_t{u32(*b, e + 124)} << 32;
      if (size > file_size) {
        return fmt::format("文件损坏或格式不受支持（目录声称 {} 字节的数据流，文件只有 {} 字节）", size, file_size);
      }
    }
    dir = dir < fat.size() ? fat[dir] : 0xFFFFFFFE;
  }
  return std::nullopt;
}

struct Closer {
  void operator()(const void* handle) const { freexl_close(handle); }
};

}  // namespace

LoadedWorkbook load_xls(const std::filesystem::path& path, const ReadLimits& limits) {
  if (auto refused = oversized_stream(path)) return std::unexpected(SheetLoadError{std::nullopt, std::move(*refused)});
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
