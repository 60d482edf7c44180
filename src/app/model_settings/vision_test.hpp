#pragma once
// The settings page's vision test: a one-pixel picture and a fixed question sent to the model that handles
// images (the `[capabilities]` vision binding, else the main model when it reads images), answered as an
// outcome with its measured latency. The request itself is the desktop's image read (llm/vision_ocr.hpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/model_settings/llm.hpp"
#include "utils/json.hpp"

namespace velkor::app::llm_config {

inline constexpr std::chrono::milliseconds kVisionTestLimit{120'000};

struct VisionTestOutcome {
  bool ok = false;
  std::uint64_t latency_ms = 0;
  std::string kind;
  std::string message;
};
// {"ok", "latency_ms", "kind", "message"}
void to_json(Json& j, const VisionTestOutcome& outcome);

// "auth", "billing", "rate_limit", "image_too_large" or "other", for a failure text of the image read.
std::string_view vision_error_kind_name(std::string_view error);

// test_vision_model: never fails; the outcome carries a failed test. `limit` bounds the whole request; when it
// runs out the request is stopped and the message is "视觉模型超时（<seconds>秒）".
VisionTestOutcome test_vision_model(const ModelSettingsDeps& deps, std::chrono::milliseconds limit = kVisionTestLimit);

}  // namespace velkor::app::llm_config
