#pragma once
// The per-format readers behind read_document (this library's own header, not for other areas).

#include <cstdint>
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
// The text layer through the shell's bridge or poppler, pages without one read by OCR where helpers allow.
Read read_pdf(std::string_view path, const ReadLimits& limits, const PdfHelpers& helpers);
Read read_pdf(std::string_view path, const ReadLimits& limits);  // no bridge, no OCR
// .xls and .ods as markdown with their header line.
Read read_xls(std::string_view path, const ReadLimits& limits);
Read read_ods(std::string_view path, const ReadLimits& limits);
// .xlsx as markdown without a header line.
Read read_xlsx(std::string_view path, const ReadLimits& limits);

// The scanners over one part's XML, shared with the fuzz targets.
std::string docx_markdown(std::string_view document_xml);      // word/document.xml
std::string extract_odf_text(std::string_view content_xml);    // content.xml of .odt and .odp
std::string extract_a_t_text(std::string_view drawing_xml);    // a slide or notes slide
std::uint32_t slide_number(std::string_view entry_name);        // "ppt/slides/slide12.xml" → 12
std::string normalize_zip_path(std::string_view slide_target);  // a slide relationship's target as a part

// The 0-based line of byte `offset` in `text`.
std::size_t line_at(std::string_view text, std::size_t offset);

}  // namespace velkor::office::detail
