#pragma once
// The PDF edits run on libqpdf, a large C++ library whose relocations cost every start though only the
// tools page's edits and a PDF's page count need it. It lives in a module of its own, velkor-pdf-edit.so,
// opened by the first edit (pdf_edit.cpp) and handing back this table; nothing of qpdf loads at the
// program's start. Both sides are built from these declarations in one build; the table's version and the
// sizes of what crosses it refuse a module from another build.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pdf/pdf_edit.hpp"
#include "utils/module_loader.hpp"

namespace velkor::pdf {

inline constexpr int kPdfEditEngineVersion = 1;

struct PdfEditEngine {
  int version = 0;
  std::size_t shapes = 0;
  // The edits of pdf_edit.hpp, as declared there.
  PdfResult (*rotate)(const std::string& input_path, const std::string& output_path, std::uint32_t degrees,
                      const std::optional<std::vector<std::uint32_t>>& pages) = nullptr;
  PdfResult (*extract_pages)(const std::string& input_path, const std::vector<std::uint32_t>& pages,
                             const std::string& output_path) = nullptr;
  PdfResult (*compress)(const std::string& input_path, const std::string& output_path) = nullptr;
  PdfResult (*merge)(const std::vector<std::string>& input_paths, const std::string& output_path) = nullptr;
  PdfResult (*images_to_pdf)(const std::vector<std::string>& input_paths, const std::string& output_path) = nullptr;
  // The pages of a whole document (loaded without a password), or the library's text.
  std::expected<std::size_t, std::string> (*page_count)(const std::filesystem::path& path) = nullptr;
};

// A fingerprint of the records that cross the table: a module built against other declarations differs.
inline constexpr std::size_t pdf_edit_engine_shapes() {
  return sizeof(PdfEditEngine) ^ sizeof(PdfOutput) << 8 ^ sizeof(PdfResult) << 16 ^
         sizeof(std::optional<std::vector<std::uint32_t>>) << 24;
}

// The module as the loader opens it (utils/module_loader.hpp).
inline constexpr ModuleKind kPdfEditModule{.name = "PDF 编辑组件",
                                           .file = "velkor-pdf-edit.so",
                                           .entry = "velkor_pdf_edit_engine",
                                           .version = kPdfEditEngineVersion,
                                           .shapes = pdf_edit_engine_shapes()};

// The module of this program, opened once (beside the executable, else where the build wrote it); every
// later call answers what the first did.
const std::expected<const PdfEditEngine*, std::string>& pdf_edit_engine();

}  // namespace velkor::pdf
