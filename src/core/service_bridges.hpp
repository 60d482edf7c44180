#pragma once
// Bridges from the core library to services only the application has (PDF rendering in the web view, the
// video subtitle pipeline, hand-off to external agents). The application registers one plain function
// per slot during start-up; a slot is filled once and never changes, and core code reports a fixed text
// while it is empty.

#include <cstdint>
#include <expected>
#include <optional>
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
using RenderPdfFn = std::expected<PageImages, std::string> (*)(const std::string& path, std::uint32_t max_pages,
                                                               const std::optional<std::vector<std::uint32_t>>& pages);
// Extracts the page texts of a PDF, at most the limit.
using ExtractPdfTextFn = std::expected<PageTexts, std::string> (*)(const std::string& path, std::uint32_t max_pages);

inline constexpr std::string_view kRenderUnavailable = "PDF 渲染服务不可用（桌面壳未注册 render bridge）";
inline constexpr std::string_view kTextUnavailable = "PDF 文本提取服务不可用（桌面壳未注册 extract bridge）";

// The first registration stays; later ones are ignored.
void register_render_pdf_impl(RenderPdfFn fn);
void register_extract_pdf_text_impl(ExtractPdfTextFn fn);

bool is_available();
bool is_text_available();

std::expected<PageImages, std::string> render_pdf_pages(const std::string& path,
                                                        const std::optional<std::vector<std::uint32_t>>& pages,
                                                        std::uint32_t max_pages);
std::expected<PageTexts, std::string> extract_pdf_text(const std::string& path, std::uint32_t max_pages);

}  // namespace render_bridge

namespace video_bridge {

// Extracts the subtitles of a video given the tool's input (a URL or a local path).
using VideoExtractFn = std::expected<std::string, std::string> (*)(const std::string& input);

inline constexpr std::string_view kUnavailable = "视频字幕管线不可用（桌面壳未注册 video bridge）";

void register_video_extract_impl(VideoExtractFn fn);
// The registered function, or null.
VideoExtractFn impl();

}  // namespace video_bridge

namespace ext_agent_bridge {

// Dispatches a task to an external agent; takes the agent_dispatch call's arguments (read only) and
// returns when the dispatch has ended.
using AgentDispatchFn = std::expected<std::string, std::string> (*)(const Json& arguments);

inline constexpr std::string_view kUnavailable = "agent_dispatch 不可用（桌面壳未注册 ext_agent bridge）";

void register_agent_dispatch_impl(AgentDispatchFn fn);
// The registered function, or null.
AgentDispatchFn impl();

}  // namespace ext_agent_bridge

}  // namespace velkor
