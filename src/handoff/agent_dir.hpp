#pragma once
// The hand-off root and the agent folders under it. Every external agent owns one folder: its standing
// manual `read.md`, its own `memory.md`, the status board `status.json`, `briefs/` (one brief per task and
// the agent's reports) and `projects/` (its deliverables). Folders are made piece by piece and nothing an
// agent or the user wrote is ever overwritten.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/prompts_services.hpp"

namespace velkor::handoff {

// Where the hand-off files live and what the hand-off reads of the running program. The window builds one
// from its data folder; tests point it at a temporary tree.
struct HandoffPlaces {
  std::filesystem::path plugin_root;
  std::filesystem::path data_dir;
  // The program's configuration folder, where agent icons are copied to.
  std::filesystem::path config_dir;
  // The running program (the contract's report commands run it); nothing when unknown.
  std::optional<std::filesystem::path> executable;
  // The working folder the program started in; nothing when unknown.
  std::optional<std::filesystem::path> working_dir;
  // The doorbell's facts now; empty: the doorbell is not bound.
  std::function<agent::DoorbellInfo()> doorbell;
  // The token an agent's reports must carry (HandoffDoorbell::agent_token); empty: the start token.
  std::function<std::string(std::string_view agent)> agent_token;
};

// `handoff` in the data folder when the plugin root lies inside it, else `.velkor/handoff` beside the plugin
// root. Computed on every call; nothing creates it by itself.
std::filesystem::path handoff_root(const HandoffPlaces& places);

// An agent name: ASCII letters, digits, `-` and `_`. A task id: the same and `.`. Each answers its refusal.
[[nodiscard]] std::optional<std::string> validate_agent(std::string_view name);
[[nodiscard]] std::optional<std::string> validate_task_id(std::string_view id);

// A path as text, parts that are no UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);
// White space cut from both ends.
std::string trimmed(std::string_view text);
// Whether stat(2) answers for the path (links followed): what "already there" means for the agent folders.
bool stat_ok(const std::filesystem::path& path);

// Makes the agent's folder under `root` with what it lacks (briefs/, projects/, read.md from the template
// with the name and description, memory.md, the fresh status board) and answers its path; nothing present
// is overwritten. Folders are made 0700: a brief carries the doorbell token.
[[nodiscard]] std::expected<std::filesystem::path, std::string> init_agent_at(const std::filesystem::path& root,
                                                                              std::string_view agent,
                                                                              std::string_view description);

// The standing manual for an agent.
std::string standing_manual(std::string_view agent, std::string_view description);

struct HandoffMigrationReport {
  std::vector<std::string> copied;
  std::vector<std::string> skipped;
  std::vector<std::pair<std::string, std::string>> failed;
};

// Copies agent folders found under older hand-off roots (beside the program, in the working folder, in
// the data folder) into the current root when it has none of that name. The older roots stay as they are.
HandoffMigrationReport migrate_legacy_handoff_roots(const HandoffPlaces& places);

// Copies a folder tree; a link to a file is copied as the file's content. The first failure stops it.
[[nodiscard]] std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& from,
                                                                  const std::filesystem::path& to);

}  // namespace velkor::handoff
