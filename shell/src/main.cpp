// Program entry. The window shell is not part of this build yet, so the program brings up what exists
// (logging, application state, plugin assets, the model configuration), reports it and exits.

#include <csignal>
#include <cstdio>

#include "config/config_loader.hpp"
#include "core/plugin_assets.hpp"
#include "src/app_state.hpp"
#include "utils/log.hpp"
#include "utils/log_setup.hpp"
#include "utils/paths.hpp"

namespace {

constexpr const char* kVersion = "0.1.0";

}  // namespace

int main(int, char**) {
  // Writes to a pipe whose reader died must fail with EPIPE, not kill the program.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto logging = velkor::log::init_logging(); !logging) {
    std::fprintf(stderr, "logging could not start: %s\n", logging.error().to_string().c_str());
  }
  VLOG_INFO("[STARTUP] Velkor {} starting", kVersion);

  velkor::shell::AppState state;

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
