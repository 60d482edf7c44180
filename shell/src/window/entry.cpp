/*
 * Recognises the task command line and turns the user's browser preferences into environment
 * variables of this process.
 */
#include "src/window/entry.hpp"

#include <cstdlib>

#include "browser_tools/window_commands.hpp"
#include "utils/log.hpp"

namespace velkor::shell {

// The size is tested first, so a shorter list never reaches args[1].
bool is_task_command(std::span<const std::string> args) { return args.size() >= 2 && args[1] == "task"; }

std::vector<std::pair<std::string, std::string>> browser_environment(const config::UserPreferences& prefs) {
  std::vector<std::pair<std::string, std::string>> out;
  // Without a CDP address the identity is left out too, even when it is set.
  if (!prefs.browser_cdp_url || prefs.browser_cdp_url->empty()) return out;
  out.emplace_back("VELKOR_MCP_BROWSER_CDP_URL", *prefs.browser_cdp_url);
  if (const auto& identity = prefs.browser_identity) {
    out.emplace_back("VELKOR_BROWSER_NAME", identity->name);
    out.emplace_back("VELKOR_BROWSER_EXE_PATH", identity->exe_path);
    if (identity->user_data_dir) out.emplace_back("VELKOR_BROWSER_USER_DATA_DIR", *identity->user_data_dir);
  }
  return out;
}

void export_browser_environment(const config::UserPreferences& prefs) {
  for (const auto& [name, value] : browser_environment(prefs)) {
    // setenv takes C strings and would cut the value at the NUL, so that variable is skipped and
    // the others still go out.
    if (value.find('\0') != std::string::npos) {
      VLOG_WARN("[STARTUP] {} not exported: the value holds a NUL character", name);
      continue;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Runs after the exports, and also when there were none.
  browser_tools::reserve_browser_environment();
}

}  // namespace velkor::shell
