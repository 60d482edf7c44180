#pragma once
// What an external agent leaves behind: its reports and deliverables, listed newest first and deleted
// one at a time inside its folder only; and the git queries that record where a task's checkout stood at
// hand-off and tell whether its HEAD moved by the time the agent reported.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json.hpp"

namespace velkor::handoff {

struct Deliverable {
  std::string path;
  std::string name;
  std::string rel_path;
  std::string kind;  // "report" or "artifact"
  std::uint64_t size = 0;
  std::string modified;  // local RFC 3339; empty when unknown
};
Json to_json(const Deliverable& d);

// Appends the record of one regular file (links followed); nothing for anything else.
void push_deliverable(std::vector<Deliverable>& list, const std::filesystem::path& agent_dir,
                      const std::filesystem::path& file, std::string_view kind);
// Every file under `dir`, entering folders up to 7 components below the agent folder.
void collect_project_files(const std::filesystem::path& dir, const std::filesystem::path& agent_dir,
                           std::vector<Deliverable>& list);

[[nodiscard]] std::expected<std::vector<Deliverable>, std::string> list_agent_deliverables(const std::filesystem::path& root,
                                                                                           std::string_view agent);
// Deletes one report or deliverable named relative to the agent folder. The path is walked from the agent
// folder without following links, so a folder swapped for a link after the checks cannot lead outside.
[[nodiscard]] std::expected<void, std::string> delete_agent_deliverable(const std::filesystem::path& root,
                                                                        std::string_view agent, std::string_view rel_path);

// How long one git query may take; git waits on nothing of ours, so a hang is a broken setup.
inline constexpr std::chrono::seconds kGitQueryLimit{5};

// `git -C dir <args>`: its trimmed output, or nothing on any failure (no git, no repository, no commit,
// a time-out). Git never prompts and takes no optional locks.
std::optional<std::string> git_query(const std::filesystem::path& dir, const std::vector<std::string>& args);
struct GitHead {
  std::string commit;
  std::string branch;  // "-" when only the branch could not be read
};
std::optional<GitHead> git_head(const std::filesystem::path& dir);

struct HeadAudit {
  std::string workspace;
  std::string base_head;
  std::string head;
  std::string branch;
  bool changed = false;
};
// The audit of a board whose `workspace` and `base_head` are text; nothing otherwise or when git fails.
std::optional<HeadAudit> head_audit(const Json& record);

}  // namespace velkor::handoff
