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

// A document to read: the file opened, and the name its header line and messages give it (the path as the
// caller wrote it, where the file opened is that path resolved).
struct Source {
  std::string_view file;
  std::string_view shown;
};

Read read_docx(const Source& source, const ReadLimits& limits);
// .odt and .odp: `label` is "odt" or "odp".
Read read_odf_text(const Source& source, std::string_view label, const ReadLimits& limits);
Read read_pptx(const Source& source, const ReadLimits& limits);
// The text layer through the shell's bridge or poppler, pages without one read by OCR where helpers allow.
Read read_pdf(const Source& source, const ReadLimits& limits, const PdfHelpers& helpers);
Read read_pdf(const Source& source, const ReadLimits& limits);  // no bridge, no OCR
// .xls and .ods as markdown with their header line.
Read read_xls(const Source& source, const ReadLimits& limits);
Read read_ods(const Source& source, const ReadLimits& limits);
// .xlsx as markdown without a header line.
Read read_xlsx(std::string_view path, const ReadLimits& limits);

// The scanners over one part's XML, shared with the fuzz targets.
// word/document.xml; refused once its tables, padded to their widest rows, lay out past `layout_bytes`.
std::expected<std::string, std::string> docx_markdown(std::string_view document_xml,
                                                      std::uint64_t layout_bytes = ReadLimits{}.layout_bytes);
std::string extract_odf_text(std::string_view content_xml);    // content.xml of .odt and .odp
std::string extract_a_t_text(std::string_view drawing_xml);    // a slide or notes slide
std::uint32_t slide_number(std::string_view entry_name);        // "ppt/slides/slide12.xml" → 12
std::string normalize_zip_path(std::string_view slide_target);  // a slide relationship's target as a part

// The 0-based line of byte `offset` in `text`.
std::size_t line_at(std::string_view text, std::size_t offset);

// line_at for offsets asked in increasing order (the sections of one document), each counted on from the
// one before: a deck of a hundred thousand slides is counted once, not once per slide.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  // The text `so_far` counted in, since grown at its end (and maybe moved), counted on from where it was.
  LineCounter(std::string_view grown, const LineCounter& so_far) : text_(grown), at_(so_far.at_), lines_(so_far.lines_) {}
  std::size_t line_at(std::size_t offset);

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t lines_ = 0;
};

}  // namespace velkor::office::detail
