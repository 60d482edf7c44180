#include "store/memory_query.hpp"

#include <algorithm>

#include "store/connection_memo.hpp"

namespace velkor::store::sql {

// A quoted FTS5 string: embedded double quotes are doubled, so nothing in a word can end the phrase.
std::string fts_phrase(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"') out += '"';
    out += c;
  }
  out += "\" *";
  return out;
}

// A LIKE operand matched literally: the wildcards and the escape character itself are escaped, for use
// with ESCAPE '\'.
std::string like_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The unary plus keeps SQLite from driving the query by the column's index: without statistics the planner
// takes any equality as selective, but most entries have no custom agent and most sessions belong to the
// active project, and walking those indexes means sorting nearly the whole table afterwards.
std::string project_condition(std::string_view column, const std::string& param) {
  return fmt::format("+{} IN (SELECT session_id FROM session_meta WHERE project_tag = {})", column, param);
}

// The same test for a statement run once per row: an IN list would be rebuilt from session_meta on every run.
std::string project_condition_per_row(const std::string& param) {
  return fmt::format("EXISTS (SELECT 1 FROM session_meta WHERE session_id = e.session_id AND project_tag = {})", param);
}

std::string agent_condition(const std::optional<std::string>& agent, Params& params, std::string_view column) {
  if (!agent) return fmt::format("+{} IS NULL", column);
  return fmt::format("(+{0} = {1} OR +{0} IS NULL)", column, params.add(*agent));
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

Result<std::shared_ptr<const std::vector<std::string>>> project_sessions(Connection& conn, const std::string& tag) {
  auto stamp = conn.change_stamp();
  if (!stamp) return fail(stamp.error());
  auto& kept = conn.memo().project_sessions;
  if (kept && kept->stamp == *stamp && kept->project_tag == tag) return kept->sessions;
  auto stmt = conn.prepare("SELECT session_id FROM session_meta WHERE project_tag = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, tag); !b) return fail(b.error());
  auto sessions = std::make_shared<std::vector<std::string>>();
  auto read = for_each_row(*stmt, [&](Statement& row) -> Status {
    sessions->emplace_back(row.as_text(0));
    return {};
  });
  if (!read) return fail(read.error());
  std::sort(sessions->begin(), sessions->end());
  // A write transaction's rows may yet be rolled back, which moves no stamp.
  if (conn.in_write_transaction()) {
    kept.reset();
  } else {
    kept = ConnectionMemo::ProjectSessions{*stamp, tag, sessions};
  }
  return std::shared_ptr<const std::vector<std::string>>(std::move(sessions));
}

// The query of already-cut words: their prefix phrases, space-separated (an implicit AND).
std::string fts_query_of(const std::vector<std::string>& words) {
  std::vector<std::string> phrases;
  for (const auto& word : words) phrases.push_back(fts_phrase(word));
  return join(phrases, " ");
}

// The query's words as the full-text table's tokenizer cuts them, one token each; nothing when a word cuts
// into several tokens or none (a phrase of several tokens must match them side by side, which only FTS5
// knows) or the tokenizer is not to be had.
std::optional<std::vector<std::string>> single_token_words(Connection& conn, const std::vector<std::string>& words) {
  auto tokenizer = TextTokenizer::open(conn, kMemoryFtsTokenizer);
  if (!tokenizer) {
    VLOG_WARN("[Store] full-text tokenizer unavailable, searching through FTS5: {}", tokenizer.error().to_string());
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& word : words) {
    std::vector<std::string> tokens;
    if (!tokenizer->tokenize(word, true, [&](std::string_view t) { tokens.emplace_back(t); })) return std::nullopt;
    if (tokens.size() != 1) return std::nullopt;
    out.push_back(std::move(tokens.front()));
  }
  return out;
}

}  // namespace velkor::store::sql
