#pragma once
// A copy of the full-text table's word index held in memory, for ranking a query's matches without FTS5.
//
// FTS5 expands a prefix word over every indexed word it begins (a common word such as "sqlite" begins a
// thousand: "sqlite3", "sqlite_vec", ...), merges their position lists and then ranks every match with bm25,
// which reads each matching row's size from the file and counts each word's matches once more. For common
// words that is most of the table and many milliseconds per query. This copy keeps, for each word, the rows
// holding it and how often, and for each row its size: all that bm25 needs, so a query costs one pass over
// the rows of its words.
//
// It answers queries made of one-token prefix phrases ("word" *), the form the memory search builds, with
// the very matches and scores FTS5 gives: FTS5's own tokenizer cuts the text, and the score is its bm25
// (k1 = 1.2, b = 0.75, every column weighted 1, lower is better). Other queries go to FTS5.
//
// It follows the table through `memory_fts_log` (fts_rows.hpp) inside the reader's transaction, so it
// answers for exactly the rows that reader sees, whichever connection or process wrote them.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store/fts_rows.hpp"
#include "utils/error.hpp"
#include "utils/locked.hpp"

namespace velkor::store {

class Connection;
class Statement;
class TextTokenizer;

class FtsIndex {
 public:
  // Reads every row of the table as `conn` sees it in its current transaction; `log` is the change log as
  // the same transaction sees it. Fails (and keeps nothing) once `stop` is stopped.
  [[nodiscard]] static Result<std::unique_ptr<FtsIndex>> build(Connection& conn, const FtsLogSpan& log,
                                                 std::stop_token stop = {});

  // Applies the changes logged since the copy was last brought up to date, up to `log.newest`, reading the
  // rows in `conn`'s current transaction. False when the copy cannot follow (the log no longer reaches back
  // to it, a change touched every row, or removed rows have piled up): then build it again. After false or
  // an error the copy is stale and must not be used.
  [[nodiscard]] Result<bool> catch_up(Connection& conn, const FtsLogSpan& log);

  // Saves the copy as `file` (replaced in one rename, readable by the owner only) with `origin`, what the
  // log holds at the copy's position (fts_log_origin), so a later load can tell this database's log from
  // another's at the same position.
  [[nodiscard]] Status save(const std::filesystem::path& file, const FtsLogOrigin& origin) const;
  // Reads what save() wrote, with the origin saved beside it. Fails on a missing or damaged file.
  struct Loaded {
    std::unique_ptr<FtsIndex> index;
    FtsLogOrigin origin;
  };
  [[nodiscard]] static Result<Loaded> load(const std::filesystem::path& file);

  // The newest logged change the copy reflects.
  std::int64_t log_seq() const { return log_seq_; }
  // Rows in the table.
  std::int64_t rows() const { return live_rows_; }

  struct Match {
    std::int64_t rowid;
    double score;  // FTS5's bm25: lower is more relevant
  };
  // The rows that hold, for each of `prefixes`, a token beginning with it (a prefix is one token as the
  // table's tokenizer cuts a query word), in no particular order.
  std::vector<Match> match(std::span<const std::string> prefixes) const;

  // The same matches, looked up by the `id` of their full-text row.
  class Scores {
   public:
    std::size_t size() const { return count_; }
    // The score of the row of `id`, when that row matched.
    std::optional<double> of_id(std::string_view id) const;
    // The ids of the matching rows.
    std::vector<std::string_view> ids() const;

   private:
    friend class FtsIndex;
    const FtsIndex* index_ = nullptr;
    std::vector<double> by_doc_;  // NaN: no match
    std::size_t count_ = 0;
  };
  // Valid only while the index is held and unchanged.
  Scores scores(std::span<const std::string> prefixes) const;

 private:
  struct Posting {
    std::uint32_t doc;
    std::uint32_t count;
  };
  struct Term {
    std::string text;
    std::vector<Posting> postings;  // ascending doc
  };

  FtsIndex() = default;
  static std::string rows_sql();
  [[nodiscard]] Status add_row(const TextTokenizer& tokenizer, std::int64_t rowid, std::string_view id,
                 std::span<const std::string_view> columns);
  [[nodiscard]] Status add_current_row(const TextTokenizer& tokenizer, Statement& row);
  std::vector<std::pair<std::uint32_t, double>> match_docs(std::span<const std::string> prefixes) const;
  void remove_row(std::int64_t rowid);
  std::uint32_t term_id(std::string_view token);
  std::vector<std::uint32_t> terms_with_prefix(std::string_view prefix) const;
  void sort_new_terms();

  std::deque<Term> terms_;                                   // by id; a deque keeps each text in place
  std::unordered_map<std::string_view, std::uint32_t> ids_;  // keys view terms_[id].text
  std::vector<std::uint32_t> sorted_;                        // ids in text order
  std::vector<std::uint32_t> unsorted_;                      // ids added since sorted_ was made

  std::vector<std::int64_t> doc_rowid_;
  std::vector<std::uint32_t> doc_tokens_;
  std::deque<std::string> doc_id_;
  std::unordered_map<std::string_view, std::uint32_t> doc_of_id_;  // keys view doc_id_; the newest row of an id
  std::vector<std::uint8_t> doc_live_;
  std::unordered_map<std::int64_t, std::uint32_t> doc_of_rowid_;
  std::int64_t live_rows_ = 0;
  std::int64_t live_tokens_ = 0;
  std::int64_t log_seq_ = 0;
  std::vector<std::uint32_t> scratch_ids_;
};

// Empty until the background builder (Database::start_fts_index_build) fills it, from the copy saved beside
// the database when that is current, else by a build; searches bring it up to date
// and answer through FTS5 while it is empty. A search that finds it unable to follow empties it and asks
// for another build.
struct FtsIndexCache {
  RwLocked<std::unique_ptr<FtsIndex>> slot;
  // Log position of the copy saved beside the database; -1 when none is current. Guarded by build_mutex.
  std::int64_t saved_seq = -1;

  // Asks the builder, if one runs, to build the copy again. Never call it while holding `slot`: waiting for
  // the copy takes `build_mutex` before `slot`.
  void request_build();

  // The builder's state, guarded by build_mutex; build_changed wakes the builder (a build is wanted) and
  // those waiting for a copy (one was installed). A stop of build_stop wakes the builder's wait itself.
  std::mutex build_mutex;
  std::condition_variable_any build_changed;
  bool build_wanted = true;
  std::stop_source build_stop;
  std::thread builder;
};

}  // namespace velkor::store
