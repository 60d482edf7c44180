// PDF files: the text layer of every page through poppler. Pages without one would need the OCR engine,
// which this build does not have, so a document with no text anywhere answers the scanned-document failure.

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <fmt/format.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include "office/readers.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::office::detail {
namespace {

constexpr std::string_view kNoRenderer = "PDF 渲染服务不可用（桌面壳未注册 render bridge）";

// Poppler writes its parser complaints to standard error; they belong in the debug log.
void route_poppler_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function([](const std::string& message, void*) { VLOG_DEBUG("[pdf] {}", message); },
                                      nullptr);
  });
}

}  // namespace

Read read_pdf(std::string_view path, const ReadLimits& limits) {
  route_poppler_messages();
  std::error_code ec;
  const auto size = std::filesystem::file_size(std::filesystem::path(path), ec);
  if (!ec && (size > limits.pdf_bytes || size > static_cast<std::uintmax_t>(INT_MAX))) {
    return std::unexpected(fmt::format("读取 PDF 失败: 文件 {} 字节，超过读取上限 {} 字节", size, limits.pdf_bytes));
  }
  auto bytes = read_file_bytes(std::filesystem::path(path));
  if (!bytes) return std::unexpected(fmt::format("读取 PDF 失败: {}", bytes.error().detail()));
  if (bytes->size() > limits.pdf_bytes || bytes->size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(fmt::format("读取 PDF 失败: 文件超过读取上限 {} 字节", limits.pdf_bytes));
  }
  // The document reads from the buffer for its whole life, so the buffer outlives it.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes->data(), static_cast<int>(bytes->size())));
  if (!doc) return std::unexpected(std::string("解析 PDF 失败: 不是有效的 PDF 文件或文件已损坏"));
  if (doc->is_locked()) return std::unexpected(std::string("解析 PDF 失败: 文档已加密，需要密码才能读取"));

  const int pages = doc->pages();
  std::string body;
  std::vector<std::pair<std::uint32_t, std::size_t>> starts;
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array utf8 = page->text().to_utf8();
    const std::string text = sanitize_utf8(std::string_view(utf8.data(), utf8.size()));
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) continue;
    starts.emplace_back(static_cast<std::uint32_t>(i + 1), body.size());
    body += fmt::format("--- Page {} ---\n{}\n", i + 1, trimmed);
  }
  if (body.empty()) {
    return std::unexpected(fmt::format("PDF 不含可提取文本（可能是纯扫描件）: {}\nOCR 兜底不可用: {}", path, kNoRenderer));
  }
  Rendered rendered;
  rendered.text = fmt::format("{} (pdf parsed, {} chars, {} pages)\n{}", path, body.size(), pages, trim_white_space(body));
  for (const auto& [number, offset] : starts) {
    rendered.sections.push_back(DocumentSection{SectionKind::Page, number, {}, line_at(body, offset) + 1});
  }
  return rendered;
}

}  // namespace velkor::office::detail
