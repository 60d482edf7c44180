#pragma once
// PDF text layers are read with poppler, which brings nine libraries nothing else of the program uses (its
// core, NSS and NSPR for signatures, OpenJPEG); only reading a PDF's text needs it. It lives in a module
// of its own, velkor-pdf-text.so, opened by the first read (pdf_text_engine.cpp) and handing back this
// table; nothing of poppler loads at the program's start. Both sides are built from these declarations in
// one build; the table's version and the sizes of what crosses it refuse a module from another build.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/module_loader.hpp"

namespace velkor::office {

// A document's text layer as poppler reads it.
struct PdfTextLayer {
  enum class Open { Ok, Unreadable, Locked };
  Open open = Open::Unreadable;
  // The document's page count (0 unless open).
  int pages = 0;
  // The UTF-8 text of its first pages, as many as asked for and it has and the bounds let be read; nullopt
  // for a page poppler cannot make.
  std::vector<std::optional<std::string>> texts;
  // Why the read ended before the pages asked for: a page's drawing operators, the document's, the
  // caller's stop, the bytes a page's contents unpack to (the forms it draws included) or the document's,
  // or the XObjects a page draws or the document's. The page it stopped in is not among the texts.
  enum class Stop { None, PageOperators, DocumentOperators, Stopped, PageContent, DocumentContent, PageDraws, DocumentDraws };
  Stop stop = Stop::None;
};

// How far a read goes: the pages and drawing operators the window's own reading takes (a page of a few
// kilobytes can draw millions of operators, and a content stream shared by fifty pages kept a core busy
// for minutes), the bytes their contents unpack to (the operands before an operator are read without a
// check), each form, annotation appearance and soft mask counted every time it is drawn, the XObjects
// and soft masks drawn (the check is not reached while small forms are drawn, each some tens of
// microseconds), and a stop the caller may pull (asked before each page and every few operators).
struct PdfTextBounds {
  std::size_t max_pages = 200;
  std::uint64_t page_operators = 1'000'000;
  std::uint64_t document_operators = 4'000'000;
  std::uint64_t page_content_bytes = 32ull << 20;
  std::uint64_t document_content_bytes = 128ull << 20;
  std::uint64_t page_draws = 50'000;
  std::uint64_t document_draws = 250'000;
  bool (*stopped)(void* context) = nullptr;
  void* context = nullptr;
};

inline constexpr int kPdfTextEngineVersion = 4;

struct PdfTextEngine {
  int version = 0;
  std::size_t shapes = 0;
  // Where poppler's own complaints about a file go (once, before the first read); nowhere for a null sink.
  void (*route_messages)(void (*sink)(const std::string& message)) = nullptr;
  // The text layer of the first pages of a file, or of a document in memory (which must outlive the call
  // only), within the bounds.
  PdfTextLayer (*from_file)(const std::string& path, const PdfTextBounds& bounds) = nullptr;
  PdfTextLayer (*from_bytes)(const char* data, int size, const PdfTextBounds& bounds) = nullptr;
};

// A fingerprint of the records that cross the table: a module built against other declarations differs.
inline constexpr std::size_t pdf_text_engine_shapes() {
  return sizeof(PdfTextEngine) ^ sizeof(PdfTextLayer) << 8 ^ sizeof(std::optional<std::string>) << 16 ^
         sizeof(PdfTextBounds) << 24;
}

// The module as the loader opens it (utils/module_loader.hpp).
inline constexpr ModuleKind kPdfTextModule{.name = "PDF 文本组件",
                                           .file = "velkor-pdf-text.so",
                                           .entry = "velkor_pdf_text_engine",
                                           .version = kPdfTextEngineVersion,
                                           .shapes = pdf_text_engine_shapes()};

// The module of this program, opened once (beside the executable, else where the build wrote it), its
// poppler messages routed to the debug log; every later call answers what the first did.
const std::expected<const PdfTextEngine*, std::string>& pdf_text_engine();

}  // namespace velkor::office
