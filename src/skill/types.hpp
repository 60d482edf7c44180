#pragma once
// The records of skills: the manifest `skill.json`, the listing entry and the query request and answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::skill {

struct SkillTriggers {
  bool auto_suggest = false;
  std::vector<std::string> context_hints;
  bool operator==(const SkillTriggers&) const = default;
};

struct DataSource {
  std::string data_type;
  std::string path;
  std::string description;
  bool operator==(const DataSource&) const = default;
};

struct SkillManifest {
  std::string name;
  std::string version;
  std::string display_name;
  std::string description;
  std::string author;
  std::vector<std::string> keywords;
  SkillTriggers triggers;
  std::vector<DataSource> data_sources;
  std::vector<std::string> requires_tools;
  std::vector<std::string> conflicts;
  bool operator==(const SkillManifest&) const = default;
};
// All ten keys, always, in order.
void to_json(Json& j, const SkillManifest& m);
// A manifest text: one object, `name` required, no key twice (`displayName` counts as `display_name`),
// no value of the wrong type; data sources as objects or plain path strings.
[[nodiscard]] Result<SkillManifest> parse_manifest(std::string_view text);

struct SkillEntry {
  std::string name;
  std::string path;
  std::string version;
  std::string display_name;
  std::string description;
  std::string installed_at;
  bool active = true;
  std::vector<std::string> keywords;
  bool builtin = false;
};
void to_json(Json& j, const SkillEntry& e);

struct SkillQueryInput {
  std::string query;
  std::optional<std::string> skill;
};

struct SkillQueryHit {
  std::string skill;
  std::string title;
  std::string content;
  float relevance = 0;
  std::string source;
};

struct SkillQueryOutput {
  std::vector<SkillQueryHit> hits;
  std::uint64_t total = 0;
};
void to_json(Json& j, const SkillQueryHit& h);
void to_json(Json& j, const SkillQueryOutput& o);

}  // namespace velkor::skill
