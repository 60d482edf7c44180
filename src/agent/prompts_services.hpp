#pragma once
// What the prompt and request builders read from other parts of the program: user tenets, installed
// skills, the MCP server lists, the hand-off doorbell, the active custom agent and the media folder. The
// application builds one set and hands it to its agents (ReactAgent::prompt_services) and prompt builders; a member left empty reads as "nothing
// there" (no tenets, no skills, no custom agent, the doorbell not bound, the MCP lists unreadable, the default
// preferences, no data folder).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor {
class DataFolder;
}
namespace velkor::config {
class ConfigSource;
struct UserPreferences;
}  // namespace velkor::config
namespace velkor::session {
class MediaFolder;
}

namespace velkor::agent {

struct SkillSummary {
  std::string name;
  std::string display_name;  // may be empty
  std::string description;   // may be empty
};

// The doorbell's token authenticates external agents' reports; it never goes into a prompt.
struct DoorbellInfo {
  std::string token;
  std::uint16_t port = 18771;
  bool bound = false;
};

// The active custom agent card, as far as the prompt uses it.
struct CustomAgentCard {
  std::string id;
  std::optional<std::string> l2_prompt;
  std::vector<std::string> knowledge;  // file or folder paths
  // The tools the card allows. Absent: every tool; present and empty: none at all (a card saved with no
  // tool checked gets no tools, never all of them).
  std::optional<std::vector<std::string>> tools;
  // What the card's page calls it (the log names the card it switched to).
  std::string name;
};

struct PromptServices {
  // The active tenets applying to the project directory, formatted for the prompt; nothing when none.
  std::function<std::optional<std::string>(const std::optional<std::string>& project_dir)> format_tenets;
  std::function<std::vector<SkillSummary>()> list_skills;
  // The configured MCP server names in the configuration's order, or why the lists cannot be read.
  std::function<std::expected<std::vector<std::string>, std::string>()> mcp_server_names;
  std::function<DoorbellInfo()> doorbell_info;
  std::function<std::optional<std::string>()> current_custom_agent_id;
  std::function<std::optional<CustomAgentCard>()> active_custom_agent;
  // The user's preferences as the application last published them (the active project, the language);
  // empty or null: the defaults.
  std::function<std::shared_ptr<const config::UserPreferences>()> preferences;
  // The model configuration in use (the models' context windows); null: none (the built-in table).
  std::shared_ptr<const config::ConfigSource> config;
  // Where the memory journals and the workspace are; null: none known (no journal read, no workspace named).
  std::shared_ptr<const DataFolder> folder;
  // Where media the model cannot take inline are saved for it (images for a text-only model, audio);
  // null: none, and such media are reported as not saved.
  std::shared_ptr<session::MediaFolder> media;
};

}  // namespace velkor::agent
