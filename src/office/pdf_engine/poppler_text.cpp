// The PDF text module (velkor-pdf-text.so): text layers read with poppler, handed to the program through
// the table of pdf_text_engine.hpp. Poppler's own document and text device are used (not its C++ wrapper)
// for the one thing the wrapper lacks: the check poppler makes every few drawing operators of a page,
// where a read past its bounds, or one its caller stopped, ends.

#include "office/pdf_text_engine.hpp"

#include <poppler/Error.h>
#include <poppler/GlobalParams.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/Stream.h>
#include <poppler/TextOutputDev.h>
#include <poppler/goo/GooString.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace velkor::office {
namespace {

void (*message_sink)(const std::string& message) = nullptr;

void route_messages(void (*sink)(const std::string& message)) {
  message_sink = sink;
  setErrorCallback([](ErrorCategory, Goffset pos, const char* message) {
    if (message_sink == nullptr || message == nullptr) return;
    message_sink(pos >= 0 ? std::string(message) + " (at byte " + std::to_string(pos) + ")" : std::string(message));
  });
}

// Poppler's settings, made once before the first document (its wrapper did this at load).
void ensure_global_params() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!globalParams) globalParams = std::make_unique<GlobalParams>();
  });
}

// What poppler's check is told: it comes about every eleven operators a page draws (forms it draws
// included), so the count it keeps is the operators drawn to within a few.
constexpr std::uint64_t kOperatorsPerCheck = 11;

struct Reading {
  const PdfTextBounds& bounds;
  std::uint64_t page_operators = 0;
  std::uint64_t document_operators = 0;
  PdfTextLayer::Stop stop = PdfTextLayer::Stop::None;
};

bool abort_check(void* data) {
  auto& r = *static_cast<Reading*>(data);
  r.page_operators += kOperatorsPerCheck;
  r.document_operators += kOperatorsPerCheck;
  if (r.bounds.stopped != nullptr && r.bounds.stopped(r.bounds.context)) r.stop = PdfTextLayer::Stop::Stopped;
  else if (r.page_operators > r.bounds.page_operators) r.stop = PdfTextLayer::Stop::PageOperators;
  else if (r.document_operators > r.bounds.document_operators) r.stop = PdfTextLayer::Stop::DocumentOperators;
  return r.stop != PdfTextLayer::Stop::None;
}

// A page's text as poppler's wrapper made it: its physical layout, read in device space at 72 dpi over
// the page's crop box (turned for a page turned by a quarter).
std::optional<std::string> page_text(PDFDoc& doc, int number, Reading& reading) {
  Page* page = doc.getPage(number);
  if (page == nullptr) return std::nullopt;
  TextOutputDev device(nullptr, true, 0, false, false);
  if (!device.isOk()) return std::nullopt;
  reading.page_operators = 0;
  doc.displayPage(&device, number, 72, 72, 0, false, true, false, &abort_check, &reading);
  if (reading.stop != PdfTextLayer::Stop::None) return std::nullopt;
  const PDFRectangle* box = page->getCropBox();
  double width = box->x2 - box->x1;
  double height = box->y2 - box->y1;
  if (page->getRotate() == 90 || page->getRotate() == 270) std::swap(width, height);
  const std::unique_ptr<GooString> text(device.getText(0, 0, width, height));
  if (!text) return std::string();
  return text->toStr();
}

PdfTextLayer layer_of(std::unique_ptr<PDFDoc> doc, const PdfTextBounds& bounds) {
  PdfTextLayer out;
  if (!doc) return out;
  if (!doc->isOk()) {
    if (doc->getErrorCode() == errEncrypted) out.open = PdfTextLayer::Open::Locked;
    return out;
  }
  out.open = PdfTextLayer::Open::Ok;
  out.pages = std::max(0, doc->getNumPages());
  const std::size_t n = std::min<std::size_t>(bounds.max_pages, static_cast<std::size_t>(out.pages));
  Reading reading{bounds};
  for (std::size_t i = 0; i < n; ++i) {
    auto text = page_text(*doc, static_cast<int>(i + 1), reading);
    if (reading.stop != PdfTextLayer::Stop::None) {
      out.stop = reading.stop;
      break;
    }
    out.texts.push_back(std::move(text));
  }
  return out;
}

PdfTextLayer from_file(const std::string& path, const PdfTextBounds& bounds) {
  ensure_global_params();
  return layer_of(std::make_unique<PDFDoc>(std::make_unique<GooString>(path)), bounds);
}

PdfTextLayer from_bytes(const char* data, int size, const PdfTextBounds& bounds) {
  ensure_global_params();
  // The stream reads the caller's bytes in place; the document owns (and deletes) the stream.
  auto* stream = new MemStream(data, 0, size, Object(objNull));
  return layer_of(std::make_unique<PDFDoc>(stream), bounds);
}

}  // namespace
}  // namespace velkor::office

extern "C" __attribute__((visibility("default"))) const velkor::office::PdfTextEngine* velkor_pdf_text_engine() {
  using namespace velkor::office;
  static const PdfTextEngine table{.version = kPdfTextEngineVersion,
                                   .shapes = pdf_text_engine_shapes(),
                                   .route_messages = &route_messages,
                                   .from_file = &from_file,
                                   .from_bytes = &from_bytes};
  return &table;
}
