#pragma once
// Saved chat-agent profiles: reusable persona, goal, constraints and iteration budget for the chat-agent
// workflow step. One JSON file per profile (`<id>.json`) and `active.json` naming the active profile (by
// name) in `plugin/chat-agents` of the workspace root. Profiles are matched by name with ASCII letters
// folded; ids are file names and must be one plain path component. Files are replaced atomically.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace velkor::config {
class ConfigSource;
}

namespace velkor::wfengine {

// Used when the model configuration sets no chat_agent_max_iterations (or does not load).
inline constexpr std::uint32_t kDefaultChatAgentMaxIterations = 15;

struct ChatAgentConfig {
  static constexpr std::string_view kCommandTypeName = "ChatAgentConfig";
  std::string id;
  std::string name;
  std::string persona;
  std::optional<std::string> goal;
  std::vector<std::string> constraints;
  std::vector<std::string> requirements;
  std::vector<std::string> knowledge;
  std::uint32_t max_iterations = kDefaultChatAgentMaxIterations;

  bool operator==(const ChatAgentConfig&) const = default;
};

// Keys in field order, `goal` left out when absent.
void to_json(Json& j, const ChatAgentConfig& c);

// Reads a profile from its object form (or the array of values in field order). `id` and `name` are
// required; a missing `max_iterations` takes `default_max_iterations`; wrong types and a null or
// out-of-range `max_iterations` are refused with the reader's message ("missing field `name`").
std::expected<ChatAgentConfig, std::string> chat_agent_from_json(const Json& j, std::uint32_t default_max_iterations);

// A profile file's text: one JSON document, no key given twice, read as above.
std::expected<ChatAgentConfig, std::string> parse_chat_agent_text(std::string_view text, std::uint32_t default_max_iterations);

// The profile as the "user configuration" block of the step's system text: up to four sections
// (identity, goal, constraints, requirements) separated by blank lines; empty when all are empty.
std::string build_chatagent_user_config(const ChatAgentConfig& c);

// ASCII letters folded, every other byte compared exactly.
bool chat_agent_names_match(std::string_view a, std::string_view b);

// The configured default iteration budget, read afresh on every call.
using MaxIterationsSource = std::function<std::uint32_t()>;
// chat_agent_max_iterations of the source's snapshot of the model configuration (null: the default
// configuration, loaded afresh), else 15.
std::uint32_t configured_chat_agent_max_iterations(const std::shared_ptr<const config::ConfigSource>& source);
// The budget as the source's snapshot holds it at each call.
MaxIterationsSource max_iterations_from(std::shared_ptr<const config::ConfigSource> source);

class ChatAgentStore {
 public:
  // `plugin/chat-agents` under the workspace root.
  static std::filesystem::path default_dir(const std::filesystem::path& workspace_root);

  explicit ChatAgentStore(std::filesystem::path dir,
                          MaxIterationsSource max_iterations = max_iterations_from(nullptr));

  // The default profile: everything empty, the configured iteration budget.
  ChatAgentConfig default_profile() const;

  // All readable profiles in directory order (cached until this store's next save or delete).
  std::vector<ChatAgentConfig> list();
  std::optional<ChatAgentConfig> load(std::string_view name);
  std::optional<ChatAgentConfig> load_by_id(std::string_view id);
  // Saving under the name of an existing profile replaces that profile (its id kept); a new profile
  // without id gets a fresh UUID; a new name under a stored id renames that profile, the active mark
  // following it. Refuses an id that is not one plain file name, and a failed write.
  std::expected<ChatAgentConfig, std::string> save(ChatAgentConfig profile);
  std::expected<void, std::string> remove(std::string_view name);
  std::expected<void, std::string> remove_by_id(std::string_view id);
  std::optional<ChatAgentConfig> get_active();
  std::expected<ChatAgentConfig, std::string> set_active(std::string_view name);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::vector<ChatAgentConfig> read_dir() const;
  std::vector<ChatAgentConfig> cached();
  void invalidate();
  std::optional<std::string> read_active() const;
  std::expected<void, std::string> write_active(const std::optional<std::string>& name) const;
  std::expected<void, std::string> remove_found(const ChatAgentConfig& found);

  std::filesystem::path dir_;
  MaxIterationsSource max_iterations_;
  // Held across the directory read that fills the cache, so a fill never outlives a later invalidation.
  std::mutex cache_mutex_;
  std::optional<std::vector<ChatAgentConfig>> cache_;
};

}  // namespace velkor::wfengine
