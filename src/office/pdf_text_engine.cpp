// Opening the PDF text module: once, on the first read, found beside the executable or where the build
// wrote it. A module that is missing or does not load makes each read answer why.

#include "office/pdf_text_engine.hpp"

#include "utils/log.hpp"

namespace velkor::office {

const std::expected<const PdfTextEngine*, std::string>& pdf_text_engine() {
  static const auto opened = [] {
    // VELKOR_PDF_TEXT_ENGINE_PATH: where this build wrote it.
    auto engine = find_module<PdfTextEngine>(kPdfTextModule, VELKOR_PDF_TEXT_ENGINE_PATH);
    // Poppler writes its parser complaints to standard error; they belong in the debug log, when it is
    // kept (a damaged page makes millions, each formatted before it is handed on).
    const bool kept = log::enabled(log::Level::Debug, VLOG_TARGET);
    if (engine) {
      (*engine)->route_messages(kept ? +[](const std::string& message) { VLOG_DEBUG("[pdf] {}", message); } : nullptr);
    }
    return engine;
  }();
  return opened;
}

}  // namespace velkor::office
