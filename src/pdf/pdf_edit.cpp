// The PDF edits, run in the PDF editing module (pdf_edit_engine.hpp), opened by the first of them. A module
// that is missing or does not load makes each edit answer why.

#include "pdf/pdf_edit.hpp"

#include "pdf/pdf_edit_engine.hpp"

namespace velkor::pdf {
namespace {

// The edit `call` of the module, or the reason it cannot be opened.
template <typename Call>
PdfResult with_engine(Call call) {
  const auto& engine = pdf_edit_engine();
  if (!engine) return std::unexpected(engine.error());
  return call(**engine);
}

}  // namespace

const std::expected<const PdfEditEngine*, std::string>& pdf_edit_engine() {
  // VELKOR_PDF_EDIT_ENGINE_PATH: where this build wrote it.
  static const auto opened = find_module<PdfEditEngine>(kPdfEditModule, VELKOR_PDF_EDIT_ENGINE_PATH);
  return opened;
}

PdfResult pdf_rotate(const std::string& input_path, const std::string& output_path, std::uint32_t degrees,
                     const std::optional<std::vector<std::uint32_t>>& pages) {
  return with_engine([&](const PdfEditEngine& e) { return e.rotate(input_path, output_path, degrees, pages); });
}

PdfResult pdf_extract_pages(const std::string& input_path, const std::vector<std::uint32_t>& pages,
                            const std::string& output_path) {
  return with_engine([&](const PdfEditEngine& e) { return e.extract_pages(input_path, pages, output_path); });
}

PdfResult pdf_compress(const std::string& input_path, const std::string& output_path) {
  return with_engine([&](const PdfEditEngine& e) { return e.compress(input_path, output_path); });
}

PdfResult pdf_merge(const std::vector<std::string>& input_paths, const std::string& output_path) {
  return with_engine([&](const PdfEditEngine& e) { return e.merge(input_paths, output_path); });
}

PdfResult pdf_images_to_pdf(const std::vector<std::string>& input_paths, const std::string& output_path) {
  return with_engine([&](const PdfEditEngine& e) { return e.images_to_pdf(input_paths, output_path); });
}

}  // namespace velkor::pdf
