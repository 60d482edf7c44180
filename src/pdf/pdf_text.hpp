#pragma once
// How many pages a PDF has, and the text of its first pages as one labelled text. The text comes from the
// best source that yields any: the main window's page (pdf.js), then the file's own text layer; pages
// without text are rendered by the page and read by OCR, at most kOcrPageCap of them in one pass. Each
// source that is missing or fails drops out silently; only the input check and loading fail the call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/pdf_answers.hpp"

namespace velkor::pdf {

inline constexpr std::uint32_t kDefaultTextPages = 200;
inline constexpr std::size_t kOcrPageCap = 50;

// Reads the text of one encoded page image (PNG or JPEG); made anew for each pass that needs it.
using OcrReader = std::function<std::expected<std::string, std::string>(std::string_view encoded_image)>;

struct TextSources {
  // The page texts from the window's page, at most the limit; empty when no page extractor exists.
  std::function<std::expected<std::vector<std::string>, std::string>(const std::string& path, std::uint32_t max)>
      page_text;
  // Encoded images of the listed pages (from 1), in list order; empty when no renderer exists.
  std::function<std::expected<std::vector<std::vector<std::uint8_t>>, std::string>(
      const std::string& path, const std::vector<std::uint32_t>& pages)>
      render;
  // A fresh OCR reader, or the reason there is none.
  std::function<std::expected<OcrReader, std::string>()> make_ocr;
  // The text layer of the first `count` pages, one result per page; the poppler reader when empty.
  std::function<std::vector<std::expected<std::string, std::string>>(const std::filesystem::path& file,
                                                                     std::size_t count)>
      text_layer;
};

// {path, pages}
[[nodiscard]] std::expected<PdfPageCount, std::string> pdf_page_count(const std::string& path);

// {path, pages, extracted_pages, truncated, text}. `max_pages` none: 200; 0 counts as 1.
[[nodiscard]] std::expected<PdfText, std::string> pdf_extract_text(const std::string& path,
                                                                   std::optional<std::uint32_t> max_pages,
                                                                   const TextSources& sources);

// The poppler text layer of the first `count` pages.
std::vector<std::expected<std::string, std::string>> poppler_text_layer(const std::filesystem::path& file,
                                                                       std::size_t count);

}  // namespace velkor::pdf
