#pragma once
// The model-visible image_generate and video_generate tools over the shared generation layer.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_media/generation.hpp"
#include "tools/registry.hpp"

namespace velkor::tools::builtin::generation {

// The arguments both tools read: `prompt` trimmed (empty when missing or not a string), `provider` and
// `model` trimmed and kept only when not empty, `params` copied whatever it holds.
struct GenerateArgs {
  std::string prompt;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<Json> params;
};
GenerateArgs read_generate_args(const Json& arguments);

inline constexpr std::uint64_t kDefaultPollSecs = 5;
inline constexpr std::uint64_t kDefaultVideoTimeoutSecs = 300;

struct VideoPolling {
  std::uint64_t poll_interval_secs = kDefaultPollSecs;  // 1 to 60
  std::uint64_t timeout_secs = kDefaultVideoTimeoutSecs;  // 30 to 600
};
VideoPolling read_video_polling(const Json& arguments);

// What the tools read of the service's answers.
struct ImageItem {
  bool is_url = false;  // a link of data.image_urls, else a payload of data.image_base64
  std::string text;
};
// The non-empty strings of data.image_urls, then of data.image_base64; the missing-data and no-image
// messages otherwise.
[[nodiscard]] GenResult<std::vector<ImageItem>> collect_images(const Json& answer);
// The string at "/task/status", else the top-level `status`.
std::optional<std::string> poll_status(const Json& answer);
// The string at "/task/file_id" (even when empty), else the top-level `file_id`; empty when missing.
std::string finished_file_id(const Json& answer);
// The non-empty string at "/file/download_url".
std::optional<std::string> download_url_of(const Json& answer);

// V2 when the model id holds "H3" (exact case).
bool uses_v2_route(std::string_view model);

[[nodiscard]] GenResult<std::string> run_image_generate(const GenerationServices& services, const GenerateArgs& args,
                                                        std::stop_token stop = {});
[[nodiscard]] GenResult<std::string> run_video_generate(const GenerationServices& services, const GenerateArgs& args,
                                                        const VideoPolling& polling, std::stop_token stop = {});

// Registers both tools over `services`, in place of the stand-ins of the base tools.
void register_generation_tools(ToolRegistry& registry, std::shared_ptr<const GenerationServices> services);

}  // namespace velkor::tools::builtin::generation
