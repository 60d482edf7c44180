#pragma once
// The settings page's vision test: a one-pixel picture and a fixed question sent to the model that handles
// images (the `[capabilities]` vision binding, else the main model when it reads images), answered as an
// outcome with its measured latency. The request itself is the thin image request the desktop OCR makes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/model_settings/llm.hpp"
#include "utils/json.hpp"

namespace velkor::shell::vision_ocr {

// The reply of the model that handles images to the picture (a data URL) and the prompt, or an error text
// for the user naming the failure's category ("API 密钥无效或未授权", "账户余额不足或配额已用尽", "请求被限流",
// "图片过大或格式不被接受") where one is known. `limit` bounds the whole request; when it runs out the request
// is stopped, `timed_out` (when given) is set and the text is "视觉模型超时（<seconds>秒）".
[[nodiscard]] std::expected<std::string, std::string> vision_ocr_data_url(const llm_config::ModelSettingsDeps& deps,
                                                                          std::string_view data_url,
                                                                          std::string_view prompt,
                                                                          std::chrono::milliseconds limit,
                                                                          bool* timed_out = nullptr);

// "auth", "billing", "rate_limit", "image_too_large" or "other".
std::string_view classify_vision_error_text(std::string_view error);

}  // namespace velkor::shell::vision_ocr

namespace velkor::shell::llm_config {

inline constexpr std::chrono::milliseconds kVisionTestLimit{120'000};

struct VisionTestOutcome {
  bool ok = false;
  std::uint64_t latency_ms = 0;
  std::string kind;
  std::string message;
};
// {"ok", "latency_ms", "kind", "message"}
void to_json(Json& j, const VisionTestOutcome& outcome);

// test_vision_model: never fails; the outcome carries a failed test.
VisionTestOutcome test_vision_model(const ModelSettingsDeps& deps, std::chrono::milliseconds limit = kVisionTestLimit);

}  // namespace velkor::shell::llm_config
