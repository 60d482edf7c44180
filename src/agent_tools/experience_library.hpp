#pragma once
// The experience library: one JSON file per entry at <plugin root>/experiences/<domain>/<category>/
// <name>.json, and the four tools over it (experience_save, experience_query, experience_list,
// experience_delete).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_def.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::agent_tools {

struct ExperienceEntry {
  std::string name;
  std::string domain;
  std::string category;
  std::vector<std::string> keywords;
  std::vector<std::string> tags;
  std::string content;
  std::string created;
  std::string updated;
  bool operator==(const ExperienceEntry&) const = default;
};

// All eight members, in field order.
Json to_json(const ExperienceEntry& entry);
// Every member but `tags` required with its type; other members ignored.
[[nodiscard]] Result<ExperienceEntry> experience_from_json(const Json& json);
// Reads one entry file's text (a member given twice is refused too).
[[nodiscard]] Result<ExperienceEntry> parse_experience_entry(std::string_view text);

// Every "/" and "\" replaced by "_"; nothing else changes.
std::string sanitize_name(std::string_view name);
// `experiences` in the plugin root, where the bundled entries are seeded.
std::filesystem::path experiences_dir(const std::filesystem::path& plugin_root);
// {name, domain, category, keywords, tags, summary}: the content cut to 300 characters plus "...".
Json summarize_entry(const ExperienceEntry& entry);

struct ExperienceServices {
  std::function<std::filesystem::path()> plugin_root;
  const Clock* clock = &system_clock();
};

tools::ToolOutcome experience_save(const ExperienceServices& services, const Json& arguments);
tools::ToolOutcome experience_query(const ExperienceServices& services, const Json& arguments);
tools::ToolOutcome experience_list(const ExperienceServices& services, const Json& arguments);
tools::ToolOutcome experience_delete(const ExperienceServices& services, const Json& arguments);

}  // namespace velkor::agent_tools
