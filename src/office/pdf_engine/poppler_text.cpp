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

// Poppler's settings, made once before the first document (its wrapper did this at load).
void ensure_global_params() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!globalParams) globalParams = std::make_unique<GlobalParams>();
  });
}

void (*message_sink)(const std::string& message) = nullptr;

// Poppler complains once per operand past an operator's most: a damaged stream makes millions of the same
// line. A read passes on its first complaints and counts the rest, told in one line at its end.
constexpr std::uint64_t kMessagesPerRead = 64;
thread_local std::uint64_t messages_this_read = 0;

// Called before the first read. Without a sink poppler is quiet, and makes no text of a complaint at all.
void route_messages(void (*sink)(const std::string& message)) {
  ensure_global_params();
  message_sink = sink;
  if (sink == nullptr) {
    globalParams->setErrQuiet(true);
    setErrorCallback(nullptr);
    return;
  }
  setErrorCallback([](ErrorCategory, Goffset pos, const char* message) {
    if (message_sink == nullptr || message == nullptr) return;
    if (++messages_this_read > kMessagesPerRead) return;
    message_sink(pos >= 0 ? std::string(message) + " (at byte " + std::to_string(pos) + ")" : std::string(message));
  });
}

void tell_messages_left_out() {
  if (message_sink != nullptr && messages_this_read > kMessagesPerRead)
    message_sink(std::to_string(messages_this_read - kMessagesPerRead) + " more complaints of this document not shown");
  messages_this_read = 0;
}

// What poppler's check is told: it comes about every eleven operators a page draws (forms it draws
// included), so the count it keeps is the operators drawn to within a few.
constexpr std::uint64_t kOperatorsPerCheck = 11;

struct Reading {
  const PdfTextBounds& bounds;
  std::uint64_t page_operators = 0;
  std::uint64_t document_operators = 0;
  std::uint64_t document_bytes = 0;
  PdfTextLayer::Stop stop = PdfTextLayer::Stop::None;
};

bool caller_stopped(const PdfTextBounds& bounds) { return bounds.stopped != nullptr && bounds.stopped(bounds.context); }

bool abort_check(void* data) {
  auto& r = *static_cast<Reading*>(data);
  r.page_operators += kOperatorsPerCheck;
  r.document_operators += kOperatorsPerCheck;
  if (caller_stopped(r.bounds)) r.stop = PdfTextLayer::Stop::Stopped;
  else if (r.page_operators > r.bounds.page_operators) r.stop = PdfTextLayer::Stop::PageOperators;
  else if (r.document_operators > r.bounds.document_operators) r.stop = PdfTextLayer::Stop::DocumentOperators;
  return r.stop != PdfTextLayer::Stop::None;
}

// The bytes one content stream unpacks to, counted up to one past `most`.
std::uint64_t unpacked_bytes(Object stream, std::uint64_t most) {
  if (!stream.isStream()) return 0;
  Stream* s = stream.getStream();
  s->reset();
  std::uint64_t n = 0;
  unsigned char buffer[16384];
  while (n <= most) {
    const int got = s->doGetChars(static_cast<int>(sizeof buffer), buffer);
    if (got <= 0) break;
    n += static_cast<std::uint64_t>(got);
  }
  s->close();
  return n;
}

// Poppler asks the abort check after a drawing operator only: the operands before one are read with no
// check at all, so a page of nothing but operands (a few kilobytes unpacking to megabytes of "0 ") was
// read for seconds a megabyte past any bound or stop. A page's contents are unpacked and counted before it
// is drawn, up to its bound and what is left of the document's.
PdfTextLayer::Stop check_contents(Page& page, Reading& reading) {
  const PdfTextBounds& bounds = reading.bounds;
  const std::uint64_t left = bounds.document_content_bytes - std::min(bounds.document_content_bytes, reading.document_bytes);
  const std::uint64_t most = std::min(bounds.page_content_bytes, left);
  Object contents = page.getContents();
  std::uint64_t bytes = 0;
  if (contents.isArray()) {
    for (int i = 0; i < contents.arrayGetLength() && bytes <= most; ++i) bytes += unpacked_bytes(contents.arrayGet(i), most - bytes);
  } else {
    bytes = unpacked_bytes(std::move(contents), most);
  }
  reading.document_bytes += bytes;
  if (bytes <= most) return PdfTextLayer::Stop::None;
  return bytes > bounds.page_content_bytes ? PdfTextLayer::Stop::PageContent : PdfTextLayer::Stop::DocumentContent;
}

// A page's text as poppler's wrapper made it: its physical layout, read in device space at 72 dpi over
// the page's crop box (turned for a page turned by a quarter).
std::optional<std::string> page_text(PDFDoc& doc, int number, Reading& reading) {
  Page* page = doc.getPage(number);
  if (page == nullptr) return std::nullopt;
  if (caller_stopped(reading.bounds)) {
    reading.stop = PdfTextLayer::Stop::Stopped;
    return std::nullopt;
  }
  reading.stop = check_contents(*page, reading);
  if (reading.stop != PdfTextLayer::Stop::None) return std::nullopt;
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
  messages_this_read = 0;
  PdfTextLayer out = layer_of(std::make_unique<PDFDoc>(std::make_unique<GooString>(path)), bounds);
  tell_messages_left_out();
  return out;
}

PdfTextLayer from_bytes(const char* data, int size, const PdfTextBounds& bounds) {
  ensure_global_params();
  // The stream reads the caller's bytes in place; the document owns (and deletes) the stream.
  auto* stream = new MemStream(data, 0, size, Object(objNull));
  messages_this_read = 0;
  PdfTextLayer out = layer_of(std::make_unique<PDFDoc>(stream), bounds);
  tell_messages_left_out();
  return out;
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
