#include "runtime/user_images.hpp"

#include "text/image_data_url.hpp"
#include "utils/log.hpp"

namespace velkor::runtime {

std::string png_image_url(const std::string& url, std::string_view log_tag) {
  if (!url.starts_with("data:image/bmp")) return url;
  auto png = text::convert_bmp_data_url_to_png(url);
  if (png) return std::move(*png);
  VLOG_WARN("{} BMP→PNG 转换失败: {}，使用原始 URL", log_tag, png.error());
  return url;
}

std::vector<session::ContentBlock> user_message_blocks(const std::string& text, const std::vector<std::string>& images,
                                                       std::string_view log_tag) {
  std::vector<session::ContentBlock> blocks;
  blocks.reserve(images.size() + 1);
  if (!text.empty()) blocks.push_back(session::ContentBlock::text(text));
  for (const auto& image : images) blocks.push_back(session::ContentBlock::image(png_image_url(image, log_tag)));
  return blocks;
}

}  // namespace velkor::runtime
