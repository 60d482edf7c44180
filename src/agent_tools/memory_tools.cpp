/*
 * Turns the model's arguments into store queries over memory entries and formats the rows as text,
 * or as JSON for the statistics. Search and session lookup first resolve a shortened session id,
 * so that what follows works with the full one. Refusals decided here, such as a bad kind or no
 * database, are returned as ToolResult::failure, while an error from a main store query comes back
 * as unexpected with a prefix naming the query. Task traces stay out of search and recent answers
 * unless the call names a kind.
 */
#include "agent_tools/memory_tools.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>

#include "agent_tools/arguments.hpp"
#include "agent_tools/local_time.hpp"
#include "memory/time_text.hpp"
#include "store/memory.hpp"
#include "store/memory_search.hpp"
#include "utils/utf8.hpp"

namespace velkor::agent_tools {
namespace {

using memory::MemoryEntry;
using memory::MemoryKind;
using tools::success_result;

constexpr std::uint64_t kDefaultSearchLimit = 10;
constexpr std::uint64_t kDefaultRecentLimit = 10;
constexpr std::uint64_t kDefaultSessionLimit = 20;
constexpr std::int64_t kTurnLookupLimit = 500;
constexpr std::size_t kEntryTextChars = 500;
constexpr std::size_t kEntryTagsShown = 5;

constexpr std::string_view kProjectScopeHint =
    "\n提示：默认仅检索当前项目的记忆（session_meta 归属）；若预期命中其它项目，先 read 记忆索引中该项目文件获取线索，再传 "
    "all_projects=true。";
constexpr std::string_view kNoDatabase =
    "memory database is not available (it could not be opened); answer from the conversation instead";

// A time that cannot be parsed gives an empty text, so its entry is still shown, only without the
// time.
std::string local_time_of(std::string_view rfc3339, const char* format) {
  auto t = memory::parse_rfc3339(rfc3339);
  return t ? local_time_text(*t, format) : std::string();
}

// A store limit from the model's count; counts beyond what the store takes mean "all".
std::int64_t store_limit(std::uint64_t n) { return n > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(n); }

std::string entries_count_tail(std::size_t n) { return "\n(" + std::to_string(n) + (n == 1 ? " entry)" : " entries)"); }

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The section opens with its own blank line, so it can be appended to an answer as it is. Without
// an annotation service or a match it is empty and the answer stays unchanged.
std::string annotations_section(const MemoryToolServices& services, const std::string& query) {
  if (!services.annotations) return {};
  const auto found = services.annotations().search(query);
  if (found.empty()) return {};
  std::string out = "\n\n## Annotations matching '" + query + "' (" + std::to_string(found.size()) +
                    (found.size() == 1 ? " result" : " results") + ")\n";
  for (const auto& a : found) {
    out += "- **" + a.keyword + "**: " + a.description + "\n";
    if (a.memory_entry_id) out += "  ↳ memory: " + *a.memory_entry_id + "\n";
  }
  return out;
}

// The session a call names. A journal's signature names a session by the first characters of its id: when
// no entry has the given id whole and the ids of exactly one session begin with it, that session's id.
Result<std::string> session_named(store::Database& db, const std::string& given) {
  // A blank id goes back without a lookup: taken as a prefix, empty text would fit every session.
  if (trim_white_space(given).empty()) return given;
  // Two rows are enough to decide: one means the prefix is unique, two mean it is ambiguous, and
  // then the given text is used as it stands.
  auto found = store::sessions_beginning_with(db, given, 2);
  if (!found) return fail(found.error());
  return found->size() == 1 ? found->front() : given;
}

}  // namespace

// Keeps three cases apart: monostate when no kind was given, the parsed kind, or a finished
// refusal that the caller returns unchanged. Absent must not look like refused, because an absent
// kind is a normal call that leaves task traces out.
std::variant<std::monostate, MemoryKind, ToolResult> parse_kind_param(const Json& arguments) {
  const auto text = text_arg(arguments, "kind");
  if (!text) return std::monostate{};
  auto kind = memory::parse_memory_kind(*text);
  if (!kind) {
    return ToolResult::failure("非法 kind: '" + *text + "'，可选值: conversation / task_trace / distill / pattern / snapshot");
  }
  return *kind;
}

// Accepts ASCII letters, digits, '-' and '_', so "rate-limit" passes, while a space, a dot or a
// non-ASCII character fails. memory_search uses it to send a single word to the keyword filter.
// Empty text passes, as it holds nothing to refuse.
bool is_tag_like(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string format_entry(const MemoryEntry& entry, bool show_score, float score) {
  std::string line = "[" + entry.session_id + "]#" + entry.turn_id + " ";
  line += local_time_of(entry.created_at, "%m-%d %H:%M");
  line += entry.success ? " ✓" : " ✗";
  line += " [" + std::string(memory::to_text(entry.agent_type)) + "/" + std::string(memory::to_text(entry.kind)) + "]";
  if (show_score) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, " %.2f", static_cast<double>(score));
    line += buffer;
  }
  // The text shown falls through in order: summary unless empty, then pattern and output if they
  // are set, and intent as the last resort.
  const std::string& text = !entry.summary.empty() ? entry.summary
                            : entry.pattern        ? *entry.pattern
                            : entry.output         ? *entry.output
                                                   : entry.intent;
  std::string shown(take_chars(text, kEntryTextChars));
  // Callers join entries with line breaks, so a break inside the text would make one entry look
  // like several.
  for (char& c : shown) {
    if (c == '\n') c = ' ';
  }
  line += " " + shown + " |";
  if (!entry.tags.empty()) {
    line += " |";
    for (std::size_t i = 0; i < entry.tags.size() && i < kEntryTagsShown; ++i) line += " #" + entry.tags[i];
  }
  return line;
}

// Takes one pair for each search term: {"lock", 3} and {"mutex", 0} are listed as "lock=3,
// mutex=0", which shows the model the word that nothing matched. An empty list gets a placeholder
// in place of the terms.
std::string format_zero_result_diagnostic(const std::vector<std::pair<std::string, std::uint64_t>>& counts) {
  std::string terms;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) terms += ", ";
    terms += counts[i].first + "=" + std::to_string(counts[i].second);
  }
  if (counts.empty()) terms = "（无有效关键词）";
  return "未找到同时覆盖全部关键词的记忆（多关键词为严格 AND，不返回部分匹配）。\n逐词命中数: " + terms +
         "\n建议: 无单一记忆覆盖全部关键词；可减少关键词重试，或用 semantic=true 语义搜索。";
}

// Picks one of three searches. Semantic needs both the flag and a query; a session, a goal type or
// a tag-like query leads to the filtered lookup; the rest, including a call without a query, goes
// to the scored search. So "mutex" alone is looked up as a keyword and "mutex deadlock" is scored,
// but with a session_id both go to the filtered lookup as its query.
tools::ToolOutcome memory_search(const MemoryToolServices& services, const Json& arguments) {
  const auto kind_param = parse_kind_param(arguments);
  if (const auto* refused = std::get_if<ToolResult>(&kind_param)) return *refused;
  const std::optional<MemoryKind> kind =
      std::holds_alternative<MemoryKind>(kind_param) ? std::optional(std::get<MemoryKind>(kind_param)) : std::nullopt;
  const auto query = text_arg(arguments, "query");
  const std::uint64_t limit = unsigned_arg(arguments, "limit").value_or(kDefaultSearchLimit);
  auto session_id = text_arg(arguments, "session_id");
  const auto goal_type = text_arg(arguments, "goal_type");
  const bool semantic = bool_arg(arguments, "semantic").value_or(false);
  const bool include_annotations = bool_arg(arguments, "include_annotations").value_or(false);
  const bool all_projects = bool_arg(arguments, "all_projects").value_or(false);
  const bool exclude_traces = !kind;
  // Without a kind, task traces are dropped after the fetch, so three times the limit is fetched
  // to make up for them: a limit of 10 asks for 30. Above UINT64_MAX / 3 the product would
  // overflow, and the limit is used as it is. Fewer lines than the limit can still remain when
  // traces fill the fetched rows.
  const std::uint64_t fetch = exclude_traces && limit <= UINT64_MAX / 3 ? limit * 3 : limit;
  if (!services.database) return ToolResult::failure(std::string(kNoDatabase));
  store::Database& db = *services.database;
  // Resolved before the branches, because the semantic branch compares ids for equality and would
  // drop every hit if it were given the shortened id from a journal signature.
  if (session_id) {
    auto named = session_named(db, *session_id);
    if (!named) return std::unexpected("search failed: " + named.error().to_string());
    session_id = std::move(*named);
  }

  std::vector<std::string> lines;
  std::optional<std::string> zero_text;
  // Counts kept lines, not fetched rows, against the limit, so dropped traces use up none of it.
  // The semantic and filtered branches go through here, as both may fetch more than the limit.
  auto keep = [&](const MemoryEntry& entry, bool show_score, float score) {
    if (lines.size() >= limit) return;
    if (exclude_traces && entry.kind == MemoryKind::TaskTrace) return;
    lines.push_back(format_entry(entry, show_score, score));
  };
  const bool filters = session_id.has_value() || goal_type.has_value();

  if (query && semantic) {
    auto found = store::search_entries_semantic(db, *query, fetch, kind, all_projects);
    if (!found) return std::unexpected("semantic search failed: " + found.error().to_string());
    for (const auto& scored : *found) {
      // The semantic search is given neither the session nor the goal type, so both are applied to
      // its hits here. This can leave fewer lines than the limit.
      if (session_id && scored.entry.session_id != *session_id) continue;
      if (goal_type && scored.entry.goal_type != *goal_type) continue;
      keep(scored.entry, true, scored.score);
    }
  } else if (filters || (query && is_tag_like(*query))) {
    store::EntryFilter filter;
    if (filters) {
      filter.query = query;
      filter.session_id = session_id;
      filter.goal_type = goal_type;
    } else {
      // Without filters this branch is reached only by a tag-like query, so the keyword has a
      // value here.
      filter.keyword = query;
    }
    filter.kind = kind;
    filter.limit = store_limit(fetch);
    filter.all_projects = all_projects;
    auto found = store::search_entries_filtered(db, filter);
    if (!found) return std::unexpected("search failed: " + found.error().to_string());
    for (const auto& entry : *found) keep(entry, false, 0);
  } else {
    const std::string text = query.value_or("");
    // The store is told to leave the traces out, so the plain limit is passed instead of the
    // tripled one.
    auto found = store::search_entries_scored(db, text, store_limit(limit), kind, exclude_traces, all_projects);
    if (!found) return std::unexpected("search failed: " + found.error().to_string());
    if (found->empty()) {
      // The counts only explain an empty result, so a failure to get them does not fail the call;
      // the diagnostic is then built from an empty list.
      auto counts = store::token_hit_counts(db, text);
      zero_text = format_zero_result_diagnostic(counts ? *counts : std::vector<std::pair<std::string, std::uint64_t>>{}) +
                  std::string(kProjectScopeHint);
    }
    for (const auto& scored : *found) {
      if (lines.size() < limit) lines.push_back(format_entry(scored.entry, true, scored.score));
    }
  }

  // Only the scored search sets the longer zero-result text; the other two branches answer an
  // empty result with the short sentence.
  std::string output = !lines.empty() ? join_lines(lines) + entries_count_tail(lines.size())
                                      : zero_text.value_or("No entries found.");
  // Annotations are added to an empty answer too, so a query that matches no memory can still
  // return something.
  if (query && include_annotations) output += annotations_section(services, *query);
  return success_result(std::move(output));
}

// Lists entries in the order the store returns them, without scores. Traces are excluded inside
// the store query, so the limit needs no surplus here, unlike in memory_search.
tools::ToolOutcome memory_recent(const MemoryToolServices& services, const Json& arguments) {
  const std::uint64_t limit = unsigned_arg(arguments, "limit").value_or(kDefaultRecentLimit);
  const auto kind_param = parse_kind_param(arguments);
  if (const auto* refused = std::get_if<ToolResult>(&kind_param)) return *refused;
  const std::optional<MemoryKind> kind =
      std::holds_alternative<MemoryKind>(kind_param) ? std::optional(std::get<MemoryKind>(kind_param)) : std::nullopt;
  const bool all_projects = bool_arg(arguments, "all_projects").value_or(false);
  if (!services.database) return ToolResult::failure(std::string(kNoDatabase));
  std::vector<MemoryKind> excluded;
  // With a kind given the exclusion list stays empty; otherwise a call asking for task traces
  // would exclude the very entries it wants.
  if (!kind) excluded.push_back(MemoryKind::TaskTrace);
  auto found = store::recent_entries(*services.database, store_limit(limit), kind, excluded, all_projects);
  if (!found) return std::unexpected("recent failed: " + found.error().to_string());
  std::vector<std::string> lines;
  for (const auto& entry : *found) {
    if (lines.size() >= limit) break;
    lines.push_back(format_entry(entry, false, 0));
  }
  if (lines.empty()) return success_result("No recent entries.");
  return success_result(join_lines(lines) + "\n(" + std::to_string(lines.size()) + " entries)");
}

// Shows the messages, output and pattern of a session's entries without shortening them, grouped
// by turn. With a turn_id only that turn is shown, and its execution steps are added.
tools::ToolOutcome memory_session_context(const MemoryToolServices& services, const Json& arguments) {
  auto session_id = text_arg(arguments, "session_id");
  if (!session_id) return ToolResult::failure("missing 'session_id' parameter");
  const auto turn_id = text_arg(arguments, "turn_id");
  const std::uint64_t limit = unsigned_arg(arguments, "limit").value_or(kDefaultSessionLimit);
  if (!services.database) return ToolResult::failure(std::string(kNoDatabase));
  auto named = session_named(*services.database, *session_id);
  if (!named) return std::unexpected("session query failed: " + named.error().to_string());
  session_id = std::move(*named);
  store::EntryFilter filter;
  filter.session_id = session_id;
  // The turn is picked out after the fetch, so the caller's limit cannot go into the query: with a
  // limit of 20, all 20 rows could belong to other turns. A turn lookup therefore fetches up to
  // 500 entries and ignores the limit argument.
  filter.limit = turn_id ? kTurnLookupLimit : store_limit(limit);
  // The session is named by its id and may belong to another project, so the search is not held to
  // the current one.
  filter.all_projects = true;
  auto found = store::search_entries_filtered(*services.database, filter);
  if (!found) return std::unexpected("session query failed: " + found.error().to_string());
  // The pointers refer to elements of *found, which must stay alive and unchanged until the text
  // is built. The map sorts turns by their id as text; within a turn the entries keep the store's
  // order.
  std::map<std::string, std::vector<const MemoryEntry*>> turns;
  std::size_t count = 0;
  for (const auto& entry : *found) {
    if (turn_id && entry.turn_id != *turn_id) continue;
    turns[entry.turn_id].push_back(&entry);
    ++count;
  }
  // Reached for an unknown session as well as for a known one without the requested turn. It is a
  // success, since the query itself worked.
  if (count == 0) {
    return success_result("No entries found for session " + *session_id + (turn_id ? " turn=" + *turn_id : ""));
  }
  std::vector<std::string> lines;
  for (const auto& [turn, entries] : turns) {
    lines.push_back("=== Turn " + turn + " (" + std::to_string(entries.size()) + " entries) ===");
    for (const MemoryEntry* e : entries) {
      std::string header = "--- [" + local_time_of(e->created_at, "%Y-%m-%d %H:%M") + "] " +
                           std::string(memory::to_text(e->agent_type)) + "/" + std::string(memory::to_text(e->kind)) +
                           " (" + (e->success ? "✓" : "✗") + ")";
      if (e->goal_type) header += " goal=" + *e->goal_type;
      if (!e->tags.empty()) {
        header += " [#";
        for (std::size_t i = 0; i < e->tags.size(); ++i) header += (i > 0 ? " #" : "") + e->tags[i];
        header += "]";
      }
      lines.push_back(header + " ---");
      if (!e->user_message.empty()) lines.push_back("USER:\n" + e->user_message);
      if (!e->assistant_message.empty()) lines.push_back("ASSISTANT:\n" + e->assistant_message);
      if (e->output && !e->output->empty()) lines.push_back("OUTPUT:\n" + *e->output);
      if (e->pattern && !e->pattern->empty()) lines.push_back("PATTERN: " + *e->pattern);
      if (turn_id && !e->execution_steps.empty()) {
        lines.push_back("STEPS (" + std::to_string(e->execution_steps.size()) + " 步):");
        for (std::size_t i = 0; i < e->execution_steps.size(); ++i) {
          const auto& step = e->execution_steps[i];
          std::string s = "  " + std::to_string(i + 1) + ". " + step.tool + " " + (step.success ? "✓" : "✗");
          if (!step.params_summary.empty()) s += " | params: " + step.params_summary;
          if (!step.result_summary.empty()) s += " → " + step.result_summary;
          lines.push_back(std::move(s));
        }
      }
    }
    // The empty line closes the turn's block, so joining leaves a blank line before the next
    // turn's heading.
    lines.emplace_back();
  }
  return success_result("Session " + *session_id + " (" + std::to_string(turns.size()) + " turns, " +
                        std::to_string(count) + (count == 1 ? " entry" : " entries") + "):\n" + join_lines(lines));
}

tools::ToolOutcome memory_stats(const MemoryToolServices& services, const Json&) {
  if (!services.database) return ToolResult::failure(std::string(kNoDatabase));
  auto stats = store::entry_stats(*services.database);
  if (!stats) return std::unexpected("stats failed: " + stats.error().to_string());
  Json out = Json::object();
  out["total_entries"] = stats->total;
  out["leader_count"] = stats->leader_count;
  out["exec_count"] = stats->exec_count;
  out["successful"] = stats->success_count;
  out["failed"] = stats->failure_count;
  // The rate is a fraction rounded to two decimals: 2 successes of 3 give 66.67, rounded to 67,
  // then 0.67. With no entries it is 0, which avoids dividing by zero.
  const double rate = stats->total > 0 ? std::round(static_cast<double>(stats->success_count) /
                                                      static_cast<double>(stats->total) * 100.0) /
                                             100.0
                                       : 0.0;
  out["success_rate"] = rate;
  Json by_kind = Json::object();
  for (const auto& [name, n] : stats->by_kind) by_kind[name] = n;
  out["by_kind"] = std::move(by_kind);
  return success_result(dump_pretty(out));
}

}  // namespace velkor::agent_tools
