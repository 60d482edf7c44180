/*
 * Converts skill records to and from JSON. Reading is strict: the helpers throw on a value of the
 * wrong type, and parse_manifest catches that and hands it back as an error result, so a manifest
 * is taken whole or not at all. Manifests and list entries are written through the field
 * descriptions in skill_fields, query answers by hand.
 */
#include "skill/types.hpp"

#include <charconv>
#include <stdexcept>

#include "core/strict_json.hpp"
#include "skill/skill_fields.hpp"

namespace velkor::skill {
namespace {

// An absent key gives an empty string, but an explicit null is present and not a string, so it
// throws.
std::string text_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) return {};
  if (!it->is_string()) throw std::invalid_argument(std::string("`") + key + "`: expected a string");
  return it->get<std::string>();
}

std::vector<std::string> texts_of(const Json& j, const char* key) {
  std::vector<std::string> out;
  const auto it = j.find(key);
  if (it == j.end()) return out;
  if (!it->is_array()) throw std::invalid_argument(std::string("`") + key + "`: expected a sequence");
  for (const auto& v : *it) {
    if (!v.is_string()) throw std::invalid_argument(std::string("`") + key + "`: expected a sequence of strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

DataSource data_source_of(const Json& item) {
  // The short form "data/a.csv" becomes a source with only its path set.
  if (item.is_string()) return DataSource{"", item.get<std::string>(), ""};
  if (item.is_object()) {
    // The specific complaint about a field is dropped on purpose here, so that both failing forms
    // end in the one message below.
    try {
      return DataSource{text_of(item, "data_type"), text_of(item, "path"), text_of(item, "description")};
    } catch (const std::invalid_argument&) {
    }
  }
  throw std::invalid_argument("data did not match any variant of untagged enum Item");
}

// The shortest decimal text that reads back as the same float, as a JSON number.
double shortest(float f) {
  // Widening 0.1f directly would print as 0.10000000149011612; going through the text "0.1" gives
  // the double that prints as 0.1.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

}  // namespace

void to_json(Json& j, const SkillManifest& m) { j = records::write_record<skill_fields::kManifestRec>(m); }

Result<SkillManifest> parse_manifest(std::string_view text) {
  auto parsed = parse_json_unique_keys(text);
  if (!parsed) return fail(parsed.error());
  const Json& j = *parsed;
  try {
    if (!j.is_object()) throw std::invalid_argument("expected a map");
    // The two spellings are different keys to the JSON parser, so its duplicate check cannot
    // notice the pair.
    if (j.contains("display_name") && j.contains("displayName")) throw std::invalid_argument("duplicate field `display_name`");
    // Only presence is required, and text_of then checks the type: an empty name passes here, and
    // the character rules of validate_name are not applied.
    if (!j.contains("name")) throw std::invalid_argument("missing field `name`");
    SkillManifest m;
    m.name = text_of(j, "name");
    m.version = text_of(j, "version");
    m.display_name = j.contains("displayName") ? text_of(j, "displayName") : text_of(j, "display_name");
    m.description = text_of(j, "description");
    m.author = text_of(j, "author");
    m.keywords = texts_of(j, "keywords");
    // Without this key the triggers keep their defaults: no auto-suggest and no hints.
    if (const auto it = j.find("triggers"); it != j.end()) {
      if (!it->is_object()) throw std::invalid_argument("`triggers`: expected a map");
      if (const auto a = it->find("auto_suggest"); a != it->end()) {
        if (!a->is_boolean()) throw std::invalid_argument("`auto_suggest`: expected a boolean");
        m.triggers.auto_suggest = a->get<bool>();
      }
      m.triggers.context_hints = texts_of(*it, "context_hints");
    }
    if (const auto it = j.find("data_sources"); it != j.end()) {
      if (!it->is_array()) throw std::invalid_argument("`data_sources`: expected a sequence");
      for (const auto& item : *it) m.data_sources.push_back(data_source_of(item));
    }
    m.requires_tools = texts_of(j, "requires_tools");
    m.conflicts = texts_of(j, "conflicts");
    return m;
  } catch (const std::exception& e) {
    return fail(VelkorError::json(e.what()));
  }
}

void to_json(Json& j, const SkillEntry& e) { j = records::write_record<skill_fields::kEntryRec>(e); }

void to_json(Json& j, const SkillQueryHit& h) {
  j = Json::object();
  j["skill"] = h.skill;
  j["title"] = h.title;
  j["content"] = h.content;
  j["relevance"] = shortest(h.relevance);
  j["source"] = h.source;
}

void to_json(Json& j, const SkillQueryOutput& o) {
  j = Json::object();
  j["hits"] = o.hits;
  j["total"] = o.total;
}

}  // namespace velkor::skill
