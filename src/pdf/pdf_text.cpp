/*
 * Counts a PDF's pages and extracts their text. Both entry points go through check_and_count, so a
 * bad path or an editing module that does not open ends the call before any text is sought.
 * pdf_extract_text then tries the page_text source, with OCR for its blank pages, next the file's
 * text layer and, when that is wholly blank, OCR of the first pages. A source that fails leads on
 * to the next step or leaves a message in the text; only the initial check turns into an error.
 */
#include "pdf/pdf_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

#include "core/texts.hpp"
#include "office/pdf_text_engine.hpp"
#include "pdf/pdf_edit_engine.hpp"
#include "pdf/pdf_paths.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::pdf {
namespace {

struct Loaded {
  std::filesystem::path path;
  std::size_t pages = 0;
};

// page_count loads the whole document without a password, so a file that qpdf cannot open stops
// here. The module's and the library's reasons are wrapped in the same message.
std::expected<Loaded, std::string> check_and_count(const std::string& text) {
  auto path = ensure_input_file(text);
  if (!path) return std::unexpected(path.error());
  const auto& engine = pdf_edit_engine();
  if (!engine) return std::unexpected(velkor::render(TextCode::PdfLoadFailed, {engine.error()}));
  auto pages = (*engine)->page_count(*path);
  if (!pages) return std::unexpected(velkor::render(TextCode::PdfLoadFailed, {pages.error()}));
  return Loaded{*path, *pages};
}

std::string text_block(std::uint32_t page, std::string_view text) {
  return fmt::format("--- Page {} ---\n{}\n", page, trim_white_space(text));
}

std::string ocr_block(std::uint32_t page, std::string_view text) {
  return fmt::format("--- Page {} (OCR) ---\n{}\n", page, trim_white_space(text));
}

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// OCR blocks of the listed pages, each headed by its page number; anything that fails is skipped.
std::string ocr_pages(const TextSources& sources, const std::string& path, const std::vector<std::uint32_t>& pages,
                      std::size_t* images_returned) {
  if (!sources.render || !sources.make_ocr || pages.empty()) return {};
  auto images = sources.render(path, pages);
  if (!images) return {};
  if (images_returned != nullptr) *images_returned = images->size();
  // Made only after rendering has succeeded; one reader serves all images of this call.
  auto reader = sources.make_ocr();
  if (!reader) return {};
  std::string out;
  // Images are matched to pages by position, so the loop stops at the shorter list: pages {2, 5,
  // 9} with two images give blocks for 2 and 5.
  const std::size_t n = std::min(images->size(), pages.size());
  for (std::size_t k = 0; k < n; ++k) {
    const auto& image = (*images)[k];
    auto text = (*reader)(std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
    if (text && !blank(*text)) out += ocr_block(pages[k], *text);
  }
  return out;
}

// limit is the page limit of the request, not the number read: 30 pages with limit 10 are
// truncated, 10 pages with limit 10 are not.
PdfText answer(const Loaded& doc, std::size_t extracted, std::uint32_t limit, std::string text) {
  return PdfText{.path = doc.path.string(),
                 .pages = doc.pages,
                 .extracted_pages = extracted,
                 .truncated = doc.pages > limit,
                 .text = std::move(text)};
}

}  // namespace

std::expected<PdfPageCount, std::string> pdf_page_count(const std::string& path) {
  auto doc = check_and_count(path);
  if (!doc) return std::unexpected(doc.error());
  return PdfPageCount{.path = doc->path.string(), .pages = doc->pages};
}

// Gives at least count entries, entry i standing for page i + 1, with a page's failure kept in its
// place. An engine or file that does not open fills all of them with one message.
std::vector<std::expected<std::string, std::string>> poppler_text_layer(const std::filesystem::path& file,
                                                                       std::size_t count) {
  std::vector<std::expected<std::string, std::string>> out;
  const auto& engine = office::pdf_text_engine();
  if (!engine) {
    VLOG_WARN("[pdf] {}", engine.error());
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(std::unexpected(velkor::render(TextCode::PdfTextLayerUnread)));
    return out;
  }
  const office::PdfTextLayer layer = (*engine)->from_file(file.string(), office::PdfTextBounds{.max_pages = count});
  if (layer.open != office::PdfTextLayer::Open::Ok) {
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(std::unexpected(velkor::render(TextCode::PdfTextLayerUnread)));
    return out;
  }
  const std::size_t pages = layer.texts.size();
  for (const auto& text : layer.texts) {
    if (text) out.emplace_back(*text);
    else out.emplace_back(std::unexpected(velkor::render(TextCode::PdfPageUnread)));
  }
  // With count 5 and three texts returned, the entries for pages 4 and 5 are filled in as unread.
  for (std::size_t i = pages; i < count; ++i) out.emplace_back(std::unexpected(velkor::render(TextCode::PdfPageUnread)));
  return out;
}

std::expected<PdfText, std::string> pdf_extract_text(const std::string& path_text,
                                                     std::optional<std::uint32_t> max_pages, const TextSources& sources) {
  auto doc = check_and_count(path_text);
  if (!doc) return std::unexpected(doc.error());
  // A request for 0 pages reads one.
  const std::uint32_t limit = max_pages ? std::max<std::uint32_t>(*max_pages, 1) : kDefaultTextPages;
  const std::string path = doc->path.string();

  // The page's own text, with OCR for the pages it found blank.
  if (sources.page_text) {
    if (auto texts = sources.page_text(path, limit)) {
      std::string out;
      std::vector<std::uint32_t> empty;
      for (std::size_t i = 0; i < texts->size(); ++i) {
        const auto number = static_cast<std::uint32_t>(i + 1);
        if (blank((*texts)[i])) {
          empty.push_back(number);
        } else {
          out += text_block(number, (*texts)[i]);
        }
      }
      if (empty.size() > kOcrPageCap) empty.resize(kOcrPageCap);
      // OCR blocks follow all text blocks: when page 2 of three is blank, the order is 1, 3, 2.
      out += ocr_pages(sources, path, empty, nullptr);
      // When neither text nor OCR gave anything, control falls through to the file's text layer.
      if (!out.empty()) return answer(*doc, texts->size(), limit, std::move(out));
    }
  }

  // The file's text layer.
  const std::size_t count = std::min<std::size_t>(doc->pages, limit);
  auto layer = sources.text_layer ? sources.text_layer(doc->path, count) : poppler_text_layer(doc->path, count);
  std::string out;
  std::size_t extracted = 0;
  bool all_blank = true;
  for (std::size_t i = 0; i < layer.size() && i < count; ++i) {
    const auto number = static_cast<std::uint32_t>(i + 1);
    if (layer[i]) {
      out += text_block(number, *layer[i]);
      ++extracted;
      all_blank = all_blank && blank(*layer[i]);
    } else {
      out += velkor::render(TextCode::PdfPageTextFailed, {std::to_string(number), layer[i].error()});
      // An unread page is no proof of a scan, so one failure keeps the OCR step below from running
      // and its message stays in the answer.
      all_blank = false;
    }
  }
  // A scan: no page has a text layer, so the first pages are read from their images.
  if (all_blank && count > 0) {
    std::vector<std::uint32_t> first;
    for (std::uint32_t n = 1; n <= doc->pages && first.size() < kOcrPageCap; ++n) first.push_back(n);
    std::size_t images = 0;
    std::string ocr = ocr_pages(sources, path, first, &images);
    // When OCR finds nothing, out keeps the text layer's blocks, headings over blank text.
    if (!ocr.empty()) {
      out = std::move(ocr);
      extracted = images;
    }
  }
  return answer(*doc, extracted, limit, std::move(out));
}

}  // namespace velkor::pdf
