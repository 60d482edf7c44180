#pragma once
// The window's commands over the user preferences (`preferences.json` in the configuration folder): interface language, the
// active project folder, project bookmarks and archived folders, and the session list's pins, sort order
// and collapsed-group limit. The readers answer from the published preferences; each writer loads the
// file, changes its own fields and saves the whole record through UserPreferences::update_at, so two
// commands sent together never lose one another's change and a failed write leaves the old file in place,
// and then has the preferences published again.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_access.hpp"
#include "app/application_fwd.hpp"
#include "config/preferences.hpp"
#include "core/run_inbox.hpp"
#include "utils/json.hpp"

namespace velkor {
class CommandRegistry;
}

namespace velkor::shell::prefs {

struct PrefsDeps {
  // Where the leader's notice about a changed project goes.
  RunInbox inbox;
  // Drops the agents' cached prompts that no longer fit the project (nothing: no project set).
  std::function<void(const std::optional<std::string>& project_dir)> invalidate_prompts;
  // Told after every saved change, so the settings snapshot is published again (nothing: not told).
  std::function<void()> saved;
  // The preferences file (empty: UserPreferences::path(), for stand-alone use).
  std::filesystem::path file;
  // The preferences as last published (null function or answer: the file, read at the call).
  std::function<std::shared_ptr<const config::UserPreferences>()> published;
};

// What the leader is told when the active project changes to `dir` (blank: unset).
std::string project_change_notice(std::string_view dir);
// The bookmark list a save stores: paths trimmed, blank and repeated paths dropped (the first wins), a blank
// name replaced by the folder's last component, and every folder archived in `previous` kept archived.
std::vector<config::ProjectBookmark> clean_bookmarks(const std::vector<config::ProjectBookmark>& incoming,
                                                     const std::vector<config::ProjectBookmark>& previous);

void register_prefs_commands(CommandRegistry& registry, PrefsDeps deps);
// The application's wiring: its run inbox, and the leader's and the workflow agent's prompt caches.
void register_prefs_commands(CommandRegistry& registry, const app::Services& services, const RunInbox& inbox,
                             app::AgentAccess& agents);

}  // namespace velkor::shell::prefs
