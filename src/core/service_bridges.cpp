#include "core/service_bridges.hpp"

#include <atomic>

namespace velkor {
namespace {

// A write-once slot: the first compare-exchange from null wins; readers on any thread see either null
// or the one function.
template <typename Fn>
class BridgeSlot {
 public:
  void set_once(Fn fn) {
    if (fn == nullptr) return;
    Fn expected = nullptr;
    fn_.compare_exchange_strong(expected, fn, std::memory_order_acq_rel);
  }
  Fn get() const { return fn_.load(std::memory_order_acquire); }

 private:
  std::atomic<Fn> fn_{nullptr};
};

BridgeSlot<render_bridge::RenderPdfFn> g_render;
BridgeSlot<render_bridge::ExtractPdfTextFn> g_text;
BridgeSlot<video_bridge::VideoExtractFn> g_video;
BridgeSlot<ext_agent_bridge::AgentDispatchFn> g_dispatch;

}  // namespace

namespace render_bridge {

void register_render_pdf_impl(RenderPdfFn fn) { g_render.set_once(fn); }
void register_extract_pdf_text_impl(ExtractPdfTextFn fn) { g_text.set_once(fn); }
bool is_available() { return g_render.get() != nullptr; }
bool is_text_available() { return g_text.get() != nullptr; }

std::expected<PageImages, std::string> render_pdf_pages(const std::string& path,
                                                        const std::optional<std::vector<std::uint32_t>>& pages,
                                                        std::uint32_t max_pages) {
  RenderPdfFn fn = g_render.get();
  if (fn == nullptr) return std::unexpected(std::string(kRenderUnavailable));
  return fn(path, max_pages, pages);
}

std::expected<PageTexts, std::string> extract_pdf_text(const std::string& path, std::uint32_t max_pages) {
  ExtractPdfTextFn fn = g_text.get();
  if (fn == nullptr) return std::unexpected(std::string(kTextUnavailable));
  return fn(path, max_pages);
}

}  // namespace render_bridge

namespace video_bridge {
void register_video_extract_impl(VideoExtractFn fn) { g_video.set_once(fn); }
VideoExtractFn impl() { return g_video.get(); }
}  // namespace video_bridge

namespace ext_agent_bridge {
void register_agent_dispatch_impl(AgentDispatchFn fn) { g_dispatch.set_once(fn); }
AgentDispatchFn impl() { return g_dispatch.get(); }
}  // namespace ext_agent_bridge

}  // namespace velkor
