#pragma once
// Bridges from the core library to services only the application has (PDF rendering in the web view, the
// video subtitle pipeline, hand-off to external agents). The application's services own one ServiceBridges
// and fill each slot once during start-up with a callable that captures what it needs; core code reaches
// the bridges through the object it was handed and reports a fixed text while a slot is empty. Tests build
// their own.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace velkor {

namespace render_bridge {

using PageImages = std::vector<std::vector<std::uint8_t>>;  // one encoded image per rendered page
using PageTexts = std::vector<std::string>;                // one text per page, in page order

// Renders pages of a PDF: path, a page limit passed through unchanged, and the page numbers (from 1)
// or none for the renderer's default pages.
using RenderPdfFn = std::function<std::expected<PageImages, std::string>(
    const std::string& path, std::uint32_t max_pages, const std::optional<std::vector<std::uint32_t>>& pages)>;
// Extracts the page texts of a PDF, at most the limit.
using ExtractPdfTextFn = std::function<std::expected<PageTexts, std::string>(const std::string& path,
                                                                            std::uint32_t max_pages)>;

inline constexpr std::string_view kRenderUnavailable = "PDF 渲染服务不可用（桌面壳未注册 render bridge）";
inline constexpr std::string_view kTextUnavailable = "PDF 文本提取服务不可用（桌面壳未注册 extract bridge）";

}  // namespace render_bridge

namespace video_bridge {

// Extracts the subtitles of a video given the tool's input (a URL or a local path); a stop of `stop` (the
// call's time-out or the run's cancel) ends the extraction and the programs it runs.
using VideoExtractFn =
    std::function<std::expected<std::string, std::string>(const std::string& input, std::stop_token stop)>;

inline constexpr std::string_view kUnavailable = "视频字幕管线不可用（桌面壳未注册 video bridge）";

}  // namespace video_bridge

namespace ext_agent_bridge {

// Dispatches a task to an external agent; takes the agent_dispatch call's arguments (read only) and the
// execution owner of the run that made the call (its desktop lease is re-entered by the delivery steps;
// none outside a run), and returns when the dispatch has ended.
using AgentDispatchFn =
    std::function<std::expected<std::string, std::string>(const Json& arguments, const std::optional<std::string>& owner)>;

inline constexpr std::string_view kUnavailable = "agent_dispatch 不可用（桌面壳未注册 ext_agent bridge）";

}  // namespace ext_agent_bridge

// A slot filled once: the first callable set stays, later ones are ignored. Readers on any thread see
// either nothing or that one callable, and keep it alive while they call it.
template <typename Fn>
class BridgeSlot {
 public:
  // True when this call filled the slot; an empty callable fills nothing.
  bool set_once(Fn fn) {
    if (!fn) return false;
    std::lock_guard lock(mutex_);
    if (fn_) return false;
    fn_ = std::make_shared<const Fn>(std::move(fn));
    return true;
  }
  std::shared_ptr<const Fn> get() const {
    std::lock_guard lock(mutex_);
    return fn_;
  }
  bool is_set() const { return get() != nullptr; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Fn> fn_;
};

class ServiceBridges {
 public:
  BridgeSlot<render_bridge::RenderPdfFn> render_pdf;
  BridgeSlot<render_bridge::ExtractPdfTextFn> extract_pdf_text;
  BridgeSlot<video_bridge::VideoExtractFn> video_extract;
  BridgeSlot<ext_agent_bridge::AgentDispatchFn> agent_dispatch;

  // The calls through the slots; an empty slot answers its fixed unavailable text.
  [[nodiscard]] std::expected<render_bridge::PageImages, std::string> render_pdf_pages(
      const std::string& path, const std::optional<std::vector<std::uint32_t>>& pages, std::uint32_t max_pages) const;
  [[nodiscard]] std::expected<render_bridge::PageTexts, std::string> extract_pdf_texts(const std::string& path,
                                                                        std::uint32_t max_pages) const;
  [[nodiscard]] std::expected<std::string, std::string> extract_video_subtitles(const std::string& input,
                                                                              std::stop_token stop = {}) const;
  std::expected<std::string, std::string> dispatch_to_agent(const Json& arguments,
                                                            const std::optional<std::string>& owner = std::nullopt) const;
};

}  // namespace velkor
