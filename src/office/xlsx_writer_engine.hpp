#pragma once
// Workbooks are written with libxlsxwriter, which brings its own zip library; only the spreadsheet tool's
// save needs them. They live in a module of their own, velkor-xlsx-writer.so, opened by the first save
// (xlsx_writer.cpp) and handing back this table; neither loads at the program's start. Both sides are built
// from these declarations in one build; the table's version and the sizes of what crosses it refuse a
// module from another build.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "utils/error.hpp"
#include "utils/module_loader.hpp"

namespace velkor::office {

inline constexpr int kXlsxWriterEngineVersion = 1;

struct XlsxWriterEngine {
  int version = 0;
  std::size_t shapes = 0;
  // write_text_to_xlsx (spreadsheet.hpp), as declared there.
  Status (*write)(const std::filesystem::path& path, std::string_view text, std::string_view sheet_name) = nullptr;
};

// A fingerprint of the records that cross the table: a module built against other declarations differs.
inline constexpr std::size_t xlsx_writer_engine_shapes() {
  return sizeof(XlsxWriterEngine) ^ sizeof(Status) << 8 ^ sizeof(VelkorError) << 16;
}

// The module as the loader opens it (utils/module_loader.hpp).
inline constexpr ModuleKind kXlsxWriterModule{.name = "表格写入组件",
                                              .file = "velkor-xlsx-writer.so",
                                              .entry = "velkor_xlsx_writer_engine",
                                              .version = kXlsxWriterEngineVersion,
                                              .shapes = xlsx_writer_engine_shapes()};

// The module of this program, opened once (beside the executable, else where the build wrote it); every
// later call answers what the first did.
const std::expected<const XlsxWriterEngine*, std::string>& xlsx_writer_engine();

}  // namespace velkor::office
