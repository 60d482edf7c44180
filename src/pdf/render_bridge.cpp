/*
 * Sends a PDF to the page as a script and turns the page's later answer into a return value for
 * the blocked caller. Both public calls go through one request path, which reads and encodes the
 * file, enters a promise under a new id, queues the script and waits on the future. The answer
 * arrives on another thread through settle, which takes the promise out of the table and fulfils
 * it. The mutex guards only that table; it is never held while reading the file, running a script
 * or waiting.
 */
#include "pdf/render_bridge.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/texts.hpp"
#include "session/media.hpp"
#include "utils/log.hpp"
#include "utils/uuid.hpp"

namespace velkor::pdf {
namespace {

// No list becomes the JavaScript value null, pages 2 and 5 become [2,5], and an empty list stays
// [], so the page can tell it from null.
std::string page_list_text(const std::optional<std::vector<std::uint32_t>>& pages) {
  if (!pages) return "null";
  return fmt::format("[{}]", fmt::join(*pages, ","));
}

}  // namespace

// The id is a UUID and the Base64 alphabet has no quote or backslash, so both go into quoted strings as
// they are.
std::string render_script(std::string_view id, std::string_view base64, std::uint32_t max_pages,
                          const std::optional<std::vector<std::uint32_t>>& pages) {
  // The && guard makes the script do nothing on a page that has not defined the function; no
  // answer comes then, and the request ends by its timeout.
  return fmt::format("window.__velkorRenderPdf && window.__velkorRenderPdf('{}', '{}', {}, {})", id, base64,
                     max_pages, page_list_text(pages));
}

std::string text_script(std::string_view id, std::string_view base64, std::uint32_t max_pages) {
  return fmt::format("window.__velkorRenderPdfText && window.__velkorRenderPdfText('{}', '{}', {})", id, base64,
                     max_pages);
}

std::string cancel_script(std::string_view id) {
  return fmt::format("window.__velkorCancelPdf && window.__velkorCancelPdf('{}')", id);
}

RenderBridge::RenderBridge(RenderPage page, RenderBridgeLimits limits)
    : page_(std::move(page)), limits_(limits) {}

// Blocks until the page answers or answer_wait passes. Errors return as bare reasons; render and
// extract_text put their own heads before them.
RenderOutcome RenderBridge::request(Kind kind, const std::string& path, std::uint32_t max_pages,
                                    const std::optional<std::vector<std::uint32_t>>& pages) {
  if (!page_.evaluate || !page_.main_window) {
    return std::unexpected(velkor::render(TextCode::PdfRenderNotReady));
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A failed size query is passed over here, so a missing file is reported by the read below and
  // not as too large. With the default limit, 67108864 bytes still pass and one more is refused,
  // with 64 in the message.
  if (!ec && size > limits_.max_inline_bytes) {
    return std::unexpected(
        velkor::render(TextCode::PdfTooLargeToRender, {std::to_string(limits_.max_inline_bytes / (std::uint64_t{1} << 20))}));
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A file that cannot be opened sets the fail bit without the end bit and lands here. errno is
  // taken first, before another call can change it.
  if (!in.good() && !in.eof()) {
    const std::error_code why(errno, std::generic_category());
    return std::unexpected(velkor::render(TextCode::PdfRenderReadFailed, {path, why.message()}));
  }
  std::string base64 = session::encode_base64(bytes);
  bytes = {};
  // Asked only after the slow read and encoding, so a window closed in the meantime is noticed
  // before a place in the table is taken.
  if (!page_.main_window()) return std::unexpected(velkor::render(TextCode::PdfNoMainWindow));

  const std::string id = new_uuid_v4();
  auto slot = std::make_shared<std::promise<RenderOutcome>>();
  std::future<RenderOutcome> answer = slot->get_future();
  {
    // The count and the insertion share one lock, so parallel requests cannot pass the limit
    // together: with four waiting, the fifth gets the busy text. The entry must exist before the
    // script is queued, or a quick answer would find no request.
    std::lock_guard lock(mutex_);
    if (pending_.size() >= limits_.max_waiting) return std::unexpected(kBusyText);
    pending_[id] = slot;
  }
  slot.reset();  // the table holds the only sending end

  std::string script =
      kind == Kind::Render ? render_script(id, base64, max_pages, pages) : text_script(id, base64, max_pages);
  base64 = {};
  RenderOutcome outcome;
  if (auto queued = page_.evaluate(std::move(script)); !queued) {
    // An answer that comes after this wait ends but before the entry is erased is still accepted
    // by settle, yet the caller gets the timeout text.
    outcome = std::unexpected(velkor::render(TextCode::PdfRenderNotQueued, {queued.error()}));
  } else if (answer.wait_for(limits_.answer_wait) != std::future_status::ready) {
    outcome = std::unexpected(kTimeoutText);
    // Nobody reads the answer any more: the page's work for it stops rather than running on.
    if (auto told = page_.evaluate(cancel_script(id)); !told) {
      VLOG_WARN("[render] cannot stop the page's work for {}: {}", id, told.error());
    }
  } else {
    try {
      // get throws future_error when the promise was destroyed without a value; the caller then
      // gets an error text instead of an exception.
      outcome = answer.get();
    } catch (const std::future_error&) {
      outcome = std::unexpected(velkor::render(TextCode::PdfRenderChannelBroken));
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Does nothing after an answer, since settle has already removed the entry. After a timeout or
    // a script that was not queued, it frees the place for another request.
    pending_.erase(id);
  }
  return outcome;
}

std::expected<render_bridge::PageImages, std::string> RenderBridge::render(
    const std::string& path, std::uint32_t max_pages, const std::optional<std::vector<std::uint32_t>>& pages) {
  auto outcome = request(Kind::Render, path, max_pages, pages);
  if (!outcome) return std::unexpected(velkor::render(TextCode::PdfRenderFailed, {outcome.error()}));
  render_bridge::PageImages images;
  images.reserve(outcome->size());
  for (std::size_t i = 0; i < outcome->size(); ++i) {
    auto bytes = session::decode_base64((*outcome)[i]);
    // One undecodable image fails the whole call. The number is the position in the answer, not in
    // the document: for pages [2,5], a bad second image is reported as 2.
    if (!bytes) return std::unexpected(velkor::render(TextCode::PdfRenderPageUndecodable, {std::to_string(i + 1), bytes.error()}));
    images.emplace_back(bytes->begin(), bytes->end());
  }
  return images;
}

std::expected<render_bridge::PageTexts, std::string> RenderBridge::extract_text(const std::string& path,
                                                                               std::uint32_t max_pages) {
  auto outcome = request(Kind::Text, path, max_pages, std::nullopt);
  if (!outcome) return std::unexpected(velkor::render(TextCode::PdfTextFailed, {outcome.error()}));
  return std::move(*outcome);
}

std::expected<void, std::string> RenderBridge::settle(const std::string& id, RenderOutcome outcome) {
  std::shared_ptr<std::promise<RenderOutcome>> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    // Never issued, answered already, or its waiter gave up: the page is told, nothing else changes.
    if (it == pending_.end()) return std::unexpected(velkor::render(TextCode::PdfRenderRequestUnknown, {id}));
    // Taking the promise out under the lock lets just one answer per id reach set_value, which
    // would throw on a second call.
    slot = std::move(it->second);
    pending_.erase(it);
  }
  // Done outside the lock, because the woken waiter takes the same mutex next.
  slot->set_value(std::move(outcome));
  return {};
}

std::size_t RenderBridge::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void RenderBridge::install(ServiceBridges& bridges) {
  // The slots hold weak references, so they do not keep the bridge alive, and a call after its end
  // gets the unavailable text. The bridge must already be owned by a shared_ptr, or lock would
  // always fail.
  std::weak_ptr<RenderBridge> self = weak_from_this();
  const bool render = bridges.render_pdf.set_once(
      [self](const std::string& path, std::uint32_t max_pages, const std::optional<std::vector<std::uint32_t>>& pages)
          -> std::expected<render_bridge::PageImages, std::string> {
        auto bridge = self.lock();
        if (!bridge) return std::unexpected(std::string(render_bridge::kRenderUnavailable));
        return bridge->render(path, max_pages, pages);
      });
  const bool text = bridges.extract_pdf_text.set_once(
      [self](const std::string& path, std::uint32_t max_pages) -> std::expected<render_bridge::PageTexts, std::string> {
        auto bridge = self.lock();
        if (!bridge) return std::unexpected(std::string(render_bridge::kTextUnavailable));
        return bridge->extract_text(path, max_pages);
      });
  if (render || text) VLOG_INFO("[render] tool bridge registered");
}

}  // namespace velkor::pdf
