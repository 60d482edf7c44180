/*
 * Maps each answer struct to its JSON keys and page types, one constexpr record per struct. A
 * field names the key, the member and a codec; the codec's write() gives the JSON value and its
 * ts() the TypeScript type, so both outputs follow from one list. The to_json overloads pass these
 * records to records::write_record. Real and Counts are the codecs defined here, and the others
 * come in through the using directives. Records used inside another one must be defined before it.
 */
#pragma once
// The descriptions of what the memory and tenet commands answer (memory_answers.hpp, and the store's session
// summary):
// written and typed for the pages from here. Include from .cpp files (and the page type generator).

#include <cstdint>
#include <map>
#include <string>

#include "core/json_fields.hpp"
#include "memory/memory_answers.hpp"
#include "store/memory.hpp"

namespace velkor::memory::memory_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// For members held as double, such as scores and percentages. The type text is the same for either
// TsSide.
struct Real {
  using V = double;
  static Json write(V v) { return v; }
  static std::string ts(TsSide) { return "number"; }
};

// Counts by name, as an object.
struct Counts {
  using V = std::map<std::string, std::uint64_t>;
  static Json write(const V& v) {
    // Starting from an explicit object makes an empty map come out as `{}` rather than null. Keys
    // are written in the map's sorted order, so {"pattern": 2, "distill": 1} is written with
    // "distill" first.
    Json out = Json::object();
    for (const auto& [key, n] : v) out[key] = n;
    return out;
  }
  static std::string ts(TsSide) { return "Record<string, number>"; }
};

// The keys repeat the member names but are independent strings, so renaming a member leaves the
// page's key alone, and changing a key here changes what the page receives. Opt marks the three
// members that may be null: goal_type, user_rating and pattern.
inline constexpr auto kMemoryRec = record<UserMemory>(
    "UserMemory", "", field<Text>("id", &UserMemory::id), field<Text>("session_id", &UserMemory::session_id),
    field<Text>("kind", &UserMemory::kind), field<Text>("agent_type", &UserMemory::agent_type),
    field<Opt<Text>>("goal_type", &UserMemory::goal_type), field<Text>("title", &UserMemory::title),
    field<Text>("intent", &UserMemory::intent), field<Text>("summary", &UserMemory::summary),
    field<List<Text>>("tags", &UserMemory::tags), field<Real>("quality_score", &UserMemory::quality_score),
    field<Opt<U32>>("user_rating", &UserMemory::user_rating), field<Flag>("is_marked", &UserMemory::is_marked),
    field<Flag>("block_injection", &UserMemory::block_injection), field<Opt<Text>>("pattern", &UserMemory::pattern),
    field<Text>("created_at", &UserMemory::created_at), field<Text>("updated_at", &UserMemory::updated_at));

// Each memory is written through kMemoryRec, so a change to that record shows in list answers and
// in single-entry answers alike. total may exceed the length of memories, because it is counted
// before paging.
inline constexpr auto kPageRec = record<MemoryPage>(
    "MemoryPage", "", field<List<Record<kMemoryRec>>>("memories", &MemoryPage::memories),
    field<U64>("total", &MemoryPage::total), field<U64>("offset", &MemoryPage::offset),
    field<U64>("limit", &MemoryPage::limit));

inline constexpr auto kStatsRec = record<MemoryStats>(
    "MemoryStats", "", field<U64>("total_entries", &MemoryStats::total_entries),
    field<U64>("patterns", &MemoryStats::patterns), field<U64>("skills", &MemoryStats::skills),
    field<U64>("principles", &MemoryStats::principles), field<U64>("templates", &MemoryStats::templates),
    field<U64>("seeds", &MemoryStats::seeds));

// embedded_count uses I64 to match its signed member, while the other counts are unsigned and use
// U64. success_rate is a percentage, so half the entries succeeding is written as 50, not 0.5.
inline constexpr auto kOverviewRec = record<MemoryOverview>(
    "MemoryOverview", "", field<U64>("total_entries", &MemoryOverview::total_entries),
    field<Real>("success_rate", &MemoryOverview::success_rate),
    field<U64>("db_size_bytes", &MemoryOverview::db_size_bytes),
    field<I64>("embedded_count", &MemoryOverview::embedded_count),
    field<U64>("oldest_ms", &MemoryOverview::oldest_ms), field<U64>("newest_ms", &MemoryOverview::newest_ms),
    field<U64>("distill_count", &MemoryOverview::distill_count),
    field<U64>("pattern_count", &MemoryOverview::pattern_count));

// by_intent goes through Counts because its keys are data, not fixed names: whichever kinds the
// statistics hold become the keys.
inline constexpr auto kTimelineStatsRec = record<TimelineIndexStats>(
    "TimelineIndexStats", "", field<U64>("total_entries", &TimelineIndexStats::total_entries),
    field<U64>("total_sessions", &TimelineIndexStats::total_sessions),
    field<U64>("successful", &TimelineIndexStats::successful), field<U64>("failed", &TimelineIndexStats::failed),
    field<Counts>("by_intent", &TimelineIndexStats::by_intent));

// Built on the store's struct, whose members it points to, but named after the derived
// MemorySessionSummary, the type the pages know. A member added to the derived struct could not be
// listed here without changing the record's type.
inline constexpr auto kSessionSummaryRec = record<store::SessionSummary>(
    "MemorySessionSummary", "", field<Text>("session_id", &store::SessionSummary::session_id),
    field<Text>("user_message", &store::SessionSummary::user_message),
    field<Text>("intent", &store::SessionSummary::intent),
    field<Text>("last_assistant_message", &store::SessionSummary::last_assistant_message),
    field<U32>("entry_count", &store::SessionSummary::entry_count),
    field<U32>("tool_call_count", &store::SessionSummary::tool_call_count),
    field<Text>("timestamp", &store::SessionSummary::timestamp), field<Flag>("success", &store::SessionSummary::success),
    field<List<Text>>("tags", &store::SessionSummary::tags));

inline constexpr auto kTurnRec = record<SessionTurn>(
    "SessionTurn", "", field<Text>("id", &SessionTurn::id), field<Text>("kind", &SessionTurn::kind),
    field<Text>("user_message", &SessionTurn::user_message),
    field<Text>("assistant_message", &SessionTurn::assistant_message),
    field<List<Text>>("steps_summary", &SessionTurn::steps_summary),
    field<Opt<Text>>("goal_type", &SessionTurn::goal_type), field<Text>("timestamp", &SessionTurn::timestamp),
    field<Flag>("success", &SessionTurn::success));

// Defined ahead of kTenetListRec, which takes it as a template argument. A null project_path marks
// a principle that applies to every project.
inline constexpr auto kTenetRec = record<TenetItem>(
    "TenetItem", "", field<Text>("id", &TenetItem::id), field<Text>("content", &TenetItem::content),
    field<Opt<Text>>("project_path", &TenetItem::project_path), field<Text>("priority", &TenetItem::priority),
    field<Text>("enforce", &TenetItem::enforce), field<Flag>("active", &TenetItem::active),
    field<Text>("created_at", &TenetItem::created_at));

inline constexpr auto kTenetListRec =
    record<TenetList>("TenetList", "", field<U64>("count", &TenetList::count), field<U64>("total", &TenetList::total),
                      field<List<Record<kTenetRec>>>("items", &TenetList::items));

}  // namespace velkor::memory::memory_fields
