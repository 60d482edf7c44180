#include "pdf/edit_engine/qpdf_load.hpp"

#include <exception>

namespace velkor::pdf::detail {

std::expected<std::unique_ptr<QPDF>, std::string> load_document(const std::filesystem::path& path) {
  auto pdf = std::make_unique<QPDF>();
  // A damaged file that qpdf can repair loads with warnings; they are no failure of ours.
  pdf->setSuppressWarnings(true);
  try {
    pdf->processFile(path.c_str());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return pdf;
}

std::unique_ptr<QPDF> empty_document() {
  auto pdf = std::make_unique<QPDF>();
  pdf->setSuppressWarnings(true);
  pdf->emptyPDF();
  return pdf;
}

}  // namespace velkor::pdf::detail
