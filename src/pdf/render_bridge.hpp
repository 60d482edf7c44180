#pragma once
// PDF pages rendered and read by the main window's page (pdf.js): the native side has the text layer but
// no rasteriser. A request sends the whole file as Base64 in one evaluated script, keyed by a fresh id;
// the page answers once with pdf_render_done (page images or texts) or pdf_render_error, and the caller
// waits for that answer with a bound. Requests block their caller: never call them on the UI thread,
// which runs the script.
//
//   window.__velkorRenderPdf && window.__velkorRenderPdf('<id>', '<base64>', <max>, <[2,5]|null>)
//   window.__velkorRenderPdfText && window.__velkorRenderPdfText('<id>', '<base64>', <max>)
// When the caller stops waiting, the page is told to stop the request's work (its pdf.js worker):
//   window.__velkorCancelPdf && window.__velkorCancelPdf('<id>')

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/service_bridges.hpp"
#include "core/texts.hpp"

namespace velkor::pdf {

// The page the scripts go to.
struct RenderPage {
  // Whether the main window exists now.
  std::function<bool()> main_window;
  // Queues a script in the main window's page and returns; the text when it cannot be queued.
  std::function<std::expected<void, std::string>(std::string script)> evaluate;
};

struct RenderBridgeLimits {
  std::chrono::milliseconds answer_wait{60000};
  // A larger file would make one script of hundreds of megabytes that the web process copies several
  // times over; such a file is not sent (its text comes from the text layer instead).
  std::uint64_t max_inline_bytes = std::uint64_t{64} << 20;
  // Requests waiting at once. Waiters and the page's answers share the command pool, so waiters must
  // never fill it: a request beyond this fails at once (text extraction then reads the text layer).
  std::size_t max_waiting = 4;
};

// What the page answered: one string per page (Base64 images or texts), or its message.
using RenderOutcome = std::expected<std::vector<std::string>, std::string>;

// The heads the bridge's failures carry before their reason, and two of its own reasons.
inline const std::string kRenderPrefix = velkor::render(TextCode::PdfRenderFailed, {""});
inline const std::string kTextPrefix = velkor::render(TextCode::PdfTextFailed, {""});
inline const std::string kTimeoutText = velkor::render(TextCode::PdfRenderTimedOut);
inline const std::string kBusyText = velkor::render(TextCode::PdfRenderBusy);

std::string render_script(std::string_view id, std::string_view base64, std::uint32_t max_pages,
                          const std::optional<std::vector<std::uint32_t>>& pages);
std::string text_script(std::string_view id, std::string_view base64, std::uint32_t max_pages);
std::string cancel_script(std::string_view id);

class RenderBridge : public std::enable_shared_from_this<RenderBridge> {
 public:
  explicit RenderBridge(RenderPage page, RenderBridgeLimits limits = {});

  // Page images, decoded from the page's Base64, in the page's order.
  [[nodiscard]] std::expected<render_bridge::PageImages, std::string> render(
      const std::string& path, std::uint32_t max_pages, const std::optional<std::vector<std::uint32_t>>& pages);
  [[nodiscard]] std::expected<render_bridge::PageTexts, std::string> extract_text(const std::string& path,
                                                                                 std::uint32_t max_pages);

  // Hands the answer to the request with this id; "未知或过期的渲染请求: <id>" when none waits for it.
  [[nodiscard]] std::expected<void, std::string> settle(const std::string& id, RenderOutcome outcome);

  // Requests issued and not yet given up by their waiter.
  std::size_t pending_count() const;

  // Fills the render and text slots with this bridge (each slot keeps the first filler).
  void install(ServiceBridges& bridges);

 private:
  enum class Kind { Render, Text };
  RenderOutcome request(Kind kind, const std::string& path, std::uint32_t max_pages,
                        const std::optional<std::vector<std::uint32_t>>& pages);

  RenderPage page_;
  RenderBridgeLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::promise<RenderOutcome>>, std::less<>> pending_;
};

}  // namespace velkor::pdf
