#pragma once
// The user message of a turn with attached images, as both agent loops record it. Screen captures arrive
// as BMP, which model providers refuse; they are re-encoded once here, so the conversation holds PNG and
// no later request converts them again.

#include <string>
#include <string_view>
#include <vector>

#include "session/types.hpp"

namespace velkor::runtime {

// The text before the pictures the tools of one batch returned.
inline constexpr std::string_view kToolImagesText = "[以上工具返回的图片]";

// A BMP data URL re-encoded as a PNG data URL; any other URL, and a BMP that cannot be decoded (logged as
// a warning under `log_tag`), unchanged.
std::string png_image_url(const std::string& url, std::string_view log_tag);

// The text block (left out when the text is empty) followed by one image block per image, in order.
std::vector<session::ContentBlock> user_message_blocks(const std::string& text, const std::vector<std::string>& images,
                                                       std::string_view log_tag);

}  // namespace velkor::runtime
