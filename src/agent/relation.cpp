/*
 * Turns JSON text or an already parsed value into a RelationConfig, and writes a config back as an
 * object under the same three keys, so a written value reads back equal.
 */
#include "agent/relation.hpp"

#include <fmt/format.h>

#include "core/strict_json.hpp"

namespace velkor::agent {

Result<RelationConfig> RelationConfig::from_json(const Json& value) {
  if (!value.is_object()) {
    return fail(VelkorError::json(fmt::format("invalid type: {}, expected struct RelationConfig", value.type_name())));
  }
  RelationConfig out;
  const std::pair<const char*, std::string*> fields[] = {
      {"assistantName", &out.assistant_name}, {"userLabel", &out.user_label}, {"persona", &out.persona}};
  // Each slot points into `out`, which is returned only after the whole loop passes, so a failed
  // read never yields a half-filled config.
  for (const auto& [key, slot] : fields) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    // An explicit null is no string either: {"persona": null} fails, while {} succeeds.
    if (!it->is_string()) {
      return fail(VelkorError::json(fmt::format("invalid type for `{}`: {}, expected a string", key, it->type_name())));
    }
    *slot = it->get<std::string>();
  }
  return out;
}

Result<RelationConfig> RelationConfig::parse(std::string_view text) {
  auto json = parse_json_unique_keys(text);
  if (!json) return fail(json.error());
  return from_json(*json);
}

void to_json(Json& j, const RelationConfig& r) {
  j = Json::object();
  j["assistantName"] = r.assistant_name;
  j["userLabel"] = r.user_label;
  j["persona"] = r.persona;
}

}  // namespace velkor::agent
