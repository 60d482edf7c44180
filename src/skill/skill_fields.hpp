#pragma once
// The description of a skill manifest as the install commands answer it (all ten keys, always, in order):
// written and typed for the pages from here. The manifest's reader keeps its own rules (parse_manifest).
// Include from .cpp files (and the page type generator).

#include "core/json_fields.hpp"
#include "skill/types.hpp"

namespace velkor::skill::skill_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kTriggersRec = record<SkillTriggers>(
    "SkillTriggers", "", field<Flag>("auto_suggest", &SkillTriggers::auto_suggest),
    field<List<Text>>("context_hints", &SkillTriggers::context_hints));

inline constexpr auto kDataSourceRec = record<DataSource>(
    "SkillDataSource", "", field<Text>("data_type", &DataSource::data_type), field<Text>("path", &DataSource::path),
    field<Text>("description", &DataSource::description));

inline constexpr auto kManifestRec = record<SkillManifest>(
    "SkillManifest", "", field<Text>("name", &SkillManifest::name), field<Text>("version", &SkillManifest::version),
    field<Text>("display_name", &SkillManifest::display_name),
    field<Text>("description", &SkillManifest::description), field<Text>("author", &SkillManifest::author),
    field<List<Text>>("keywords", &SkillManifest::keywords),
    field<Record<kTriggersRec>>("triggers", &SkillManifest::triggers),
    field<List<Record<kDataSourceRec>>>("data_sources", &SkillManifest::data_sources),
    field<List<Text>>("requires_tools", &SkillManifest::requires_tools),
    field<List<Text>>("conflicts", &SkillManifest::conflicts));

// A listed skill (skill_list), every key always, in this order.
inline constexpr auto kEntryRec = record<SkillEntry>(
    "Skill", "", field<Text>("name", &SkillEntry::name), field<Text>("path", &SkillEntry::path),
    field<Text>("version", &SkillEntry::version), field<Text>("display_name", &SkillEntry::display_name),
    field<Text>("description", &SkillEntry::description), field<Text>("installed_at", &SkillEntry::installed_at),
    field<Flag>("active", &SkillEntry::active), field<List<Text>>("keywords", &SkillEntry::keywords),
    field<Flag>("builtin", &SkillEntry::builtin));

}  // namespace velkor::skill::skill_fields
