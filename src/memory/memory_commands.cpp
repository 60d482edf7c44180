/*
 * Turns frontend requests on memory entries into store calls and their results into page answers.
 * Arguments arrive as JSON, are decoded by the from_json overloads into optional-keyed structs,
 * and reach a handler that returns either an answer struct or an error text. Listing fetches a
 * broad set of rows from the store, narrows, sorts and pages it here, while edits go through
 * store::update_entry and answer with the resulting entry. user_memory is the one conversion from
 * a stored entry to what the panel sees, and register_memory_commands binds each handler to its
 * command name.
 */
#include "memory/memory_commands.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "memory/memory_fields.hpp"
#include "store/memory.hpp"
#include "store/memory_search.hpp"
#include "text/unicode.hpp"
#include "utils/ascii.hpp"
#include "utils/log.hpp"

namespace velkor::memory {
namespace {

// The id is appended straight to this prefix, so the separator and its space belong to the text.
constexpr std::string_view kNotFound = "未找到记忆条目: ";

// A key of an optional-keys object: absent and null give nothing; a value of the wrong type is refused.
template <typename T>
void read_key(const Json& j, const char* key, std::optional<T>& out) {
  // An absent key leaves `out` as it was. Since null is treated alike, a caller cannot clear a
  // field by sending null. A refusal is thrown with the key in front, so a bad `limit` gives a
  // message starting "limit: ".
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  auto value = command_decode::decode<T>(*it);
  if (!value) throw std::invalid_argument(std::string(key) + ": " + value.error());
  out = std::move(*value);
}

// Runs before any read_key, so that a list or a number is refused under the argument's name
// instead of being searched for keys.
void require_object(const Json& j, const char* what) {
  if (!j.is_object()) throw std::invalid_argument(std::string(what) + ": " + command_decode::invalid_type(j, "a map"));
}

double quality_score(const MemoryEntry& e) { return e.success ? 0.8 : 0.3; }

// Unwraps two layers: the outer result fails on a store error, and the inner optional is empty
// when no entry was found for the id. Both become error texts, so a caller gets a UserMemory just
// when an entry came back.
std::expected<UserMemory, std::string> answer_updated(Result<std::optional<MemoryEntry>> updated,
                                                      const std::string& id) {
  if (!updated) return std::unexpected(updated.error().to_string());
  if (!*updated) return std::unexpected(std::string(kNotFound) + id);
  return user_memory(**updated);
}

}  // namespace

void from_json(const Json& j, MemoryFilter& f) {
  require_object(j, "filter");
  read_key(j, "tag", f.tag);
  read_key(j, "kind", f.kind);
  read_key(j, "marked_only", f.marked_only);
  read_key(j, "min_quality", f.min_quality);
  read_key(j, "search", f.search);
  read_key(j, "limit", f.limit);
  read_key(j, "offset", f.offset);
}

void from_json(const Json& j, MemoryUpdates& u) {
  require_object(j, "updates");
  read_key(j, "title", u.title);
  read_key(j, "summary", u.summary);
  read_key(j, "tags", u.tags);
  read_key(j, "user_rating", u.user_rating);
  read_key(j, "is_marked", u.is_marked);
  read_key(j, "block_injection", u.block_injection);
}

// title and intent both come from the stored intent, which is also where update_memory writes a
// new title; the two therefore change together. Both timestamps carry the creation time.
UserMemory user_memory(const MemoryEntry& e) {
  return UserMemory{.id = e.id,
                    .session_id = e.session_id,
                    .kind = std::string(to_text(e.kind)),
                    .agent_type = std::string(to_text(e.agent_type)),
                    .goal_type = e.goal_type,
                    .title = e.intent,
                    .intent = e.intent,
                    .summary = e.summary,
                    .tags = e.tags,
                    .quality_score = quality_score(e),
                    .user_rating = std::nullopt,
                    .is_marked = e.is_marked,
                    .block_injection = false,
                    .pattern = e.pattern,
                    .created_at = e.created_at,
                    .updated_at = e.created_at};
}

// The JSON keys come from the record descriptions, not from the structs, so a new struct member
// reaches the page once its record lists it too.
void to_json(Json& j, const UserMemory& m) { j = records::write_record<memory_fields::kMemoryRec>(m); }
void to_json(Json& j, const MemoryPage& p) { j = records::write_record<memory_fields::kPageRec>(p); }
void to_json(Json& j, const MemoryStats& s) { j = records::write_record<memory_fields::kStatsRec>(s); }
void to_json(Json& j, const MemoryOverview& o) { j = records::write_record<memory_fields::kOverviewRec>(o); }
void to_json(Json& j, const TimelineIndexStats& s) { j = records::write_record<memory_fields::kTimelineStatsRec>(s); }
// The record describes the base store::SessionSummary; the derived object binds to it by the
// ordinary conversion to its base.
void to_json(Json& j, const MemorySessionSummary& s) {
  j = records::write_record<memory_fields::kSessionSummaryRec>(s);
}
void to_json(Json& j, const SessionTurn& t) { j = records::write_record<memory_fields::kTurnRec>(t); }

std::expected<MemoryPage, std::string> list_memories(store::Database& db, const std::optional<MemoryFilter>& given) {
  const MemoryFilter filter = given.value_or(MemoryFilter{});
  const std::uint64_t limit = filter.limit.value_or(kDefaultListLimit);
  const std::uint64_t offset = filter.offset.value_or(0);
  const bool marked_only = filter.marked_only.value_or(false);

  store::EntryFilter query;
  // A kind that parse_memory_kind does not recognise sets no restriction, so entries of all kinds
  // are listed.
  if (filter.kind) {
    if (auto kind = parse_memory_kind(*filter.kind)) query.kind = *kind;
  }
  if (filter.tag) query.tags = std::vector<std::string>{*filter.tag};
  query.marked_only = marked_only;
  const std::string needle = filter.search ? text::to_lower(*filter.search) : std::string();
  if (filter.search) query.keyword = needle;
  // The scan limit goes to the store, not the page's own. The checks below still drop rows, so
  // passing the page limit here would give short pages and a wrong total.
  query.limit = static_cast<std::int64_t>(kListScanLimit);
  query.all_projects = true;
  auto entries = store::search_entries_filtered(db, query);
  if (!entries) return std::unexpected(entries.error().to_string());
  VLOG_INFO("[list_memories] entries from search_entries_filtered: {}", entries->size());

  // The store's tag test admits tags that only begin with the given one; the panel wants the exact tag.
  std::vector<const MemoryEntry*> kept;
  // `kept` points into `entries`, which must stay unmodified until the page has copied what it
  // needs.
  for (const auto& e : *entries) {
    if (marked_only && !e.is_marked) continue;
    if (filter.min_quality && quality_score(e) < *filter.min_quality) continue;
    if (filter.tag && std::find(e.tags.begin(), e.tags.end(), *filter.tag) == e.tags.end()) continue;
    if (filter.search) {
      const auto has = [&](std::string_view s) { return ascii::lower(s).find(needle) != std::string::npos; };
      // One hit in the intent, the summary or a tag is enough. An empty needle is found at
      // position 0, so an empty search drops nothing.
      if (!has(e.intent) && !has(e.summary) && std::none_of(e.tags.begin(), e.tags.end(), has)) continue;
    }
    kept.push_back(&e);
  }
  // created_at is compared as text, newest first, which matches time order while the timestamps
  // share one UTC format. Entries with equal times keep the store's order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const MemoryEntry* a, const MemoryEntry* b) { return a->created_at > b->created_at; });

  MemoryPage page{.total = kept.size(), .offset = offset, .limit = limit};
  // Comparing `i - offset` with the limit avoids the overflow that `offset + limit` could meet.
  // With 120 kept, offset 100 and limit 50, it copies indexes 100 to 119; an offset past the end
  // gives an empty page that still reports the total.
  for (std::uint64_t i = offset; i < kept.size() && i - offset < limit; ++i) page.memories.push_back(user_memory(*kept[i]));
  return page;
}

std::expected<UserMemory, std::string> update_memory(store::Database& db, const std::string& id,
                                                     const MemoryUpdates& u) {
  store::EntryEdit edit;
  edit.intent = u.title;
  edit.summary = u.summary;
  edit.tags = u.tags;
  if (u.user_rating) edit.rating = *u.user_rating;
  edit.marked = u.is_marked;
  edit.block_injection = u.block_injection;
  // The callback holds `edit` by reference, so it has to run before update_entry returns.
  return answer_updated(store::update_entry(db, id, [&](MemoryEntry& e) { store::apply_entry_edit(e, edit); }), id);
}

std::expected<void, std::string> delete_memory(store::Database& db, const std::string& id) {
  if (auto st = store::delete_entry(db, id); !st) return std::unexpected(st.error().to_string());
  return {};
}

std::expected<UserMemory, std::string> toggle_mark_memory(store::Database& db, const std::string& id) {
  auto current = store::get_entry_by_id(db, id);
  if (!current) return std::unexpected(current.error().to_string());
  if (!*current) return std::unexpected(std::string(kNotFound) + id);
  // The new mark is worked out from the entry just read and captured by value. answer_updated
  // tests for a missing entry again, as it may have gone since that read.
  const bool marked = !(*current)->is_marked;
  return answer_updated(store::update_entry(db, id, [marked](MemoryEntry& e) { e.is_marked = marked; }), id);
}

void register_memory_commands(CommandRegistry& registry, store::Database& db) {
  // The handlers keep this pointer, so the database must outlive the registry's use of them.
  store::Database* d = &db;
  registry.add_typed<ListMemoriesArgs>("list_memories", [d](ListMemoriesArgs a) { return list_memories(*d, a.filter); });
  registry.add_typed<UpdateMemoryArgs>("update_memory",
                                       [d](UpdateMemoryArgs a) { return update_memory(*d, a.id, a.updates); });
  registry.add_typed<MemoryIdArgs>("delete_memory", [d](MemoryIdArgs a) { return delete_memory(*d, a.id); });
  registry.add_typed<MemoryIdArgs>("toggle_mark_memory", [d](MemoryIdArgs a) { return toggle_mark_memory(*d, a.id); });
  registry.add_typed<NoArgs>("get_memory_stats", [d](NoArgs) { return get_memory_stats(*d); });
  registry.add_typed<NoArgs>("get_memory_overview", [d](NoArgs) { return get_memory_overview(*d); });
  registry.add_typed<NoArgs>("get_timeline_index_stats", [d](NoArgs) { return get_timeline_index_stats(*d); });
  registry.add_typed<DeleteKnowledgeItemArgs>("delete_knowledge_item",
                                              [](DeleteKnowledgeItemArgs) -> std::expected<std::uint32_t, std::string> {
                                                // Refuses whatever category or id is given. The
                                                // lambda spells out its return type because a bare
                                                // std::unexpected would not tell the success type.
                                                return std::unexpected(std::string("不支持的分类"));
                                              });
  registry.add_typed<NoArgs>("get_session_history", [d](NoArgs) { return get_session_history(*d); });
  registry.add_typed<SessionDetailArgs>("get_session_detail",
                                        [d](SessionDetailArgs a) { return get_session_detail(*d, a.sessionId); });
  registry.add_typed<RatingArgs>("submit_execution_rating",
                                 [d](RatingArgs a) { return submit_execution_rating(*d, a); });
}

}  // namespace velkor::memory
