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
namespace velkor::app {
class WindowShell;
struct StartupState;
}

namespace velkor::shell::preload {

// Loading an embedder whose files are in place: past this the loader carries on alone.
inline constexpr std::chrono::minutes kEmbedPreloadBound{30};
// A vision download run that failed is tried again after this pause, doubled after each failure up to the
// longest.
inline constexpr std::chrono::seconds kVisionRetryFirst{30};
inline constexpr std::chrono::minutes kVisionRetryLongest{30};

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

// The start-up never waits on the network: a model whose files are in place is loaded (or checked) while
// the splash shows; a missing one is fetched in the background, retried with a back-off after a failure,
// and the preload answers false at once.
struct PreloadDeps {
  std::shared_ptr<embed::EmbedderService> embedder;
  std::chrono::milliseconds embed_bound = kEmbedPreloadBound;
  llm::VisionBootstrapOptions vision;
  std::chrono::milliseconds vision_retry_first = kVisionRetryFirst;
  // The back-off between vision runs (the pauses inside a run are on vision.clock).
  const Clock* retry_clock = &system_clock();
  // The splash window's progress line and the window event "models:download".
  std::function<void(const SplashLine&)> splash;
  std::function<void(const Json&)> models_download;
};

void register_preload_commands(CommandRegistry& registry, PreloadDeps deps);
// Starts the embedding model's load ahead of the page's preload_model, when its files are in place: a
// load from the disk, nothing fetched (a missing file is fetched only once preload_model asks). True when
// a load was started or is already under way or done.
bool start_model_load(embed::EmbedderService& embedder);
// The program's wiring: the embedder and the vision files in the model folders of `folder`, reporting to
// the splash window; the vision files from their default sources. Answers the embedder, the program's one
// instance.
std::shared_ptr<embed::EmbedderService> register_preload_commands(CommandRegistry& registry,
                                                                  std::shared_ptr<app::WindowShell> shell,
                                                                  std::shared_ptr<app::StartupState> startup,
                                                                  std::shared_ptr<const DataFolder> folder);

}  // namespace velkor::shell::preload
