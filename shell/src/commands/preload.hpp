#pragma once
// Warming the local models while the splash window is on screen: preload_model loads the sentence
// embedder into the program's one slot (fetching its files first when they are missing), preload_ocr makes
// sure the OCR and icon-detector files are in the models folder. Both only save time: every user of these
// models loads them itself when it first needs them, so the window ignores a failed preload.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/providers/vision_bootstrap.hpp"
#include "utils/json.hpp"

namespace velkor {
class CommandRegistry;
class DataFolder;
}  // namespace velkor
namespace velkor::embed {
class EmbedderService;
}
namespace velkor::shell {
class WindowShell;
struct StartupState;
}  // namespace velkor::shell

namespace velkor::shell::preload {

inline constexpr std::string_view kEmbedTaskFailedPrefix = "嵌入模型预加载任务失败: ";
inline constexpr std::string_view kVisionTaskFailedPrefix = "视觉模型预加载任务失败: ";
// Three files, each with its own download time-out and retries: past this the loader carries on alone.
inline constexpr std::chrono::minutes kEmbedPreloadBound{30};

// The base address of a model hub mirror that the program fetches the embedder and the vision models from
// instead of the public hubs.
inline constexpr const char* kModelHubEnv = "VELKOR_MODEL_HUB";
// Its value, trimmed and without a trailing "/"; nothing when unset or blank.
std::optional<std::string> model_hub_override();

struct SplashLine {
  std::optional<std::uint8_t> pct;
  std::string text;
  bool operator==(const SplashLine&) const = default;
};

// The splash line for a download report of the embedder's loader: with a percentage (rounded, at most 255)
// when the total is known, else the file name alone.
SplashLine download_progress_line(std::uint64_t written, std::uint64_t total, std::string_view file);

struct PreloadDeps {
  std::shared_ptr<embed::EmbedderService> embedder;
  std::chrono::milliseconds embed_bound = kEmbedPreloadBound;
  llm::VisionBootstrapOptions vision;
  // The splash window's progress line and the window event "models:download".
  std::function<void(const SplashLine&)> splash;
  std::function<void(const Json&)> models_download;
};

void register_preload_commands(CommandRegistry& registry, PreloadDeps deps);
// The program's wiring: the embedder and the vision files in the model folders of `folder`, reporting to
// the splash window; the vision files from their default sources. Answers the embedder, the program's one
// instance.
std::shared_ptr<embed::EmbedderService> register_preload_commands(CommandRegistry& registry,
                                                                  std::shared_ptr<WindowShell> shell,
                                                                  std::shared_ptr<StartupState> startup,
                                                                  std::shared_ptr<const DataFolder> folder);

}  // namespace velkor::shell::preload
