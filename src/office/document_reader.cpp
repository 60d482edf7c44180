/*
 * Picks a reader by file extension, runs it, and turns its outcome into either a capped
 * DocumentText or a tool error. read_document is the full path: name to kind, kind to reader, then
 * the size cut with its sections trimmed to match. read_office wraps it for callers wanting just
 * the markdown, and declines names that are no document or are .xlsx.
 */
#include "office/document_reader.hpp"

#include <fmt/format.h>

#include "core/texts.hpp"
#include "office/readers.hpp"
#include "text/unicode.hpp"
#include "utils/utf8.hpp"

namespace velkor::office {

std::optional<DocumentKind> document_kind(std::string_view path) {
  const std::string lower = text::to_lower(sanitize_utf8(path));
  if (lower.ends_with(".xlsx")) return DocumentKind::Workbook;
  if (lower.ends_with(".docx")) return DocumentKind::Word;
  if (lower.ends_with(".pptx")) return DocumentKind::Deck;
  if (lower.ends_with(".xls")) return DocumentKind::LegacyWorkbook;
  if (lower.ends_with(".ods")) return DocumentKind::OpenDocumentSheet;
  if (lower.ends_with(".odt")) return DocumentKind::OpenDocumentText;
  if (lower.ends_with(".odp")) return DocumentKind::OpenDocumentSlides;
  if (lower.ends_with(".pdf")) return DocumentKind::Pdf;
  return std::nullopt;
}

Result<DocumentText> read_document(const std::filesystem::path& path, const DocumentReadOptions& options) {
  const std::string file = path.string();
  // The name shown, not the file opened, decides the kind: with shown "a.docx" and a path without
  // an extension, the Word reader still opens that path.
  const std::string shown = options.shown.empty() ? file : options.shown;
  const detail::Source source{.file = file, .shown = shown};
  const auto kind = document_kind(shown);
  if (!kind) return fail(VelkorError::tool(render(TextCode::OfficeNotADocument, {shown})));
  const ReadLimits& limits = options.limits;
  detail::Read read = [&]() -> detail::Read {
    switch (*kind) {
      case DocumentKind::Word: return detail::read_docx(source, limits);
      case DocumentKind::Deck: return detail::read_pptx(source, limits);
      case DocumentKind::LegacyWorkbook: return detail::read_xls(source, limits);
      case DocumentKind::OpenDocumentSheet: return detail::read_ods(source, limits);
      case DocumentKind::OpenDocumentText: return detail::read_odf_text(source, "odt", limits);
      case DocumentKind::OpenDocumentSlides: return detail::read_odf_text(source, "odp", limits);
      case DocumentKind::Pdf: return detail::read_pdf(source, limits, options.pdf);
      case DocumentKind::Workbook: return detail::read_xlsx(file, limits);
    }
    // Each enumerator returns above; this covers a value outside the enum, so the lambda cannot
    // run off its end.
    return std::unexpected(std::string("unknown document kind"));
  }();
  if (!read) return fail(VelkorError::tool(std::move(read.error())));

  DocumentText out;
  out.kind = *kind;
  // Taken before the move and the cut below, so it keeps the uncut length.
  out.full_bytes = read->text.size();
  out.text = std::move(read->text);
  out.sections = std::move(read->sections);
  if (out.text.size() > options.max_text_bytes) {
    out.text.resize(floor_char_boundary(out.text, options.max_text_bytes));
    out.truncated = true;
    const std::size_t lines = detail::line_at(out.text, out.text.size());
    std::erase_if(out.sections, [lines](const DocumentSection& s) { return s.line > lines; });
  }
  return out;
}

std::optional<Result<std::string>> read_office(std::string_view path, const PdfHelpers& pdf, std::string_view shown) {
  const auto kind = document_kind(shown.empty() ? path : shown);
  // None means "not handled here", unlike a failed Result, which means the reading was tried and
  // failed.
  if (!kind || *kind == DocumentKind::Workbook) return std::nullopt;
  DocumentReadOptions options;
  options.pdf = pdf;
  options.shown = std::string(shown);
  auto read = read_document(std::filesystem::path(path), options);
  if (!read) return Result<std::string>(fail(read.error()));
  return Result<std::string>(std::move(read->text));
}

}  // namespace velkor::office
