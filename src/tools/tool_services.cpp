#include "tools/tool_services.hpp"

#include "core/tool_cache.hpp"
#include "tools/added_tools.hpp"
#include "tools/background_logs.hpp"
#include "tools/background_watchdog.hpp"
#include "tools/desktop_handles.hpp"
#include "tools/handler_pool.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"

namespace velkor::tools {
namespace {

// The watchdog holds its ledger by reference; keeping both in one block ties their lifetimes, and the
// watchdog (declared last) stops before the ledger goes.
struct LedgerAndWatchdog {
  explicit LedgerAndWatchdog(std::shared_ptr<BackgroundTaskRegistry> l)
      : ledger(std::move(l)), watchdog(*ledger, system_clock()) {}
  std::shared_ptr<BackgroundTaskRegistry> ledger;
  BackgroundTaskWatchdog watchdog;
};

}  // namespace

std::filesystem::path tool_cache_path(const std::filesystem::path& data_dir) {
  return data_dir / "cache" / "tool_cache.json";
}

std::filesystem::path tool_deps_path(const std::filesystem::path& config_dir) { return config_dir / "tool_deps.toml"; }

ToolServices ToolServices::in_memory(const std::filesystem::path& data_dir) {
  ToolServices services;
  services.ledger = std::make_shared<BackgroundTaskRegistry>(
      std::make_unique<SystemProcessControl>(), data_dir.empty() ? std::filesystem::path() : background_log_dir(data_dir));
  auto both = std::make_shared<LedgerAndWatchdog>(services.ledger);
  services.watchdog = std::shared_ptr<BackgroundTaskWatchdog>(both, &both->watchdog);
  services.handler_pool = std::make_shared<ToolHandlerPool>();
  services.browser_client = std::make_shared<BrowserClientSlot>();
  services.added_tools = std::make_shared<AddedTools>();
  return services;
}

ToolServices ToolServices::make_default(const std::filesystem::path& data_dir, const std::filesystem::path& config_dir,
                                       std::function<std::string()> project_dir) {
  ToolServices services = in_memory(data_dir);
  const auto store = tools::tool_cache_path(data_dir);
  std::error_code ec;
  create_data_dirs(store.parent_path().parent_path(), ec);
  // Cached results can hold file contents: the folder is for the owner only.
  if (!create_private_dir(store.parent_path())) {
    VLOG_WARN("[Tools] tool cache folder {} could not be made private; results are cached in memory only",
              store.parent_path().string());
  }
  services.cache = std::make_shared<Locked<ToolCache>>(std::in_place, store, kToolCacheCapacity);
  // A relative "path" is the active project's file: after a switch of project the same words name another
  // file, which the entry must not answer for.
  services.cache->lock()->locate_files_with([project_dir](std::string_view path) {
    return resolve_user_path(path, project_dir ? project_dir() : std::string());
  });
  services.project_dir = std::move(project_dir);
  if (auto loaded = services.cache->lock()->load(); !loaded) {
    VLOG_WARN("[Tools] tool cache {} not loaded: {}", store.string(), loaded.error());
  }
  services.tool_deps_path = tools::tool_deps_path(config_dir);
  return services;
}

}  // namespace velkor::tools
