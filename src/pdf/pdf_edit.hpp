#pragma once
// Editing PDF files on the local disk for the tools page: turning pages, writing a selection of pages to a
// new file, recompressing, joining files and making a PDF from images. Plain synchronous functions without
// state; callers run them on a blocking worker. Every failure is one message text for the user.
//
// Pages of real files often take their Resources, MediaBox, CropBox and Rotate from a node of the page
// tree; every operation that moves or turns pages pushes those onto each page first, so a page keeps its
// look wherever it goes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pdf/pdf_answers.hpp"

namespace velkor::pdf {

using PdfResult = std::expected<PdfOutput, std::string>;

// {output, degrees, rotated_pages, total_pages}. `pages` none: every page; listed twice: turned twice.
[[nodiscard]] PdfResult pdf_rotate(const std::string& input_path, const std::string& output_path,
                                   std::uint32_t degrees, const std::optional<std::vector<std::uint32_t>>& pages);

// {output, pages, requested}: the distinct pages in ascending order, in a document of their own.
[[nodiscard]] PdfResult pdf_extract_pages(const std::string& input_path, const std::vector<std::uint32_t>& pages,
                                          const std::string& output_path);

// {output, pages, removed_objects, recompressed_streams, size_before, size_after, saved_bytes}.
[[nodiscard]] PdfResult pdf_compress(const std::string& input_path, const std::string& output_path);

// {output, pages, sources}: the inputs' pages in order, one bookmark "Page_N" per input with pages.
[[nodiscard]] PdfResult pdf_merge(const std::vector<std::string>& input_paths, const std::string& output_path);

// {output, pages, sources}: one page per image, 1 px = 1 pt; JPEG kept as it is, others Flate.
[[nodiscard]] PdfResult pdf_images_to_pdf(const std::vector<std::string>& input_paths, const std::string& output_path);

inline constexpr std::uint64_t kMaxImagePixels = 50'000'000;

}  // namespace velkor::pdf
