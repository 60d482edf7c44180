/*
 * Declares the request side of the memory commands: the JSON-decoded filter and edit structs, the
 * argument struct of each command, and the handlers that take them. Each argument struct lists its
 * JSON names and members in kArgs, which register_memory_commands relies on when it adds a typed
 * command. Handlers take the database by reference and mostly return std::expected with a text as
 * the error, so they can also be called without the registry.
 */
#pragma once
// The frontend commands over long-term memory entries: listing and editing (list_memories, update_memory,
// delete_memory, toggle_mark_memory), counters (get_memory_stats, get_memory_overview,
// get_timeline_index_stats, delete_knowledge_item), session history (get_session_history,
// get_session_detail) and the execution rating (submit_execution_rating). All block on the database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/command_registry.hpp"
#include "memory/memory_answers.hpp"
#include "store/memory_entry.hpp"
#include "utils/json.hpp"

namespace velkor::store {
// A forward declaration is enough, as the handlers here take the database by reference.
class Database;
}

namespace velkor::memory {

// Caps the rows list_memories asks of the store before its own filtering; it is separate from the
// page size below.
inline constexpr std::size_t kListScanLimit = 5000;
inline constexpr std::uint64_t kDefaultListLimit = 50;
inline constexpr std::size_t kHistorySessionRows = 500;

// Every key is optional. Left unset, a criterion restricts nothing, while limit falls back to
// kDefaultListLimit and offset to 0. The criteria that are set must all hold for an entry to be
// listed.
struct MemoryFilter {
  static constexpr std::string_view kCommandTypeName = "MemoryFilter";
  std::optional<std::string> tag;
  std::optional<std::string> kind;
  std::optional<bool> marked_only;
  std::optional<double> min_quality;
  std::optional<std::string> search;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};
void from_json(const Json& j, MemoryFilter& f);

// An unset member means the request did not name that field, which differs from a set but empty
// value: `"tags": []` arrives as an empty list, a missing `tags` as no list.
struct MemoryUpdates {
  static constexpr std::string_view kCommandTypeName = "MemoryUpdates";
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::uint8_t> user_rating;
  std::optional<bool> is_marked;
  std::optional<bool> block_injection;
};
void from_json(const Json& j, MemoryUpdates& u);

// The entry as the memory panel shows it.
UserMemory user_memory(const MemoryEntry& entry);

struct ListMemoriesArgs {
  std::optional<MemoryFilter> filter;
  // kArgs has to follow the members it points to, since a static member's initializer sees just
  // the names declared before it. The same holds for the structs below.
  static constexpr auto kArgs = std::tuple{command_arg("filter", &ListMemoriesArgs::filter)};
};
struct UpdateMemoryArgs {
  std::string id;
  MemoryUpdates updates;
  static constexpr auto kArgs = std::tuple{command_arg("id", &UpdateMemoryArgs::id),
                                           command_arg("updates", &UpdateMemoryArgs::updates)};
};
// Shared by delete_memory and toggle_mark_memory, which need nothing beyond the id.
struct MemoryIdArgs {
  std::string id;
  static constexpr auto kArgs = std::tuple{command_arg("id", &MemoryIdArgs::id)};
};
struct DeleteKnowledgeItemArgs {
  std::string category;
  std::string id;
  static constexpr auto kArgs = std::tuple{command_arg("category", &DeleteKnowledgeItemArgs::category),
                                           command_arg("id", &DeleteKnowledgeItemArgs::id)};
};
struct SessionDetailArgs {
  // The JSON key is the string in kArgs, so renaming this member alone would not change what the
  // frontend sends.
  std::string sessionId;
  static constexpr auto kArgs = std::tuple{command_arg("sessionId", &SessionDetailArgs::sessionId)};
};
struct RatingArgs {
  std::string goal;
  // Starts at 0 so that a RatingArgs built directly in code never holds an indeterminate number.
  std::uint8_t rating = 0;
  std::string comment;
  std::string toolsSummary;
  std::string stepsJson;
  std::string sessionId;
  static constexpr auto kArgs = std::tuple{
      command_arg("goal", &RatingArgs::goal),           command_arg("rating", &RatingArgs::rating),
      command_arg("comment", &RatingArgs::comment),     command_arg("toolsSummary", &RatingArgs::toolsSummary),
      command_arg("stepsJson", &RatingArgs::stepsJson), command_arg("sessionId", &RatingArgs::sessionId)};
};

// An empty optional lists with the default filter, giving the newest 50 entries.
std::expected<MemoryPage, std::string> list_memories(store::Database& db, const std::optional<MemoryFilter>& filter);
std::expected<UserMemory, std::string> update_memory(store::Database& db, const std::string& id,
                                                     const MemoryUpdates& updates);
std::expected<void, std::string> delete_memory(store::Database& db, const std::string& id);
std::expected<UserMemory, std::string> toggle_mark_memory(store::Database& db, const std::string& id);

// Has no error channel: a count that cannot be read shows as 0, whereas the next two return an
// error when the entry statistics fail.
MemoryStats get_memory_stats(store::Database& db);
std::expected<MemoryOverview, std::string> get_memory_overview(store::Database& db);
std::expected<TimelineIndexStats, std::string> get_timeline_index_stats(store::Database& db);

std::expected<std::vector<MemorySessionSummary>, std::string> get_session_history(store::Database& db);
std::expected<std::vector<SessionTurn>, std::string> get_session_detail(store::Database& db,
                                                                        const std::string& session_id);

// Also the phone server's rating route.
std::expected<std::string, std::string> submit_execution_rating(store::Database& db, const RatingArgs& args);

// Stores the address of `db` in the handlers, so call it with a database that outlives them.
void register_memory_commands(CommandRegistry& registry, store::Database& db);

}  // namespace velkor::memory
