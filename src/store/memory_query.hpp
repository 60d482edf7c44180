#pragma once
// What the memory searches share: numbered SQL parameters, the conditions every search applies (project,
// custom agent), full-text phrases, and the in-memory copy of the word index brought up to a reader's
// snapshot. Internal to the store.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "store/fts_index.hpp"
#include "store/fts_rows.hpp"
#include "store/sqlite.hpp"
#include "utils/log.hpp"

namespace velkor::store::sql {

using Param = std::variant<std::string, std::int64_t>;

// Parameters numbered in the order they are added, so the SQL text and the bindings cannot drift apart.
class Params {
 public:
  explicit Params(int first = 1) : next_(first) {}
  std::string add(Param value) {
    values_.emplace_back(next_, std::move(value));
    return fmt::format("?{}", next_++);
  }
  [[nodiscard]] Status bind_all(Statement& stmt) const {
    for (const auto& [index, value] : values_) {
      auto st = std::visit([&](const auto& v) { return stmt.bind(index, v); }, value);
      if (!st) return st;
    }
    return {};
  }

 private:
  int next_;
  std::vector<std::pair<int, Param>> values_;
};

// A quoted FTS5 prefix phrase: embedded double quotes are doubled, so nothing in a word can end the phrase.
std::string fts_phrase(std::string_view word);
// The query of already-cut words: their prefix phrases, space-separated (an implicit AND).
std::string fts_query_of(const std::vector<std::string>& words);
// A LIKE operand matched literally, for use with ESCAPE '\'.
std::string like_literal(std::string_view text);
std::string ascii_lower(std::string_view text);
// `column` belongs to a session of the project `param` names.
std::string project_condition(std::string_view column, const std::string& param);
// The same test for a statement run once per row of `e`.
std::string project_condition_per_row(const std::string& param);
// The entry `e` is one the active custom agent (or, without one, no agent) may see.
std::string agent_condition(const std::optional<std::string>& agent, Params& params,
                            std::string_view column = "e.custom_agent_id");
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// The sessions of the project `tag` names, sorted, as `conn`'s current snapshot holds them. Kept with the
// connection and read again only once any connection or process changed the database (the session list
// of a project is read by every project-scoped search, and changes rarely).
[[nodiscard]] Result<std::shared_ptr<const std::vector<std::string>>> project_sessions(Connection& conn,
                                                                                     const std::string& tag);

// The query's words as the full-text table's tokenizer cuts them, one token each; nothing when a word cuts
// into several tokens or none (a phrase of several tokens must match them side by side, which only FTS5
// knows) or the tokenizer is not to be had.
std::optional<std::vector<std::string>> single_token_words(Connection& conn, const std::vector<std::string>& words);

// Runs `use` on the in-memory copy of the full-text index (as `const FtsIndex&`), brought up to the snapshot
// of `conn`'s open transaction first, while holding it; before the saved copy is read into memory, on the
// saved file (as `const SavedFtsIndex&`) when the snapshot is the one it was saved at. Nothing when neither
// can answer for this snapshot: the copy is not built yet (the background build is asked for it), it cannot
// follow the log (it is dropped and built again), or a search on a newer snapshot moved it on. Then FTS5
// answers, with the same results.
template <typename Use>
auto with_current_index(Connection& conn, FtsIndexCache& cache, Use&& use)
    -> std::optional<std::invoke_result_t<Use, const FtsIndex&>> {
  auto log = fts_log_span(conn);
  if (!log) {
    VLOG_WARN("[Store] full-text change log unreadable, searching through FTS5: {}", log.error().to_string());
    return std::nullopt;
  }
  bool missing = false;
  {
    auto read = cache.slot.read_checked();
    if (!read) return std::nullopt;
    const auto& index = **read;
    if (index && index->log_seq() == log->newest) return use(std::as_const(*index));
    if (index && index->log_seq() > log->newest) return std::nullopt;
    missing = !index;
  }
  std::optional<std::invoke_result_t<Use, const FtsIndex&>> answer;
  if (!missing) {
    auto write = cache.slot.lock_checked();
    if (!write) return std::nullopt;
    auto& index = **write;
    if (index && index->log_seq() > log->newest) return std::nullopt;
    if (index && index->log_seq() < log->newest) {
      auto followed = index->catch_up(conn, *log);
      if (!followed) VLOG_WARN("[Store] in-memory full-text index dropped after: {}", followed.error().to_string());
      if (!followed || !*followed) index.reset();
    }
    if (index) answer = use(std::as_const(*index));
    missing = !index;
  }
  // Outside the slot's lock, as request_build asks.
  if (missing) {
    cache.request_build();
    // While the saved copy is being read into memory, the file itself answers for the table as saved.
    std::shared_ptr<const SavedFtsIndex> saved;
    {
      std::lock_guard lock(cache.build_mutex);
      saved = cache.saved;
    }
    if (saved && saved->log_seq() == log->newest) {
      answer = use(*saved);
      // Cut short under the mapping: FTS5 answers, and the builder, whose read of the file fails, builds.
      if (saved->damaged()) {
        answer.reset();
        std::lock_guard lock(cache.build_mutex);
        if (cache.saved == saved) cache.saved.reset();
      }
    }
  }
  return answer;
}

}  // namespace velkor::store::sql
