#pragma once
// The shared services tool execution needs: the background-process ledger and its watchdog, the result
// cache, the handler pool, the security check of the manual path, the desktop and browser families, and
// where the tool dependencies file is. The application owns one and hands it to every registry it
// builds; tests build their own, so nothing here is a process-wide static.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils/json.hpp"
#include "utils/locked.hpp"

namespace velkor {
class ToolCache;
}

namespace velkor::tools {

class AddedTools;
class BackgroundTaskRegistry;
class BackgroundTaskWatchdog;
class ToolHandlerPool;
class DesktopToolFamily;
struct BrowserClientSlot;
class BrowserToolFamily;
struct SecurityVerdict;

// The security filters' verdict on a manual call (see execution.hpp for the verdict).
using SecurityCheck = std::function<SecurityVerdict(std::string_view tool, const Json& arguments)>;

struct ToolServices {
  std::shared_ptr<BackgroundTaskRegistry> ledger;
  // Watches `ledger`; built stopped, the application starts it and stops it on exit.
  std::shared_ptr<BackgroundTaskWatchdog> watchdog;
  // Null: results are not cached.
  std::shared_ptr<Locked<ToolCache>> cache;
  std::shared_ptr<ToolHandlerPool> handler_pool;
  // Null: every manual call passes to the permission-checked execution.
  std::shared_ptr<const SecurityCheck> security_check;
  // Null until the desktop area provides one: no family schemas are offered and desktop calls that reach
  // an executor answer kDesktopFamilyUnavailable.
  std::shared_ptr<const DesktopToolFamily> desktop_family;
  std::shared_ptr<BrowserClientSlot> browser_client;
  // Null until the browser area provides one: no browser tools are offered and every browser tool that
  // is not registered by name is unknown.
  std::shared_ptr<const BrowserToolFamily> browser_tools;
  // The tools published after start-up (MCP servers, plugins), taken in by every registry on these services.
  std::shared_ptr<AddedTools> added_tools;
  // Empty: no dependency declarations are read.
  std::filesystem::path tool_deps_path;
  // The active project folder relative tool paths follow, read at each call; null or blank: the working
  // directory. The sub-agent's streamed shell runs its commands there, as the shell tool does.
  std::function<std::string()> project_dir;

  // Fresh in-memory services: a new ledger (with a stopped watchdog on the system clock), a new handler
  // pool, browser slot and set of added tools; no cache, no security check, no family, no declarations file.
  // The ledger's task logs go to `background_tasks` in `data_dir`; with none, tasks keep no logs.
  static ToolServices in_memory(const std::filesystem::path& data_dir = {});
  // The application's: in_memory() plus the cache stored in `<data_dir>/cache/tool_cache.json` (loaded
  // now; a file that cannot be read leaves it empty) and the declarations in `<config_dir>/tool_deps.toml`.
  // The cache finds the files of its entries as the file tools do, against `project_dir` (the active
  // project folder, read at each lookup; none: the working directory), which the services keep.
  static ToolServices make_default(const std::filesystem::path& data_dir, const std::filesystem::path& config_dir,
                                   std::function<std::string()> project_dir = {});
};

// `<data_dir>/cache/tool_cache.json` and `<config_dir>/tool_deps.toml`.
std::filesystem::path tool_cache_path(const std::filesystem::path& data_dir);
std::filesystem::path tool_deps_path(const std::filesystem::path& config_dir);

}  // namespace velkor::tools
