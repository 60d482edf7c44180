#pragma once
// Loading through libqpdf, for the PDF editing module's sources only (the qpdf headers stay there).

#include <qpdf/QPDF.hh>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace velkor::pdf::detail {

// The whole document, read into memory (an edit may replace the file), without a password; the error is
// the library's own text.
[[nodiscard]] std::expected<std::unique_ptr<QPDF>, std::string> load_document(const std::filesystem::path& path);

// A new, empty document whose warnings go to the debug log.
std::unique_ptr<QPDF> empty_document();

}  // namespace velkor::pdf::detail
