#pragma once
// Custom agent cards: one JSON file per card (`<id>.json`) and `active.json` naming the active card, in the
// store folder `plugin/custom-agents` of the workspace root. Every change holds the store's lock from its
// read to its write, files are replaced atomically, and a file in the way that does not read as what it
// should be is kept beside it as "<name>.unreadable" (".unreadable.N" beside earlier ones) before it is
// replaced.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.hpp"
#include "utils/file_lock.hpp"
#include "utils/json.hpp"

namespace velkor::custom_agents {

struct CustomAgentConfig {
  // How the page command list names this record.
  static constexpr std::string_view kCommandTypeName = "CustomAgentConfig";
  std::string id;
  std::string name;
  std::string l2_prompt;
  // The tools the card allows. Absent: every tool; present and empty: none at all.
  std::optional<std::vector<std::string>> tools;
  std::string greeting;
  std::vector<std::string> knowledge;
  std::string created_at;
  std::string updated_at;

  bool operator==(const CustomAgentConfig&) const = default;
};
// Every key in order; `tools` left out when absent (an empty list is written as []).
void to_json(Json& j, const CustomAgentConfig& c);
// id and name required; wrong types and repeated keys refused (repeats are caught by the strict reader).
void from_json(const Json& j, CustomAgentConfig& c);

// The whitelist a runtime applies for the card: nothing (no restriction) when the card names no tool list.
std::optional<std::vector<std::string>> tool_whitelist(const CustomAgentConfig& card);

// The card of a JSON text (one object, no key given twice), or the reader's message.
std::expected<CustomAgentConfig, std::string> parse_card(std::string_view text);

class CustomAgentStore {
 public:
  // `plugin/custom-agents` in the workspace root; created on first use.
  static std::filesystem::path default_dir(const std::filesystem::path& workspace_root);

  explicit CustomAgentStore(std::filesystem::path dir, const Clock& clock = system_clock());

  // Cards by ascending created_at (as text), cached until the folder changes (a save or delete here or in
  // another copy of the program).
  std::vector<CustomAgentConfig> list();
  std::optional<CustomAgentConfig> load_by_id(std::string_view id);
  // Stamps (a new id and created_at for a card without id; updated_at always) and writes the card.
  // Fails only when the file cannot be written (the card's id is not a plain file name, or the disk refuses).
  std::expected<CustomAgentConfig, std::string> save(CustomAgentConfig card);
  std::expected<void, std::string> delete_by_id(std::string_view id);
  std::optional<CustomAgentConfig> get_active();
  std::expected<CustomAgentConfig, std::string> set_active(std::string_view id);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::optional<std::filesystem::path> agent_path(std::string_view id) const;
  std::optional<std::string> read_active() const;
  std::expected<void, std::string> write_active(const std::optional<std::string>& id);
  std::vector<CustomAgentConfig> load_all_locked();
  std::string now_text() const;
  // Held by every change of the folder, across the reads it rests on, so two copies of the program in one
  // home take turns (a card deleted in one copy is never left active by the other).
  SharedFileLock lock_folder() const;

  std::filesystem::path dir_;
  const Clock* clock_;
  std::mutex mutex_;  // held from a read to its write
  std::optional<std::vector<CustomAgentConfig>> cache_;
  std::filesystem::file_time_type cache_stamp_{};  // the folder's change time the cache was read at
};

}  // namespace velkor::custom_agents
