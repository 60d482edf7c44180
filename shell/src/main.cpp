// Program entry. The window shell is not part of this build yet, so the program brings up what exists
// (logging, application state, plugin assets, the model configuration), reports it and exits.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "config/config_loader.hpp"
#include "core/plugin_assets.hpp"
#include "src/app_state.hpp"
#include "utils/log.hpp"
#include "utils/fs.hpp"
#include "utils/log_setup.hpp"
#include "utils/paths.hpp"

namespace {

constexpr const char* kVersion = "0.1.0";

struct Options {
  // A model configuration the user named; none is taken from the working directory unasked, since a
  // folder's file would choose the endpoint whose answers drive tools on this desktop.
  std::optional<std::filesystem::path> config;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      options.config = argv[++i];
    } else if (arg.starts_with("--config=") && arg.size() > 9) {
      options.config = std::filesystem::path(arg.substr(9));
    } else {
      std::fprintf(stderr, "velkor: unknown argument '%.*s'\nusage: velkor [--config <file.toml>]\n",
                   static_cast<int>(arg.size()), arg.data());
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) return 2;
  // Writes to a pipe whose reader died must fail with EPIPE, not kill the program.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto logging = velkor::log::init_logging(); !logging) {
    std::fprintf(stderr, "logging could not start: %s\n", logging.error().to_string().c_str());
  }
  VLOG_INFO("[STARTUP] Velkor {} starting", kVersion);

  // Temporary files of writes that a crash interrupted.
  for (const auto& dir : {velkor::data_dir(), velkor::config_dir(), velkor::home_dir() / ".velkor"}) {
    if (const auto removed = velkor::remove_stale_temp_files(dir); removed > 0) {
      VLOG_INFO("[STARTUP] removed {} stale temporary files in {}", removed, dir.string());
    }
  }

  velkor::shell::AppState state(velkor::shell::Services::for_application(options->config));

  const auto root = velkor::plugin_root();
  velkor::log_asset_seed_report(velkor::seed_plugin_assets(kVersion), root);

  auto loaded = velkor::config::load_registry_reported(state.services.config);
  std::printf("Velkor %s\n", kVersion);
  std::printf("  data folder:   %s\n", velkor::data_dir().c_str());
  std::printf("  plugin root:   %s\n", root.c_str());
  for (const auto& skipped : loaded.report.skipped) {
    std::printf("  configuration %s skipped: %s\n", skipped.path.c_str(), skipped.error.c_str());
  }
  if (!loaded.registry) {
    std::printf("  model:         none configured (%s)\n", loaded.registry.error().to_string().c_str());
  } else if (auto binding = loaded.registry->resolve_main_binding(); binding) {
    std::printf("  model:         %s / %s (from %s)\n", binding->provider.c_str(), binding->model.c_str(),
                loaded.report.loaded_from.value_or("the environment").c_str());
  } else {
    std::printf("  model:         %s\n", binding.error().to_string().c_str());
  }
  std::printf("The window shell is not part of this build; nothing else to start.\n");
  return 0;
}
