#pragma once
// Office documents, PDFs, spreadsheets and decks as markdown text the model can read. Plain synchronous
// functions without state: each call opens the file, reads what it needs and closes it, so callers run
// them on a blocking worker. Failures are one-line message texts (Chinese, shown to the model unchanged),
// carried as VelkorError of kind Tool: show `error().detail()`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "office/limits.hpp"
#include "utils/error.hpp"

namespace velkor {
class ServiceBridges;
}

namespace velkor::office {

enum class DocumentKind : std::uint8_t {
  Word,                  // .docx
  Deck,                  // .pptx
  LegacyWorkbook,        // .xls
  OpenDocumentSheet,     // .ods
  OpenDocumentText,      // .odt
  OpenDocumentSlides,    // .odp
  Pdf,                   // .pdf
  Workbook,              // .xlsx: markdown tables without a header line (the Read tool adds its own)
};

// The kind a path names by its extension (letter case ignored), or none when it is no document these
// readers take (the caller then treats the file as plain text).
std::optional<DocumentKind> document_kind(std::string_view path);

enum class SectionKind : std::uint8_t { Page, Sheet, Slide };

// One page, sheet or slide that the text shows, with the line of the text where its heading stands.
struct DocumentSection {
  SectionKind kind = SectionKind::Page;
  std::uint32_t number = 0;  // 1-based page or slide number, 1-based sheet position
  std::string title;         // sheet name; empty for pages and slides
  std::size_t line = 0;      // 0-based line of the returned text where the section starts
};

// One rendered PDF page as 8-bit RGB, rows top to bottom.
struct PageImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// What the PDF reader uses beyond its own parser, each part optional: the shell's page text extractor and
// page renderer (the render bridge) and the OCR engine for pages without a text layer.
struct PdfHelpers {
  const ServiceBridges* bridges = nullptr;  // null: no shell, the file is parsed here
  // The recognised lines of a page joined by line feeds, or the engine's message. Empty: no OCR engine.
  std::function<std::expected<std::string, std::string>(const PageImage&)> ocr;
  std::uint32_t text_page_limit = 200;  // pages asked of the text extractor (and read here, without a shell)
  std::uint32_t ocr_page_limit = 50;    // pages rendered for OCR in one read
  // Stopped when the reading is no longer wanted (the tool's time is over): a PDF read here stops within a
  // few operators of its page.
  std::stop_token stop;
};

struct DocumentReadOptions {
  ReadLimits limits;
  // How the header line and the messages name the document, and the name its kind is told by: the path as
  // the caller wrote it, where the path read is that one resolved. Empty: the path read.
  std::string shown;
  PdfHelpers pdf;
  // The text is cut (at a character boundary) past this many bytes.
  std::size_t max_text_bytes = std::size_t{64} << 20;
};

struct DocumentText {
  DocumentKind kind = DocumentKind::Word;
  // The markdown: a header line naming the path, the format and its size, then the body (no header line for
  // Workbook).
  std::string text;
  std::vector<DocumentSection> sections;
  bool truncated = false;      // the text was cut at max_text_bytes
  std::uint64_t full_bytes = 0;  // the length before any cut
};

// Reads the document at `path`; the header line shows the path as given (or options.shown). A path that is
// no document (document_kind is none) fails with "不是可读取的办公文档: {path}".
[[nodiscard]] Result<DocumentText> read_document(const std::filesystem::path& path,
                                                 const DocumentReadOptions& options = {});

// The office-document reader: none when the path is no office document (.xlsx included, which goes to
// read_xlsx_to_markdown), else the markdown or the failure. `shown` as DocumentReadOptions::shown.
[[nodiscard]] std::optional<Result<std::string>> read_office(std::string_view path, const PdfHelpers& pdf = {},
                                                             std::string_view shown = {});

}  // namespace velkor::office
