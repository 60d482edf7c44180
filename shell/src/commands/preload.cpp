#include "src/commands/preload.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/command_registry.hpp"
#include "embed/embedder_service.hpp"
#include "utils/data_folder.hpp"
#include "src/splash.hpp"
#include "app/window_shell.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::shell::preload {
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
  bool loaded = false;
  try {
    loaded = deps.embedder && deps.embedder->wait_attempt(deps.embed_bound);
  } catch (const std::exception& e) {
    show(deps, "继续启动…");
    return std::unexpected(std::string(kEmbedTaskFailedPrefix) + e.what());
  }
  if (loaded) {
    VLOG_INFO("[Preload] Embedding model loaded successfully");
    show(deps, "嵌入模型就绪");
  } else {
    VLOG_WARN("[Preload] Embedding model failed to load (will lazy-init on first use)");
    show(deps, "继续启动…");
  }
  return loaded;
}

Answer preload_ocr(const PreloadDeps& deps) {
  SplashEvents events(deps);
  std::expected<void, std::string> outcome;
  try {
    outcome = llm::ensure_vision_models_blocking(events, deps.vision);
  } catch (const std::exception& e) {
    show(deps, "视觉模型就绪");
    return std::unexpected(std::string(kVisionTaskFailedPrefix) + e.what());
  }
  show(deps, "视觉模型就绪");
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return true;
}

}  // namespace

std::optional<std::string> model_hub_override() {
  const char* value = std::getenv(kModelHubEnv);
  if (value == nullptr) return std::nullopt;
  std::string hub(trim_white_space(value));
  while (hub.ends_with('/')) hub.pop_back();
  if (hub.empty()) return std::nullopt;
  return hub;
}

SplashLine download_progress_line(std::uint64_t written, std::uint64_t total, std::string_view file) {
  if (total == 0) return SplashLine{std::nullopt, fmt::format("正在下载模型… {}", file)};
  const double percent = std::round(static_cast<double>(written) / static_cast<double>(total) * 100.0);
  const auto pct = static_cast<std::uint8_t>(std::clamp(percent, 0.0, 255.0));
  return SplashLine{pct, fmt::format("正在下载模型… {} {}%", file, pct)};
}

void register_preload_commands(CommandRegistry& registry, PreloadDeps deps) {
  auto shared = std::make_shared<const PreloadDeps>(std::move(deps));
  registry.add_typed<NoArgs>("preload_model", [shared](NoArgs) { return preload_model(*shared); });
  registry.add_typed<NoArgs>("preload_ocr", [shared](NoArgs) { return preload_ocr(*shared); });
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
