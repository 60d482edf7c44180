/*
 * Stores memory entries in SQLite and keeps three things in step: the entry row, its full-text row
 * and its embedding vector. An insert or edit computes the vector first, then writes all three in
 * one immediate transaction on the writer connection, and only after giving that connection back
 * brings the in-memory embedding index up to date. Reads go the other way, turning a row back into
 * an entry through one fixed column order that every SELECT and the INSERT share. The embedding
 * index is shared state behind its own lock; when it cannot follow a change it is dropped and a
 * background rebuild is requested.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "store/embedding_index.hpp"
#include "store/embedding_sync.hpp"
#include "core/bounded_json.hpp"
#include "store/fts_rows.hpp"
#include "store/fts_words.hpp"
#include "store/memory.hpp"
#include "store/session.hpp"
#include "store/sqlite.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::store {
namespace {

// The order here is a contract: write_entry_row binds column n as parameter n + 1 and row_to_entry
// reads it at offset n. For example tags is at offset 11 and is bound as 12. filtered_by_walk in
// the search code also counts on wall_clock_ms being at offset 5, so a column added or moved means
// changing all of these together.
constexpr std::array<std::string_view, 26> kEntryColumns = {
    "id",        "session_id", "turn_id",      "sequence",    "created_at",        "wall_clock_ms", "agent_type",
    "kind",      "task_chain_id", "chain_step", "goal_type",  "tags",              "intent",        "summary",
    "user_message", "assistant_message", "tools_used", "success", "output",        "artifacts",     "is_marked",
    "execution_steps", "parent_id", "children_ids", "pattern", "custom_agent_id"};

// Limits for the intent and summary that backfill_conversation_index_fields cuts from the
// messages: a user message of 250 characters gives an intent of 100, while a reply of 250 is kept
// whole as the summary.
constexpr std::size_t kIntentChars = 100;
constexpr std::size_t kSummaryChars = 300;

// Writes the separator before each item but the first, so {"a", "b"} becomes "a,b" and an empty
// list becomes empty text, which split_list turns back into an empty list.
std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// Every comma splits, and pieces are kept as they are: "a,,b" gives "a", "", "b".
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  // Without this check the loop below would return one empty string for empty text, and an entry
  // stored without tags would be read back with a blank one.
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    // The text after the last comma is always a piece, even when it is empty: "a," gives "a" and
    // "".
    if (comma == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// For columns whose loss should not cost the whole entry: when the text cannot be read the list is
// empty, where a failed read of the tags makes row_to_entry fail.
std::vector<std::string> lenient_list(const Statement& row, int index) {
  auto text = row.text(index);
  return text ? split_list(*text) : std::vector<std::string>{};
}

// The strict handler makes dump throw on invalid UTF-8. The empty text returned then is not a JSON
// array, so the entry is still stored and steps_from_json reads it back as having no steps.
std::string steps_to_json(const std::vector<memory::PersistedStep>& steps) {
  try {
    Json array = Json::array();
    for (const auto& s : steps) array.push_back(s);
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return "";
  }
}

// All or nothing: unreadable text, text that is not a JSON array, or a single item that does not
// convert gives an empty list, never a partial run of steps.
std::vector<memory::PersistedStep> steps_from_json(const Statement& row, int index) {
  auto text = row.text(index);
  if (!text) return {};
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_array()) return {};
  try {
    std::vector<memory::PersistedStep> steps;
    for (const auto& item : *parsed) steps.push_back(item.get<memory::PersistedStep>());
    return steps;
  } catch (const std::exception&) {
    return {};
  }
}

[[nodiscard]] Result<bool> flag(const Statement& row, int index) {
  auto v = row.int32(index);
  if (!v) return fail(v.error());
  // Any non-zero integer counts as true, although write_entry_row stores just 0 and 1.
  return *v != 0;
}

// Embeds the text a search compares entries by; nothing without an embedder or when embedding fails.
std::optional<std::vector<float>> passage_embedding(const StoreHooks& hooks, const MemoryEntry& e) {
  auto embedder = hooks.get_embedder();
  if (!embedder) return std::nullopt;
  // Missing parts keep their separators: intent "a", summary "b" and no output give "a b " with a
  // trailing space. Changing this layout changes the vector of an entry whose fields are the same,
  // so stored_embedding_is would no longer find it equal.
  std::string text = e.intent + " " + e.summary + " " + e.output.value_or("");
  // The false marks stored text; search_entries_semantic passes true for the query it compares
  // with these vectors.
  auto v = embedder->embed_inner(text, false);
  if (!v || v->empty()) return std::nullopt;
  return std::move(*v);
}

[[nodiscard]] Status write_entry_row(Connection& conn, const MemoryEntry& e) {
  // Built once and reused by later calls. The placeholder count must equal the size of
  // kEntryColumns, and the binds below must cover each number.
  static const std::string sql = fmt::format("INSERT OR REPLACE INTO memory_entries ({}) VALUES ({})",
                                             entry_column_list(), numbered_placeholders(26));
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  Statement& s = *stmt;
  // An absent value is stored as NULL rather than 0, so row_to_entry can tell a missing chain step
  // from step 0.
  auto opt_int = [&](int i, const std::optional<std::uint32_t>& v) {
    return v ? s.bind(i, static_cast<std::int64_t>(*v)) : s.bind_null(i);
  };
  // A braced list is evaluated left to right, so all the binds are made here and their results
  // checked afterwards; the statement runs only if none of them failed.
  const Status binds[] = {
      s.bind(1, e.id),
      s.bind(2, e.session_id),
      s.bind(3, e.turn_id),
      s.bind(4, static_cast<std::int64_t>(e.sequence)),
      s.bind(5, e.created_at),
      s.bind(6, static_cast<std::int64_t>(e.wall_clock_ms)),
      s.bind(7, memory::to_text(e.agent_type)),
      s.bind(8, memory::to_text(e.kind)),
      s.bind(9, e.task_chain_id),
      opt_int(10, e.chain_step),
      s.bind(11, e.goal_type),
      s.bind(12, join_list(e.tags)),
      s.bind(13, e.intent),
      s.bind(14, e.summary),
      s.bind(15, e.user_message),
      s.bind(16, e.assistant_message),
      s.bind(17, join_list(e.tools_used)),
      s.bind(18, std::int64_t{e.success ? 1 : 0}),
      s.bind(19, e.output),
      s.bind(20, join_list(e.artifacts)),
      s.bind(21, std::int64_t{e.is_marked ? 1 : 0}),
      s.bind(22, steps_to_json(e.execution_steps)),
      s.bind(23, e.parent_id),
      s.bind(24, join_list(e.children_ids)),
      s.bind(25, e.pattern),
      s.bind(26, e.custom_agent_id),
  };
  for (const auto& b : binds) {
    if (!b) return b;
  }
  return s.run();
}

[[nodiscard]] Status write_fts_row(Connection& conn, std::optional<std::int64_t> rowid, std::string_view id, MemoryKind kind,
                     std::string_view intent, std::string_view summary, std::string_view tags,
                     std::string_view pattern, std::string_view output) {
  // The converted texts live in a local array until the insert has returned, so the row passed to
  // it may refer to them without owning them.
  const std::string texts[] = {fts_text(intent), fts_text(summary), fts_text(tags), fts_text(pattern),
                               fts_text(output)};
  return insert_fts_row(conn,
                        FtsRow{.id = id,
                               .kind = memory::to_text(kind),
                               .intent = texts[0],
                               .summary = texts[1],
                               .tags = texts[2],
                               .pattern = texts[3],
                               .output = texts[4]},
                        rowid);
}

// Deletes the full-text rows of an entry about to be stored. Only an entry stored before can have a row away
// from its locator, so a new id never pays for the scan.
[[nodiscard]] Status remove_old_fts_rows(Connection& conn, std::string_view id) {
  // First tries only the place the locator points to. The count decides what follows: a removed
  // row ends the work, and zero means either a new id or a row stored elsewhere.
  auto removed = delete_fts_rows(conn, id, false);
  if (!removed) return fail(removed.error());
  if (*removed > 0) return {};
  auto existed = entry_rowid(conn, id);
  if (!existed) return fail(existed.error());
  // No entry with this id means a first insert, which is the common case and ends here without the
  // scan.
  if (!*existed) return {};
  removed = delete_fts_rows_at(conn, id, **existed, true);
  if (!removed) return fail(removed.error());
  return {};
}

// Whether the entry's stored embedding is exactly `blob`.
[[nodiscard]] Result<bool> stored_embedding_is(Connection& conn, std::string_view id, std::string_view blob) {
  auto stmt = conn.prepare("SELECT embedding FROM memory_embeddings WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // A missing row or a value that is not a blob counts as different, so the caller writes the
  // vector afresh instead of failing.
  if (!*row || stmt->column_type(0) != ColumnType::Blob) return false;
  auto stored = stmt->blob_view(0);
  if (!stored) return fail(stored.error());
  return *stored == blob;
}

// Shared by insert_entry and update_entry. With keep_owner false an entry without an owner gets
// the active custom agent; with it true the owner is stored as given, including none.
[[nodiscard]] Status insert_entry_impl(Database& db, const MemoryEntry& given, bool keep_owner) {
  const auto hooks = db.hooks();
  // A copy, because the owner may be filled in below while the caller's entry stays as it was.
  MemoryEntry e = given;
  if (!keep_owner && !e.custom_agent_id) e.custom_agent_id = hooks->custom_agent_id();

  // Model inference must never hold a pooled connection.
  const auto vector = passage_embedding(*hooks, e);

  bool wrote_embedding = false;
  {
    auto guard = db.acquire_writer();
    if (!guard) return fail(guard.error());
    Connection& conn = **guard;

    // Runs before the transaction begins, and a failure is only logged: the entry is stored even
    // if its session could not be registered.
    if (auto reg = register_session_project_with_conn(*guard, e.session_id); !reg) {
      VLOG_WARN("[memory] session_meta register failed: {}", reg.error().to_string());
    }

    // Immediate: the old full-text row must be found (through the entry's rowid) before the entry row is
    // replaced, and a deferred transaction that reads first fails at once, instead of waiting, when another
    // connection commits before its first write.
    auto tx = Transaction::begin(conn, "BEGIN IMMEDIATE");
    if (!tx) return fail(tx.error());
    if (auto st = remove_old_fts_rows(conn, e.id); !st) return st;
    if (auto st = write_entry_row(conn, e); !st) return st;
    // last_insert_rowid must be read directly after write_entry_row, before another insert on this
    // connection changes it. It ties the full-text row to the new entry row, which a replace may
    // have given a different rowid.
    if (auto st = write_fts_row(conn, conn.last_insert_rowid(), e.id, e.kind, e.intent, e.summary, join_list(e.tags),
                                e.pattern.value_or(""), e.output.value_or(""));
        !st) {
      return st;
    }
    if (vector) {
      const std::string blob = encode_embedding(*vector);
      // The lambda gathers the failures of this step into one status that is logged and not
      // returned, so an embedding problem does not undo the entry and full-text rows already
      // written in the transaction.
      auto st = [&]() -> Status {
        // An entry stored again with the text it was embedded from (a mark, a tag) has the vector it had:
        // writing it again would change nothing but make the nearest-neighbour index re-link the point.
        auto same = stored_embedding_is(conn, e.id, blob);
        if (!same) return fail(same.error());
        if (*same) return {};
        auto stmt = conn.prepare("INSERT OR REPLACE INTO memory_embeddings(id, embedding) VALUES (?1, ?2)");
        if (!stmt) return fail(stmt.error());
        if (auto b = stmt->bind(1, e.id); !b) return b;
        if (auto b = stmt->bind_blob(2, blob); !b) return b;
        if (auto run = stmt->run(); !run) return run;
        // Set only once the vector has really been written; an unchanged or failed one leaves it
        // false and spares the index refresh after the commit.
        wrote_embedding = true;
        return {};
      }();
      if (!st) VLOG_WARN("[MEMORY] embedding upsert failed for {} (degraded): {}", e.id, st.error().to_string());
    }
    if (auto st = tx->commit(); !st) return st;
  }
  // Runs after the block above has released the writer connection, since the refresh acquires one
  // of its own.
  if (wrote_embedding) refresh_embedding_index(db);
  (void)prune_entries(db);
  return {};
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::string& entry_column_list() {
  static const std::string list = [] {
    std::string out;
    for (auto name : kEntryColumns) {
      if (!out.empty()) out += ", ";
      out += name;
    }
    return out;
  }();
  return list;
}

// The same columns in the same order with the alias e, for joins where the full-text table has an
// id too. A query using it must name memory_entries as e.
std::string entry_cols() {
  std::string out;
  for (auto name : kEntryColumns) {
    if (!out.empty()) out += ", ";
    out += "e.";
    out += name;
  }
  return out;
}

// The entry's columns start at `first`, so a query may select others ahead of them: with first = 2
// the id is read at 2 and the tags at 13. A failed read of a required column fails the whole row,
// while the leniently read ones fall back to empty.
[[nodiscard]] Result<MemoryEntry> row_to_entry(const Statement& row, int first) {
  MemoryEntry e;
  const int c = first;
// Returns from row_to_entry itself on a failed read. The do/while wrapper makes each use a single
// statement, and the name is undefined again once the reads are done.
#define VELKOR_READ(target, expr) \
  do {                            \
    auto v_ = (expr);             \
    if (!v_) return fail(v_.error()); \
    target = std::move(*v_);      \
  } while (0)
  VELKOR_READ(e.id, row.text(c + 0));
  VELKOR_READ(e.session_id, row.text(c + 1));
  VELKOR_READ(e.turn_id, row.text(c + 2));
  VELKOR_READ(e.sequence, row.uint32(c + 3));
  VELKOR_READ(e.created_at, row.text(c + 4));
  {
    auto ms = row.integer(c + 5);
    if (!ms) return fail(ms.error());
    // A negative time would turn into a huge unsigned number in the cast below and sort as the
    // newest entry, so it is refused.
    if (*ms < 0) return fail(sqlite_error(fmt::format("Integer {} out of range at index {}", *ms, c + 5)));
    e.wall_clock_ms = static_cast<std::uint64_t>(*ms);
  }
  std::string agent_type, kind;
  VELKOR_READ(agent_type, row.text(c + 6));
  VELKOR_READ(kind, row.text(c + 7));
  // Text that is read but not recognised falls back to a default, so an unknown agent type or kind
  // does not hide the entry; text that cannot be read has already failed above.
  e.agent_type = memory::parse_agent_type(agent_type).value_or(memory::AgentType::Leader);
  e.kind = memory::parse_memory_kind(kind).value_or(MemoryKind::Conversation);
  VELKOR_READ(e.task_chain_id, row.optional_text(c + 8));
  VELKOR_READ(e.chain_step, row.optional_uint32(c + 9));
  VELKOR_READ(e.goal_type, row.optional_text(c + 10));
  std::string tags;
  VELKOR_READ(tags, row.text(c + 11));
  e.tags = split_list(tags);
  VELKOR_READ(e.intent, row.text(c + 12));
  VELKOR_READ(e.summary, row.text(c + 13));
  VELKOR_READ(e.user_message, row.text(c + 14));
  VELKOR_READ(e.assistant_message, row.text(c + 15));
  e.tools_used = lenient_list(row, c + 16);
  VELKOR_READ(e.success, flag(row, c + 17));
  VELKOR_READ(e.output, row.optional_text(c + 18));
  e.artifacts = lenient_list(row, c + 19);
  VELKOR_READ(e.is_marked, flag(row, c + 20));
  e.execution_steps = steps_from_json(row, c + 21);
  VELKOR_READ(e.parent_id, row.optional_text(c + 22));
  e.children_ids = lenient_list(row, c + 23);
  VELKOR_READ(e.pattern, row.optional_text(c + 24));
#undef VELKOR_READ
  auto agent = row.optional_text(c + 25);
  if (agent) e.custom_agent_id = std::move(*agent);
  return e;
}

// Opens no transaction: the delete and the insert are separate statements, so a caller that needs
// them to stand or fall together must hold one, as the backfill does. The tags are expected
// already joined by commas.
[[nodiscard]] Status sync_entry_fts(PoolGuard& conn, std::string_view id, MemoryKind kind, std::string_view intent,
                      std::string_view summary, std::string_view tags, std::string_view pattern,
                      std::string_view output) {
  if (auto removed = delete_fts_rows(*conn, id, true); !removed) return fail(removed.error());
  auto rowid = entry_rowid(*conn, id);
  if (!rowid) return fail(rowid.error());
  return write_fts_row(*conn, *rowid, id, kind, intent, summary, tags, pattern, output);
}

[[nodiscard]] Status insert_entry(Database& db, const MemoryEntry& entry) { return insert_entry_impl(db, entry, false); }

[[nodiscard]] Result<std::optional<MemoryEntry>> update_entry(Database& db, std::string_view id,
                                                const std::function<void(MemoryEntry&)>& change) {
  auto found = get_entry_by_id(db, id);
  if (!found) return fail(found.error());
  // An unknown id is an empty result and not an error, and `change` is not called.
  if (!*found) return std::optional<MemoryEntry>{};
  MemoryEntry entry = std::move(**found);
  const auto owner = entry.custom_agent_id;
  change(entry);
  // An edit must not move the entry to whichever custom agent happens to be active now.
  entry.custom_agent_id = owner;
  if (auto st = insert_entry_impl(db, entry, true); !st) return fail(st.error());
  return std::optional<MemoryEntry>(std::move(entry));
}

[[nodiscard]] Status delete_entry(Database& db, std::string_view id) {
  {
    auto guard = db.acquire_writer();
    if (!guard) return fail(guard.error());
    Connection& conn = **guard;
    // The entry, its full-text row and its vector go together or not at all: a vector left behind would
    // keep answering semantic searches for an entry the user deleted.
    auto tx = Transaction::begin(conn, "BEGIN IMMEDIATE");
    if (!tx) return fail(tx.error());
    // Must be read before the deletes: once the entry row is gone its rowid can no longer be
    // looked up, and that rowid is where the search for the full-text row starts.
    auto rowid = entry_rowid(conn, id);
    if (!rowid) return fail(rowid.error());
    for (const char* sql : {"DELETE FROM memory_entries WHERE id = ?1", "DELETE FROM memory_embeddings WHERE id = ?1"}) {
      auto stmt = conn.prepare(sql);
      if (!stmt) return fail(stmt.error());
      if (auto b = stmt->bind(1, id); !b) return b;
      if (auto st = stmt->run(); !st) return st;
    }
    // Without an entry there is no locator; the scan still clears a full-text row left behind.
    auto removed = *rowid ? delete_fts_rows_at(conn, id, **rowid, true) : delete_fts_rows(conn, id, true);
    if (!removed) return fail(removed.error());
    if (auto st = tx->commit(); !st) return st;
  }
  // With the connection given back: following the index may need one.
  refresh_embedding_index(db);
  return {};
}

[[nodiscard]] Result<std::optional<MemoryEntry>> get_entry_by_id(Database& db, std::string_view id) {
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(fmt::format("SELECT {} FROM memory_entries WHERE id = ?1", entry_column_list()));
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, id); !b) return fail(b.error());
  // A failure to step is the database failing, not a missing entry; a row of the wrong shape reads as none.
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<MemoryEntry>{};
  auto entry = row_to_entry(*stmt);
  if (!entry) return std::optional<MemoryEntry>{};
  return std::optional<MemoryEntry>(std::move(*entry));
}

// Oldest entry first, the reverse of the newest-first order used by recent_entries.
[[nodiscard]] Result<std::vector<MemoryEntry>> get_entries_by_session(Database& db, std::string_view session_id) {
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(fmt::format(
      "SELECT {} FROM memory_entries WHERE session_id = ?1 ORDER BY wall_clock_ms ASC", entry_column_list()));
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, session_id); !b) return fail(b.error());
  return collect_rows(*stmt, [](Statement& s) { return row_to_entry(s); });
}

// An id equal to the prefix comes first, because the comparison in ORDER BY yields 1 for it and 0
// for the others; a small limit therefore cannot push the exact match out.
[[nodiscard]] Result<std::vector<std::string>> sessions_beginning_with(Database& db, std::string_view prefix, std::int64_t limit) {
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  // The ids that begin with the prefix sort from it up to the prefix with its last byte raised: a range of
  // the session index rather than a pass over every entry. A prefix of 0xFF bytes alone has no such bound.
  std::string past(prefix);
  while (!past.empty() && static_cast<unsigned char>(past.back()) == 0xFF) past.pop_back();
  // Cannot wrap, since trailing 0xFF bytes were removed. "ab" becomes "ac", so "ab" and "abz" are
  // inside the range and "ac" is not; "a" followed by 0xFF becomes "b".
  if (!past.empty()) past.back() = static_cast<char>(static_cast<unsigned char>(past.back()) + 1);
  auto stmt = (*guard)->prepare(
      past.empty() ? "SELECT DISTINCT session_id FROM memory_entries WHERE substr(session_id, 1, length(?1)) = ?1 "
                     "ORDER BY session_id = ?1 DESC LIMIT ?2"
                   : "SELECT DISTINCT session_id FROM memory_entries WHERE session_id >= ?1 AND session_id < ?3 "
                     "ORDER BY session_id = ?1 DESC LIMIT ?2");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, prefix); !b) return fail(b.error());
  if (auto b = stmt->bind(2, limit); !b) return fail(b.error());
  // Only the range form of the query has a ?3; binding it in the substr form would be an error.
  if (!past.empty()) {
    if (auto b = stmt->bind(3, past); !b) return fail(b.error());
  }
  return collect_rows(*stmt, [](Statement& s) { return s.text(0); });
}

void invalidate_embedding_cache(EmbeddingCache& cache) {
  if (cache.slot.is_poisoned()) return;
  // The lock is a temporary that ends with this statement, so the rebuild is requested without
  // holding the slot, in keeping with the lock order that refresh_embedding_index relies on.
  cache.slot.lock()->reset();
  cache.request(true);
}

void invalidate_embedding_cache(Database& db) { invalidate_embedding_cache(db.embedding_cache()); }

// Called after a commit that may have changed vectors. It returns nothing: if the index cannot
// follow, it is dropped and a rebuild requested, so the caller's write still counts as done.
void refresh_embedding_index(Database& db) {
  EmbeddingCache& cache = db.embedding_cache();
  if (cache.slot.is_poisoned()) return;
  bool followed = true;
  std::int64_t seq = 0;
  {
    // The write lock orders refreshes and builds, and every refresh reads the log and the rows in one
    // transaction: whichever refresh runs last leaves the index at the table's latest vectors.
    auto slot = cache.slot.lock();
    if (!*slot) return;  // not ready: the worker's build or load reads the table (and the log) itself
    // Taken while the slot is locked, so a caller must not still hold a connection here. Failing
    // to get one is treated like a failed catch-up.
    auto guard = db.acquire();
    auto caught_up = guard ? catch_up_embedding_index(**guard, **slot) : Result<bool>(false);
    followed = caught_up && *caught_up;
    if (!followed) {
      slot->reset();
    } else {
      seq = (*slot)->log_seq();
    }
  }
  // Outside the slot's lock: those waiting for an index take the worker's lock first, then the slot's.
  if (!followed) {
    cache.request(true);
    return;
  }
  // Saved again before the log stops reaching back to the file.
  bool save = false;
  {
    std::lock_guard lock(cache.mutex);
    // A negative saved_seq counts as 0. If kEmbeddingLogKeep were 1000 and the last save at 200, a
    // new save would be requested from sequence 701 on, while the log still covers the gap.
    save = seq - std::max<std::int64_t>(cache.saved_seq, 0) > kEmbeddingLogKeep / 2;
  }
  if (save) cache.request(false);
}

// Fills intent and summary from the messages for conversation entries where both are empty, and
// rebuilds their full-text rows. The changes share one transaction, so a failure leaves every
// entry as it was. Returns the number of entries updated.
[[nodiscard]] Result<std::uint64_t> backfill_conversation_index_fields(Database& db) {
  struct Pending {
    std::string id, user_message, assistant_message, tags;
    std::optional<std::string> output;
  };
  auto guard = db.acquire_writer();
  if (!guard) return fail(guard.error());
  // The rows are collected first and the SELECT is finished before the updates begin, since these
  // change the very columns its WHERE clause tests.
  std::vector<Pending> pending;
  {
    auto stmt = (*guard)->prepare(
        "SELECT id, user_message, assistant_message, tags, output FROM memory_entries "
        "WHERE kind = 'conversation' AND intent = '' AND summary = ''");
    if (!stmt) return fail(stmt.error());
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto id = stmt->text(0);
      auto user = stmt->text(1);
      auto assistant = stmt->text(2);
      auto tags = stmt->text(3);
      // A row with an unreadable required column is passed over and does not stop the others; an
      // unreadable output is merely treated as absent.
      if (!id || !user || !assistant || !tags) continue;
      auto output = stmt->optional_text(4);
      pending.push_back({std::move(*id), std::move(*user), std::move(*assistant), std::move(*tags),
                         output ? std::move(*output) : std::nullopt});
    }
  }
  // Returns before BEGIN IMMEDIATE, so a run with nothing to do does not take SQLite's write lock.
  if (pending.empty()) return std::uint64_t{0};

  auto tx = Transaction::begin(**guard, "BEGIN IMMEDIATE");
  if (!tx) return fail(tx.error());
  for (const auto& p : pending) {
    const std::string intent(take_chars(p.user_message, kIntentChars));
    const std::string summary(take_chars(p.assistant_message, kSummaryChars));
    auto stmt = (*guard)->prepare("UPDATE memory_entries SET intent = ?2, summary = ?3 WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, p.id); !b) return fail(b.error());
    if (auto b = stmt->bind(2, intent); !b) return fail(b.error());
    if (auto b = stmt->bind(3, summary); !b) return fail(b.error());
    if (auto st = stmt->run(); !st) return fail(st.error());
    if (auto st = sync_entry_fts(*guard, p.id, MemoryKind::Conversation, intent, summary, p.tags, "",
                                 p.output.value_or(""));
        !st) {
      return fail(st.error());
    }
  }
  if (auto st = tx->commit(); !st) return fail(st.error());
  VLOG_INFO("[MEMORY] backfill_conversation_index_fields: migrated {} conversation entries", pending.size());
  return static_cast<std::uint64_t>(pending.size());
}

// A field left unset in the edit keeps the entry's value. The order matters: the tag list is
// replaced first and the other tags are added to the new list. Tags {"a"}, rating 5 and
// block_injection true give {"a", "user_rating_5", "block_injection"}.
void apply_entry_edit(MemoryEntry& entry, const EntryEdit& edit) {
  if (edit.intent) entry.intent = *edit.intent;
  if (edit.summary) entry.summary = *edit.summary;
  if (edit.tags) entry.tags = *edit.tags;
  if (edit.rating) entry.tags.push_back(fmt::format("user_rating_{}", *edit.rating));
  if (edit.marked) entry.is_marked = *edit.marked;
  if (edit.block_injection) {
    // Setting it to false removes every copy of the tag, including one that came in with the tag
    // list of this same edit.
    if (*edit.block_injection) entry.tags.emplace_back("block_injection");
    else std::erase(entry.tags, std::string("block_injection"));
  }
}

}  // namespace velkor::store
