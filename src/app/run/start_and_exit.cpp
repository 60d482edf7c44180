#include "app/run/start_and_exit.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hooks/hook_file.hpp"
#include "runtime/runtime.hpp"
#include "runtime/workflow_agent.hpp"
#include "session/session.hpp"
#include "app/run/live_agents.hpp"
#include "app/shelf/shelf.hpp"
#include "utils/log.hpp"

namespace velkor::app::run {

std::filesystem::path hooks_file(const std::filesystem::path& config_dir) {
  return config_dir / "hooks" / std::string(hooks::kHooksFileName);
}

hooks::HookConfig startup_hooks(const std::filesystem::path& file) {
  auto config = hooks::load_hook_config(file);
  if (!config) {
    VLOG_WARN("[STARTUP] hook scripts are off: {} (fix the file and restart to use them)", config.error().to_string());
    return {};
  }
  if (config->any()) VLOG_INFO("[STARTUP] hook scripts loaded from {}", file.string());
  return std::move(*config);
}

void write_kept_conversations(const KeptConversations& from) {
  // Copies taken under the lock; the database writes happen after it is released.
  std::vector<std::pair<std::string, session::Session>> kept;
  const std::optional<std::string> left_in = from.current_mode();
  {
    auto ctx = from.agents.held().lock_checked();
    if (!ctx) {
      VLOG_WARN("[Exit] the agents' lock is poisoned; no conversation written");
      return;
    }
    if ((*ctx)->leader_runtime && (*ctx)->leader_runtime->runtime) {
      // A custom agent's conversation keeps its mode, so the next start restores that mode.
      const std::string mode = left_in == "custom" ? "custom" : "leader";
      kept.emplace_back(mode, (*ctx)->leader_runtime->runtime->session());
    }
    if ((*ctx)->workflow_agent && (*ctx)->workflow_agent->agent) {
      kept.emplace_back("workflow", (*ctx)->workflow_agent->agent->session());
    }
  }
  // Each write makes its conversation the latest, and the next start comes back in the latest one's mode:
  // the conversation of the mode the program is left in is written last.
  if (kept.size() == 2 && left_in != "workflow") std::swap(kept[0], kept[1]);
  if (!from.shelf) return;
  for (const auto& [mode, session] : kept) {
    if (session.messages.empty()) continue;
    from.shelf->upsert_meta_row(session, "");
    from.shelf->write_mirror(mode, session);
    VLOG_INFO("[Exit] {} conversation {} written ({} messages)", mode, session.id, session.messages.size());
  }
}

}  // namespace velkor::app::run
