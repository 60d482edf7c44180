#include "src/commands/preload.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/command_registry.hpp"
#include "core/texts.hpp"
#include "embed/embedder_service.hpp"
#include "utils/data_folder.hpp"
#include "src/splash.hpp"
#include "app/window_shell.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::shell::preload {
using namespace velkor::app;
namespace {

using Answer = std::expected<bool, std::string>;

class SplashEvents final : public llm::BootstrapEvents {
 public:
  explicit SplashEvents(const PreloadDeps& deps) : deps_(deps) {}
  void models_download(const Json& payload) override {
    if (deps_.models_download) deps_.models_download(payload);
  }
  void splash_progress(std::optional<std::uint8_t> percent, std::string_view text) override {
    if (deps_.splash) deps_.splash(SplashLine{percent, std::string(text)});
  }

 private:
  const PreloadDeps& deps_;
};

void show(const PreloadDeps& deps, std::string text) {
  if (deps.splash) deps.splash(SplashLine{std::nullopt, std::move(text)});
}

Answer preload_model(const PreloadDeps& deps) {
  VLOG_INFO("[Preload] Starting embedding model load...");
  if (deps.embedder && !deps.embedder->files_ready()) {
    // Fetching is the loader's own work, with its back-off after a failure: the start does not wait.
    VLOG_INFO("[Preload] Embedding model files missing: fetched in the background");
    show(deps, render(TextCode::SplashEmbedderInBackground));  // before the loader's own progress lines
    deps.embedder->start();
    return false;
  }
  bool loaded = false;
  try {
    loaded = deps.embedder && deps.embedder->wait_attempt(deps.embed_bound);
  } catch (const std::exception& e) {
    show(deps, render(TextCode::SplashContinuing));
    return std::unexpected(render(TextCode::PreloadEmbedderFailed, {e.what()}));
  }
  if (loaded) {
    VLOG_INFO("[Preload] Embedding model loaded successfully");
    show(deps, render(TextCode::SplashEmbedderReady));
  } else {
    VLOG_WARN("[Preload] Embedding model failed to load (will lazy-init on first use)");
    show(deps, render(TextCode::SplashContinuing));
  }
  return loaded;
}

// Runs the vision download off the start-up path until the files are in place: after a failed run the
// next comes after a back-off that doubles up to kVisionRetryLongest. A later ask (the models page's retry)
// cuts a back-off short, or starts the runs again once they have ended; a run under way is not doubled.
// Ends (at its next wait) with the commands that hold it.
class VisionFetch {
 public:
  explicit VisionFetch(std::shared_ptr<const PreloadDeps> deps) : deps_(std::move(deps)) {}
  ~VisionFetch() {
    std::jthread ending;
    {
      std::lock_guard lock(mutex_);
      ending = std::move(thread_);
    }
    // Joined unlocked: the run takes the lock at its next wait.
    if (ending.joinable()) ending.request_stop();
  }
  VisionFetch(const VisionFetch&) = delete;
  VisionFetch& operator=(const VisionFetch&) = delete;

  // Starts a run now: the first call starts the runs, a call during a back-off ends it, a call after the
  // runs have ended starts them again.
  void start() {
    std::lock_guard lock(mutex_);
    if (running_) {
      if (pausing_) pause_.request_stop();
      else again_ = true;
      return;
    }
    if (thread_.joinable()) thread_.join();  // a run that has returned: it takes the lock no more
    running_ = true;
    again_ = false;
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  }

 private:
  void run(std::stop_token stop) {
    SplashEvents events(*deps_);
    llm::VisionBootstrapOptions options = deps_->vision;
    options.stop = stop;
    std::chrono::milliseconds pause = deps_->vision_retry_first;
    while (!stop.stop_requested()) {
      std::expected<void, std::string> outcome;
      try {
        outcome = llm::ensure_vision_models_blocking(events, options);
      } catch (const std::exception& e) {
        outcome = std::unexpected(render(TextCode::PreloadVisionFailed, {e.what()}));
      }
      if (outcome || stop.stop_requested()) break;
      std::stop_token woken;
      {
        std::lock_guard lock(mutex_);
        pause_ = std::stop_source();
        if (std::exchange(again_, false)) pause_.request_stop();
        pausing_ = true;
        woken = pause_.get_token();
      }
      VLOG_WARN("[Preload] vision models not fetched ({}); next try in {} s", outcome.error(),
                std::chrono::duration_cast<std::chrono::seconds>(pause).count());
      std::stop_callback ending(stop, [this] {
        std::lock_guard lock(mutex_);
        pause_.request_stop();
      });
      deps_->retry_clock->sleep_for(pause, woken);
      {
        std::lock_guard lock(mutex_);
        pausing_ = false;
      }
      if (stop.stop_requested()) break;
      pause = std::min<std::chrono::milliseconds>(pause * 2, kVisionRetryLongest);
    }
    std::lock_guard lock(mutex_);
    running_ = false;
  }

  std::shared_ptr<const PreloadDeps> deps_;
  std::mutex mutex_;
  bool running_ = false;         // a run, or its back-off, is under way
  bool again_ = false;           // asked for again while a run was under way: no back-off after it
  bool pausing_ = false;         // the back-off is under way
  std::stop_source pause_;       // ends the back-off under way
  std::jthread thread_;
};

Answer preload_ocr(const PreloadDeps& deps, VisionFetch& fetch) {
  const llm::VisionModelsStatus status =
      llm::scan_status(deps.vision.models_dir, deps.vision.downloads.get(), llm::files_of(deps.vision));
  if (!status.ocr_ready || !status.yolo_ready) {
    VLOG_INFO("[Preload] Vision model files missing: fetched in the background");
    show(deps, render(TextCode::SplashVisionInBackground));
    fetch.start();
    return false;
  }
  show(deps, render(TextCode::SplashVisionReady));
  return true;
}

}  // namespace

bool start_model_load(embed::EmbedderService& embedder) {
  if (!embedder.files_ready()) return false;
  VLOG_INFO("[Preload] embedding model load started ahead of the page's preload");
  embedder.start();
  return true;
}

std::optional<std::string> model_hub_override() {
  const char* value = std::getenv(kModelHubEnv);
  if (value == nullptr) return std::nullopt;
  std::string hub(trim_white_space(value));
  while (hub.ends_with('/')) hub.pop_back();
  if (hub.empty()) return std::nullopt;
  return hub;
}

SplashLine download_progress_line(std::uint64_t written, std::uint64_t total, std::string_view file) {
  if (total == 0) return SplashLine{std::nullopt, render(TextCode::SplashDownloading, {file})};
  const double percent = std::round(static_cast<double>(written) / static_cast<double>(total) * 100.0);
  const auto pct = static_cast<std::uint8_t>(std::clamp(percent, 0.0, 255.0));
  return SplashLine{pct, render(TextCode::SplashDownloadingShare, {file, std::to_string(unsigned{pct})})};
}

void register_preload_commands(CommandRegistry& registry, PreloadDeps deps) {
  auto shared = std::make_shared<const PreloadDeps>(std::move(deps));
  auto fetch = std::make_shared<VisionFetch>(shared);
  registry.add_typed<NoArgs>("preload_model", [shared](NoArgs) { return preload_model(*shared); });
  registry.add_typed<NoArgs>("preload_ocr", [shared, fetch](NoArgs) { return preload_ocr(*shared, *fetch); });
  // The pages ask for the state of the same files and runs the preload fetches, so what they show and
  // what the fetch does never disagree.
  llm::register_vision_model_commands(registry, shared->vision.models_dir, shared->vision.downloads,
                                      [embedder = shared->embedder] { return embedder && embedder->files_ready(); },
                                      llm::files_of(shared->vision));
}

std::shared_ptr<embed::EmbedderService> register_preload_commands(CommandRegistry& registry,
                                                                  std::shared_ptr<WindowShell> shell,
                                                                  std::shared_ptr<StartupState> startup,
                                                                  std::shared_ptr<const DataFolder> folder) {
  auto splash = [shell, startup](const SplashLine& line) { emit_splash_progress(*shell, *startup, line.pct, line.text); };
  embed::EmbedderServiceOptions options;
  options.model_dir = folder->embed_model();
  PreloadDeps deps;
  deps.vision.models_dir = folder->models();
  deps.vision.source_dir = [folder] { return folder->bundled_models(); };
  // A hub mirror of the user's (or a test's loopback hub) in place of the public hubs; the embedder
  // still refuses plain http anywhere but on 127.0.0.1.
  if (auto hub = model_hub_override()) {
    options.sources = {*hub};
    options.allow_loopback_http = true;
    deps.vision.sources.hub_mirror = *hub;
    deps.vision.sources.hub = *hub;
  }
  options.progress = [splash](std::uint64_t written, std::uint64_t total, std::string_view file) {
    splash(download_progress_line(written, total, file));
  };
  auto embedder = std::make_shared<embed::EmbedderService>(std::move(options));
  deps.embedder = embedder;
  deps.splash = splash;
  deps.models_download = [shell](const Json& payload) {
    if (auto sent = shell->emit_all("models:download", dump_compact(payload)); !sent) {
      VLOG_WARN("[Preload] models:download not delivered: {}", sent.error().to_string());
    }
  };
  register_preload_commands(registry, std::move(deps));
  return embedder;
}

}  // namespace velkor::shell::preload
