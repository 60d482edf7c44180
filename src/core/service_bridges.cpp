#include "core/service_bridges.hpp"

namespace velkor {

std::expected<render_bridge::PageImages, std::string> ServiceBridges::render_pdf_pages(
    const std::string& path, const std::optional<std::vector<std::uint32_t>>& pages, std::uint32_t max_pages) const {
  auto fn = render_pdf.get();
  if (!fn) return std::unexpected(std::string(render_bridge::kRenderUnavailable));
  return (*fn)(path, max_pages, pages);
}

std::expected<render_bridge::PageTexts, std::string> ServiceBridges::extract_pdf_texts(const std::string& path,
                                                                                      std::uint32_t max_pages) const {
  auto fn = extract_pdf_text.get();
  if (!fn) return std::unexpected(std::string(render_bridge::kTextUnavailable));
  return (*fn)(path, max_pages);
}

std::expected<std::string, std::string> ServiceBridges::extract_video_subtitles(const std::string& input,
                                                                                std::stop_token stop) const {
  auto fn = video_extract.get();
  if (!fn) return std::unexpected(std::string(video_bridge::kUnavailable));
  return (*fn)(input, std::move(stop));
}

std::expected<std::string, std::string> ServiceBridges::dispatch_to_agent(const Json& arguments,
                                                                         const std::optional<std::string>& owner) const {
  auto fn = agent_dispatch.get();
  if (!fn) return std::unexpected(std::string(ext_agent_bridge::kUnavailable));
  return (*fn)(arguments, owner);
}

}  // namespace velkor
