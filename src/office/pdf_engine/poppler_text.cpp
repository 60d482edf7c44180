// The PDF text module (velkor-pdf-text.so): text layers read with poppler, handed to the program through
// the table of pdf_text_engine.hpp.

#include "office/pdf_text_engine.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <memory>

namespace velkor::office {
namespace {

void route_messages(void (*sink)(const std::string& message)) {
  poppler::set_debug_error_function(
      [](const std::string& message, void* closure) {
        reinterpret_cast<void (*)(const std::string&)>(closure)(message);
      },
      reinterpret_cast<void*>(sink));
}

PdfTextLayer layer_of(std::unique_ptr<poppler::document> doc, std::size_t max_pages) {
  PdfTextLayer out;
  if (!doc) return out;
  if (doc->is_locked()) {
    out.open = PdfTextLayer::Open::Locked;
    return out;
  }
  out.open = PdfTextLayer::Open::Ok;
  out.pages = std::max(0, doc->pages());
  const std::size_t n = std::min<std::size_t>(max_pages, static_cast<std::size_t>(out.pages));
  for (std::size_t i = 0; i < n; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(i)));
    if (!page) {
      out.texts.emplace_back(std::nullopt);
      continue;
    }
    const poppler::byte_array bytes = page->text().to_utf8();
    out.texts.emplace_back(std::string(bytes.begin(), bytes.end()));
  }
  return out;
}

PdfTextLayer from_file(const std::string& path, std::size_t max_pages) {
  return layer_of(std::unique_ptr<poppler::document>(poppler::document::load_from_file(path)), max_pages);
}

PdfTextLayer from_bytes(const char* data, int size, std::size_t max_pages) {
  return layer_of(std::unique_ptr<poppler::document>(poppler::document::load_from_raw_data(data, size)), max_pages);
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
