/*
 * Builds the history list of sessions and the turn-by-turn detail of one session. The list is
 * merged from two sources: session rows that carry their own summary, and summaries aggregated
 * from memory entries for the remaining rows and for entries whose session has no row. The merged
 * lines are sorted newest first, then their counts are refreshed in one query, and only then is
 * the time turned into text. The detail path reads one session's entries, filters them, orders
 * them by kind and time, and maps each to a turn.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "memory/memory_commands.hpp"
#include "memory/time_text.hpp"
#include "store/memory.hpp"
#include "store/session.hpp"
#include "store/sqlite.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::memory {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Keeps the parsed time beside the summary, so that sorting compares instants; the summary's text
// timestamp is filled in at the very end.
struct Line {
  store::SessionSummary summary;
  TimePoint time;
};

// Text that does not parse counts as the present moment, which puts its session near the top of
// the list instead of dropping it.
TimePoint time_or_now(std::string_view text) {
  return parse_rfc3339(text).value_or(std::chrono::system_clock::now());
}

// Numbered SQL parameters: n = 3 gives "?1,?2,?3". bind_ids must then be given the same number of
// ids, in the same statement.
std::string placeholders(std::size_t n) {
  std::vector<std::string> marks;
  marks.reserve(n);
  for (std::size_t i = 1; i <= n; ++i) marks.push_back(fmt::format("?{}", i));
  return fmt::format("{}", fmt::join(marks, ","));
}

Status bind_ids(store::Statement& stmt, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // SQLite numbers parameters from 1, so ids[0] goes to ?1.
    if (auto b = stmt.bind(static_cast<int>(i + 1), ids[i]); !b) return b;
  }
  return {};
}

// A turn of a chat: a conversation entry of the leader, or the trace a workflow agent keeps per turn of a
// chat started from a workflow (it keeps no conversation entry). `p` is the table's alias with its dot.
std::string turn_entry(std::string_view p) {
  // The outer parentheses keep the OR together when the text is put beside an AND, as the subquery
  // template and the orphan query do.
  return fmt::format("({0}kind = 'conversation' OR ({0}kind = 'task_trace' AND {0}agent_type = 'workagent'))", p);
}

// One summary line per session id that has entries, built by one statement over all of them.
Status aggregate_entry_summaries(store::Connection& conn, const std::vector<std::string>& ids, std::vector<Line>& out) {
  if (ids.empty()) return {};
  // A correlated subquery that takes one column from the oldest (ASC) or newest (DESC) entry of
  // the session that meets the condition. Empty values are passed over, so an entry without the
  // text does not hide an older or newer one that has it.
  constexpr std::string_view kPick =
      "(SELECT {col} FROM memory_entries x WHERE x.session_id = me.session_id AND {cond} AND x.{col} != '' "
      "ORDER BY x.created_at {dir} LIMIT 1)";
  const auto pick = [&](std::string_view col, std::string_view cond, std::string_view dir) {
    return fmt::format(fmt::runtime(kPick), fmt::arg("col", col), fmt::arg("cond", cond), fmt::arg("dir", dir));
  };
  // The order of the selected columns must match the indexes 0 to 6 read below. The title falls
  // back from the newest distill summary to the first user message of a turn, then to the oldest
  // intent, then to empty text. Only the ids are bound; the other inserted pieces are fixed SQL
  // fragments from this function and turn_entry.
  const std::string sql = fmt::format(
      "SELECT me.session_id, COALESCE({}, {}, {}, ''), COALESCE({}, ''), COALESCE({}, ''), "
      "SUM(CASE WHEN {} THEN 1 ELSE 0 END), MAX(me.created_at), "
      "MAX(CASE WHEN me.success = 1 THEN 1 ELSE 0 END) "
      "FROM memory_entries me WHERE me.session_id IN ({}) GROUP BY me.session_id ORDER BY MAX(me.created_at) DESC",
      pick("summary", "x.kind = 'distill'", "DESC"), pick("user_message", turn_entry("x."), "ASC"),
      pick("intent", "x.agent_type IN ('leader', 'workagent')", "ASC"),
      pick("intent", "x.agent_type IN ('leader', 'workagent')", "DESC"),
      pick("assistant_message", "x.agent_type IN ('leader', 'workagent')", "DESC"), turn_entry("me."),
      placeholders(ids.size()));
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto b = bind_ids(*stmt, ids); !b) return b;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // A step that succeeds with false means that no rows are left; a failed step was already
    // returned as an error above.
    if (!*row) break;
    auto sid = stmt->text(0);
    auto title = stmt->text(1);
    auto intent = stmt->text(2);
    auto last = stmt->text(3);
    auto turns = stmt->integer(4);
    auto newest = stmt->text(5);
    auto success = stmt->integer(6);
    // A row with a column that cannot be read is skipped, and the other sessions are still listed.
    if (!sid || !title || !intent || !last || !turns || !newest || !success) continue;
    Line line;
    line.summary.session_id = std::move(*sid);
    line.summary.user_message = std::move(*title);
    line.summary.intent = std::move(*intent);
    line.summary.last_assistant_message = std::move(*last);
    line.summary.entry_count = static_cast<std::uint32_t>(*turns);
    line.time = time_or_now(*newest);
    // The MAX over the CASE makes the session successful as soon as one of its entries is.
    line.summary.success = *success > 0;
    out.push_back(std::move(line));
  }
  return {};
}

// Finds sessions that exist only through their turn entries. An id present in the sessions table
// is left out here, so a session beyond the caller's row limit does not come back by this way.
Result<std::vector<std::string>> orphan_sessions(store::Connection& conn) {
  auto stmt = conn.prepare(fmt::format(
      "SELECT DISTINCT session_id FROM memory_entries WHERE {} AND session_id NOT IN (SELECT id FROM sessions)",
      turn_entry("")));
  if (!stmt) return fail(stmt.error());
  std::vector<std::string> ids;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    if (auto id = stmt->text(0)) ids.push_back(std::move(*id));
  }
  return ids;
}

// Best effort: the turn and tool call counts of every listed session, in one statement. A leader turn
// keeps a step per tool call it made, a dispatched sub-task's included, so the sub-task's own trace is not
// counted again; a workflow agent's turn names every tool it called (its steps are cut to the last few);
// other traces count one each.
void refresh_counts(store::Connection& conn, std::vector<Line>& lines) {
  // The caller returns early on an empty list, so there is at least one id here.
  std::vector<std::string> ids;
  for (const auto& l : lines) ids.push_back(l.summary.session_id);
  // json_valid comes before json_array_length because the latter raises an SQL error on malformed
  // text; such a conversation counts no calls. The names in tools_used are counted by commas:
  // "a,b,c" has length 5, 3 without its commas, so 5 - 3 + 1 = 3. Empty text needs its own case,
  // as the formula would give 1.
  auto stmt = conn.prepare(fmt::format(
      "SELECT session_id, SUM(CASE WHEN {} THEN 1 ELSE 0 END) AS turns, "
      "SUM(CASE WHEN kind = 'conversation' AND json_valid(execution_steps) THEN json_array_length(execution_steps) "
      "WHEN kind = 'task_trace' AND agent_type = 'workagent' THEN "
      "CASE WHEN COALESCE(tools_used, '') = '' THEN 0 ELSE length(tools_used) - length(replace(tools_used, ',', '')) + 1 END "
      "WHEN kind = 'task_trace' AND agent_type <> 'exec' THEN 1 ELSE 0 END) AS tool_calls FROM memory_entries "
      "WHERE session_id IN ({}) GROUP BY session_id",
      turn_entry(""), placeholders(ids.size())));
  // On failure the lines keep the counts they came with, and the history is still shown.
  if (!stmt || !bind_ids(*stmt, ids)) return;
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> counts;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto sid = stmt->text(0);
    auto turns = stmt->integer(1);
    auto calls = stmt->integer(2);
    if (!sid || !turns || !calls) continue;
    counts[*sid] = {static_cast<std::uint32_t>(*turns), static_cast<std::uint32_t>(*calls)};
  }
  for (auto& l : lines) {
    const auto it = counts.find(l.summary.session_id);
    // A session without entries has no row in the result: its message count stays as the entry
    // count, and its tool calls are zero.
    if (it == counts.end()) {
      l.summary.tool_call_count = 0;
      continue;
    }
    // Replaces a count that may have come from the session row's message_count by the number of
    // turns found in the entries.
    l.summary.entry_count = it->second.first;
    l.summary.tool_call_count = it->second.second;
  }
}

// The first sort key of the detail view, where a lower rank comes earlier. Pattern and Snapshot
// share a rank and are therefore interleaved by time.
int kind_rank(MemoryKind kind) {
  switch (kind) {
    case MemoryKind::Conversation: return 0;
    case MemoryKind::TaskTrace: return 1;
    case MemoryKind::Distill: return 2;
    case MemoryKind::Pattern:
    case MemoryKind::Snapshot: return 3;
  }
  return 4;
}

bool shown_in_detail(const MemoryEntry& e) {
  switch (e.kind) {
    case MemoryKind::Conversation:
    case MemoryKind::TaskTrace:
      // Failed tool notices are noise in the transcript unless the step succeeded after all.
      return !(e.assistant_message.starts_with("tool ") && e.assistant_message.find("failed") != std::string::npos &&
               !e.success);
    // A distill turn displays only its summary, so an entry without one would be a blank turn.
    case MemoryKind::Distill: return !e.summary.empty();
    case MemoryKind::Pattern:
    // Either text is enough, because the detail falls back from the summary to the user message.
    case MemoryKind::Snapshot: return !(e.summary.empty() && e.user_message.empty());
  }
  return true;
}

}  // namespace

// Gathers lines from both sources before sorting. A failed load or aggregation ends the call with
// an error text, whereas the count refresh cannot fail it.
std::expected<std::vector<MemorySessionSummary>, std::string> get_session_history(store::Database& db) {
  auto rows = store::list_sessions(db, static_cast<std::int64_t>(kHistorySessionRows), 0);
  if (!rows) return std::unexpected("Failed to load sessions: " + rows.error().to_string());
  std::vector<Line> lines;
  std::vector<std::string> to_aggregate;
  for (const auto& row : *rows) {
    // A row with messages and a summary is used as it stands. The others are described from their
    // entries; one that has no entries gets no line at all and so disappears from the history.
    if (row.message_count > 0 && !row.summary.empty()) {
      Line line;
      line.summary.session_id = row.id;
      line.summary.user_message = row.summary;
      line.summary.intent = row.summary;
      line.summary.entry_count = static_cast<std::uint32_t>(row.message_count);
      line.summary.success = true;
      line.time = time_or_now(row.updated_at);
      lines.push_back(std::move(line));
    } else {
      to_aggregate.push_back(row.id);
    }
  }
  if (!to_aggregate.empty()) {
    auto conn = db.acquire();
    if (!conn) return std::unexpected(conn.error().to_string());
    if (auto st = aggregate_entry_summaries(**conn, to_aggregate, lines); !st) return std::unexpected(st.error().to_string());
  }
  {
    auto conn = db.acquire();
    if (!conn) return std::unexpected(conn.error().to_string());
    auto orphans = orphan_sessions(**conn);
    if (!orphans) return std::unexpected(orphans.error().to_string());
    if (auto st = aggregate_entry_summaries(**conn, *orphans, lines); !st) return std::unexpected(st.error().to_string());
  }
  if (lines.empty()) return {};
  // Newest first; sessions with equal times keep the order in which they were gathered.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.time > b.time; });
  {
    auto conn = db.acquire();
    if (!conn) return std::unexpected(conn.error().to_string());
    refresh_counts(**conn, lines);
  }
  std::vector<MemorySessionSummary> out;
  out.reserve(lines.size());
  for (auto& l : lines) {
    l.summary.timestamp = rfc3339_utc_z(l.time);
    out.push_back(MemorySessionSummary{std::move(l.summary)});
  }
  return out;
}

std::expected<std::vector<SessionTurn>, std::string> get_session_detail(store::Database& db,
                                                                        const std::string& session_id) {
  auto entries = store::get_entries_by_session(db, session_id);
  if (!entries) return std::unexpected("Failed to load entries for session: " + entries.error().to_string());
  // The id is cut to at most 8 bytes at a character boundary, so that the log never holds half a
  // UTF-8 character.
  VLOG_INFO("[memory_panel] session={} raw_entries={} first_kind={} sid_match={}",
            session_id.substr(0, floor_char_boundary(session_id, 8)), entries->size(),
            entries->empty() ? std::string_view() : to_text(entries->front().kind),
            !entries->empty() && entries->front().session_id == session_id);
  // Points into the loaded entries, which must stay alive and unchanged until the turns are built.
  std::vector<const MemoryEntry*> kept;
  for (const auto& e : *entries) {
    if (e.session_id == session_id && shown_in_detail(e)) kept.push_back(&e);
  }
  // Kind goes before time: a task trace follows every conversation turn, even one written later.
  // Within a rank created_at is compared as stored, and ties keep the load order.
  std::stable_sort(kept.begin(), kept.end(), [](const MemoryEntry* a, const MemoryEntry* b) {
    const int ra = kind_rank(a->kind);
    const int rb = kind_rank(b->kind);
    if (ra != rb) return ra < rb;
    return a->created_at < b->created_at;
  });
  std::vector<SessionTurn> out;
  out.reserve(kept.size());
  for (const MemoryEntry* e : kept) {
    std::string user;
    std::string assistant;
    // Distill, Pattern and Snapshot turns have text on the user side only; their assistant message
    // stays empty.
    switch (e->kind) {
      case MemoryKind::Distill: user = "[提炼] " + std::string(take_chars(e->summary, 200)); break;
      case MemoryKind::Conversation:
      case MemoryKind::TaskTrace:
        // A turn without a user message shows its intent in that place.
        user = e->user_message.empty() ? e->intent : e->user_message;
        assistant = e->assistant_message;
        break;
      case MemoryKind::Pattern:
      case MemoryKind::Snapshot: user = e->summary.empty() ? e->user_message : e->summary; break;
    }
    out.push_back(SessionTurn{.id = e->id,
                              .kind = std::string(to_text(e->kind)),
                              .user_message = std::move(user),
                              .assistant_message = std::move(assistant),
                              .steps_summary = e->tools_used,
                              .goal_type = e->goal_type,
                              .timestamp = e->created_at,
                              .success = e->success});
  }
  return out;
}

}  // namespace velkor::memory
