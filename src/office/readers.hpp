#pragma once
// The per-format readers behind read_document (this library's own header, not for other areas).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "office/document_reader.hpp"
#include "office/limits.hpp"

namespace velkor::office::detail {

struct Rendered {
  std::string text;
  std::vector<DocumentSection> sections;
};
using Read = std::expected<Rendered, std::string>;

Read read_docx(std::string_view path, const ReadLimits& limits);
// .odt and .odp: `label` is "odt" or "odp".
Read read_odf_text(std::string_view path, std::string_view label, const ReadLimits& limits);
Read read_pptx(std::string_view path, const ReadLimits& limits);
Read read_pdf(std::string_view path, const ReadLimits& limits);
// .xls and .ods as markdown with their header line.
Read read_xls(std::string_view path, const ReadLimits& limits);
Read read_ods(std::string_view path, const ReadLimits& limits);
// .xlsx as markdown without a header line.
Read read_xlsx(std::string_view path, const ReadLimits& limits);

// The 0-based line of byte `offset` in `text`.
std::size_t line_at(std::string_view text, std::size_t offset);

}  // namespace velkor::office::detail
