// PDF files: the text layer of every page, through the shell's extractor when it is there, else through
// poppler; pages without a text layer are rendered (by the shell) and read by the OCR engine. A document
// without any text layer is read by OCR alone, at most the OCR page limit of its first pages.

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/service_bridges.hpp"
#include "core/texts.hpp"
#include "imaging/codec.hpp"
#include "office/pdf_text_engine.hpp"
#include "office/readers.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::office::detail {
namespace {


// Converts the decoder's four bytes per pixel into the three the OCR engine is given, dropping the
// fourth. An undecodable image returns the decoder's own message, which each caller handles its
// own way.
std::expected<PageImage, std::string> decode_page(const std::vector<std::uint8_t>& encoded) {
  auto image = imaging::decode_image(
      std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
  if (!image) return std::unexpected(image.error());
  PageImage page{image->width, image->height, {}};
  // The width is widened before multiplying, so the product is computed in std::size_t rather than
  // in the narrower type of the dimensions.
  const std::size_t pixels = std::size_t{image->width} * image->height;
  page.rgb.resize(pixels * 3);
  // The second condition guards against a pixel buffer shorter than the dimensions claim: copying
  // stops there and the remaining pixels keep the zeros from resize. Pixel 2, for instance, goes
  // from rgba bytes 8 to 10 into rgb bytes 6 to 8.
  for (std::size_t i = 0; i < pixels && i * 4 + 3 < image->rgba.size(); ++i) {
    std::copy_n(&image->rgba[i * 4], 3, &page.rgb[i * 3]);
  }
  return page;
}

std::string ocr_block(std::uint32_t number, std::string_view text) {
  return fmt::format("--- Page {} (OCR) ---\n{}\n", number, trim_white_space(text));
}

std::string failed_block(std::uint32_t number, std::string_view error) {
  return render(TextCode::OfficePdfOcrPageFailed, {std::to_string(number), error});
}

std::string scanned_failure(std::string_view path, std::string_view why) {
  return render(TextCode::OfficePdfScannedNoOcr, {path, why});
}

void add_sections(Rendered& rendered, const std::string& body, std::size_t header_lines,
                  const std::vector<std::pair<std::uint32_t, std::size_t>>& starts) {
  LineCounter lines(body);
  for (const auto& [number, offset] : starts) {
    rendered.sections.push_back(DocumentSection{SectionKind::Page, number, {}, lines.line_at(offset) + header_lines});
  }
}

// A document without any text layer: its first pages rendered and read by OCR. `pages` is the document's
// page count as the caller knows it.
Read read_scanned(const Source& source, std::size_t pages, const PdfHelpers& helpers) {
  const std::string_view path = source.shown;
  // Checked here as well as in read_pdf, because the poppler path also ends up here when it finds
  // no text, possibly without any bridge.
  if (helpers.bridges == nullptr || !helpers.bridges->render_pdf.is_set()) {
    return std::unexpected(scanned_failure(path, render_bridge::kRenderUnavailable));
  }
  // The engine is checked before rendering, so no pages are rendered that nothing could read.
  if (!helpers.ocr) return std::unexpected(scanned_failure(path, text_pattern(TextCode::OfficePdfNoOcrEngine)));
  // No page list is passed, only a limit; the numbering below takes image k to be page k + 1.
  auto images = helpers.bridges->render_pdf_pages(std::string(source.file), std::nullopt, helpers.ocr_page_limit);
  if (!images) return std::unexpected(scanned_failure(path, images.error()));
  std::string body;
  std::vector<std::pair<std::uint32_t, std::size_t>> starts;
  std::optional<std::string> first_error;
  bool recognised = false;
  for (std::size_t k = 0; k < images->size(); ++k) {
    const auto number = static_cast<std::uint32_t>(k + 1);
    auto page = decode_page((*images)[k]);
    // An image that does not decode ends the whole read, whereas an OCR failure below costs only
    // its own page.
    if (!page) return std::unexpected(render(TextCode::PdfRenderPageUndecodable, {std::to_string(number), page.error()}));
    auto text = helpers.ocr(*page);
    if (!text) {
      if (!first_error) first_error = text.error();
      body += failed_block(number, text.error());
      continue;
    }
    // A page on which OCR finds nothing leaves no block and no section, and does not count as
    // recognised.
    if (trim_white_space(*text).empty()) continue;
    starts.emplace_back(number, body.size());
    body += ocr_block(number, *text);
    recognised = true;
  }
  // The flag is needed because the body may be non-empty while holding nothing but failure blocks.
  if (!recognised) {
    // When the engine failed on every page, its message is what tells the reader what to fix.
    std::string failure = render(TextCode::OfficePdfScannedNothingRead, {path});
    if (first_error) failure += render(TextCode::OfficePdfOcrFailedNote, {*first_error});
    return std::unexpected(failure);
  }
  const std::string note =
      pages > images->size() ? render(TextCode::OfficePdfOcrPagesNote, {std::to_string(pages), std::to_string(images->size())}) : std::string();
  Rendered rendered;
  rendered.text = fmt::format("{} (pdf OCR, {} chars, {} pages{})\n{}", path, body.size(), images->size(), note,
                              trim_white_space(body));
  add_sections(rendered, body, 1, starts);
  return rendered;
}

// The shell's extractor and renderer; none when any step fails, and the file is then parsed here.
std::optional<Rendered> read_through_bridge(const Source& source, const PdfHelpers& helpers) {
  const std::string_view path = source.shown;
  // Dereferenced without a check: read_pdf calls this only when the bridges exist and both the
  // extractor and the renderer are set.
  const ServiceBridges& bridges = *helpers.bridges;
  auto texts = bridges.extract_pdf_texts(std::string(source.file), helpers.text_page_limit);
  if (!texts) {
    VLOG_DEBUG("[pdf] text bridge failed, parsing the file: {}", texts.error());
    return std::nullopt;
  }
  const std::size_t pages = texts->size();
  std::vector<std::uint32_t> image_pages;
  // Blocks are kept with their page number because text pages and OCR pages are collected in two
  // separate passes and merged by the sort further down.
  struct Entry {
    std::uint32_t number;
    std::string block;
  };
  std::vector<Entry> entries;
  for (std::size_t k = 0; k < pages; ++k) {
    const auto number = static_cast<std::uint32_t>(k + 1);
    const std::string text = sanitize_utf8((*texts)[k]);
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) {
      image_pages.push_back(number);
    } else {
      entries.push_back({number, fmt::format("--- Page {} ---\n{}\n", number, trimmed)});
    }
  }
  if (entries.empty()) {
    auto scanned = read_scanned(source, pages, helpers);
    // The OCR error is dropped here, so that the local parse gets its turn; if that finds no text
    // either, read_pdf calls read_scanned again and reports that result.
    if (!scanned) return std::nullopt;
    return std::move(*scanned);
  }
  // With 30 pages lacking text and a limit of 20, the first 20 go to OCR and 10 are left over for
  // the closing note.
  const std::size_t chosen = std::min<std::size_t>(image_pages.size(), helpers.ocr_page_limit);
  const std::size_t left_over = image_pages.size() - chosen;
  if (chosen > 0) {
    const std::vector<std::uint32_t> ocr_pages(image_pages.begin(), image_pages.begin() + static_cast<std::ptrdiff_t>(chosen));
    auto images = bridges.render_pdf_pages(std::string(source.file), ocr_pages, static_cast<std::uint32_t>(chosen));
    if (!images) {
      VLOG_DEBUG("[pdf] render bridge failed, parsing the file: {}", images.error());
      return std::nullopt;
    }
    // Image k belongs to ocr_pages[k]; the smaller of the two sizes keeps the index valid if the
    // renderer returns a different number of images than asked.
    for (std::size_t k = 0; k < std::min(images->size(), ocr_pages.size()); ++k) {
      auto page = decode_page((*images)[k]);
      if (!page) {
        VLOG_DEBUG("[pdf] page {} of the render bridge does not decode, parsing the file: {}", ocr_pages[k], page.error());
        return std::nullopt;
      }
      // A missing engine is treated like a failed page: its message takes the page's place, and
      // the text already extracted from other pages is still returned.
      auto text = helpers.ocr ? helpers.ocr(*page) : std::expected<std::string, std::string>(std::unexpected(render(TextCode::OfficePdfNoOcrEngine)));
      if (!text) {
        entries.push_back({ocr_pages[k], failed_block(ocr_pages[k], text.error())});
      } else if (!trim_white_space(*text).empty()) {
        entries.push_back({ocr_pages[k], ocr_block(ocr_pages[k], *text)});
      }
    }
  }
  // Text pages 1 and 3 with OCR page 2 arrive as 1, 3, 2. Sorting restores the reading order and
  // gives add_sections the ascending offsets it requires.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.number < b.number; });
  std::string body;
  std::vector<std::pair<std::uint32_t, std::size_t>> starts;
  for (const Entry& e : entries) {
    starts.emplace_back(e.number, body.size());
    body += e.block;
  }
  // Appended after every page block, so the recorded offsets stay valid.
  if (left_over > 0) {
    body += render(TextCode::OfficePdfPagesLeftOver,
                   {fmt::format("{}", left_over), fmt::format("{}", helpers.ocr_page_limit)});
  }
  Rendered rendered;
  const std::string header =
      chosen > 0 ? fmt::format("{} (pdf mixed, {} chars, {} pages, {} pages OCR)", path, body.size(), pages, chosen)
                 : fmt::format("{} (pdf parsed, {} chars, {} pages)", path, body.size(), pages);
  rendered.text = fmt::format("{}\n{}", header, trim_white_space(body));
  add_sections(rendered, body, 1, starts);
  return rendered;
}

}  // namespace

Read read_pdf(const Source& source, const ReadLimits& limits, const PdfHelpers& helpers) {
  const std::string_view path = source.shown;
  // Both services are required, since a document with mixed pages needs extraction and rendering.
  // With only the renderer set, poppler supplies the text and read_scanned can still use the
  // renderer.
  if (helpers.bridges != nullptr && helpers.bridges->render_pdf.is_set() && helpers.bridges->extract_pdf_text.is_set()) {
    if (auto bridged = read_through_bridge(source, helpers)) return std::move(*bridged);
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(std::filesystem::path(source.file), ec);
  // Refuses an oversized file before loading it. INT_MAX is a bound too because from_bytes takes
  // the size as an int. A failed size query is not an error yet; the read below decides.
  if (!ec && (size > limits.pdf_bytes || size > static_cast<std::uintmax_t>(INT_MAX))) {
    return std::unexpected(
        render(TextCode::OfficePdfTooLarge, {fmt::format("{}", size), fmt::format("{}", limits.pdf_bytes)}));
  }
  auto bytes = read_file_bytes(std::filesystem::path(source.file));
  if (!bytes) return std::unexpected(render(TextCode::OfficePdfUnread, {bytes.error().detail()}));
  // Checked again on the bytes actually read, as the size query may have failed or the file may
  // have grown since.
  if (bytes->size() > limits.pdf_bytes || bytes->size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(render(TextCode::OfficePdfReadTooLarge, {fmt::format("{}", limits.pdf_bytes)}));
  }
  const auto& engine = pdf_text_engine();
  if (!engine) return std::unexpected(render(TextCode::OfficePdfUnread, {engine.error()}));
  // Read here as the window reads it: its pages and its drawing operators, and no further once the tool's
  // time is over.
  PdfTextBounds bounds{.max_pages = helpers.text_page_limit};
  // The bounds take a plain function pointer, so the lambda captures nothing and receives the stop
  // token through `context`. The const_cast only gets the pointer through void*; the token is read
  // as const again.
  bounds.stopped = [](void* stop) { return static_cast<const std::stop_token*>(stop)->stop_requested(); };
  bounds.context = const_cast<std::stop_token*>(&helpers.stop);
  const PdfTextLayer layer =
      (*engine)->from_bytes(reinterpret_cast<const char*>(bytes->data()), static_cast<int>(bytes->size()), bounds);
  // Tested before `open`, whose default is Unreadable: a stopped read still carrying that default
  // would otherwise be reported as an invalid file.
  if (layer.stop == PdfTextLayer::Stop::Stopped) return std::unexpected(render(TextCode::OfficePdfReadStopped));
  if (layer.open == PdfTextLayer::Open::Unreadable) {
    return std::unexpected(render(TextCode::OfficePdfInvalid));
  }
  if (layer.open == PdfTextLayer::Open::Locked) {
    return std::unexpected(render(TextCode::OfficePdfLocked));
  }

  const int pages = layer.pages;
  std::string body;
  std::vector<std::pair<std::uint32_t, std::size_t>> starts;
  for (std::size_t i = 0; i < layer.texts.size(); ++i) {
    const auto& utf8 = layer.texts[i];
    // Pages without text are skipped but still counted, so later pages keep their real numbers.
    if (!utf8) continue;
    const std::string text = sanitize_utf8(*utf8);
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) continue;
    starts.emplace_back(static_cast<std::uint32_t>(i + 1), body.size());
    body += fmt::format("--- Page {} ---\n{}\n", i + 1, trimmed);
  }
  // Where the reading stopped, and why: the rest of the document is not read.
  const std::string first_unread = fmt::format("{}", layer.texts.size() + 1);
  // The page where a bound was hit is not among the texts, so 12 texts mean page 13 is the first
  // unread. These notes also make the body non-empty, so a read cut short by a bound does not go
  // on to OCR even if no text was found.
  if (layer.stop == PdfTextLayer::Stop::PageOperators) {
    body += render(TextCode::OfficePdfPageTooManyOperators, {first_unread, fmt::format("{}", bounds.page_operators)});
  } else if (layer.stop == PdfTextLayer::Stop::DocumentOperators) {
    body += render(TextCode::OfficePdfTooManyOperators, {first_unread, fmt::format("{}", bounds.document_operators)});
  } else if (layer.stop == PdfTextLayer::Stop::PageContent) {
    body += render(TextCode::OfficePdfPageContentTooLarge, {first_unread, fmt::format("{}", bounds.page_content_bytes)});
  } else if (layer.stop == PdfTextLayer::Stop::DocumentContent) {
    body += render(TextCode::OfficePdfContentTooLarge, {first_unread, fmt::format("{}", bounds.document_content_bytes)});
  } else if (layer.stop == PdfTextLayer::Stop::PageDraws) {
    body += render(TextCode::OfficePdfPageTooManyDraws, {first_unread, fmt::format("{}", bounds.page_draws)});
  } else if (layer.stop == PdfTextLayer::Stop::DocumentDraws) {
    // This covers the page limit: 300 pages with a maximum of 200 name page 201 as the first
    // unread. The body must already hold text, otherwise the note alone would keep a scanned
    // document from reaching read_scanned.
    body += render(TextCode::OfficePdfTooManyDraws, {first_unread, fmt::format("{}", bounds.document_draws)});
  } else if (pages > 0 && layer.texts.size() < static_cast<std::size_t>(pages) && !body.empty()) {
    body += render(TextCode::OfficePdfPagesNotRead, {first_unread, fmt::format("{}", pages), fmt::format("{}", bounds.max_pages)});
  }
  // The page count is clamped at zero because a negative int would become a huge std::size_t and
  // trigger the note about unread pages.
  if (body.empty()) return read_scanned(source, static_cast<std::size_t>(std::max(pages, 0)), helpers);
  Rendered rendered;
  rendered.text = fmt::format("{} (pdf parsed, {} chars, {} pages)\n{}", path, body.size(), pages, trim_white_space(body));
  add_sections(rendered, body, 1, starts);
  return rendered;
}

Read read_pdf(const Source& source, const ReadLimits& limits) { return read_pdf(source, limits, PdfHelpers{}); }

}  // namespace velkor::office::detail
