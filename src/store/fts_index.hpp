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

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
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
struct FtsMatching;
class SavedFtsIndex;
class Statement;
class TextTokenizer;

// Threads a build of the copy cuts rows into words on, besides the one reading them, and the rows each
// takes at a time: enough that the fold of a batch's words into the copy looks up each word rarely, few
// enough that the rows read ahead stay some megabytes.
inline constexpr std::size_t kMaxFtsBuildWorkers = 8;
inline constexpr std::size_t kFtsBuildBatchRows = 4096;

class FtsIndex {
 public:
  // Reads every row of the table as `conn` sees it in its current transaction; `log` is the change log as
  // the same transaction sees it. Fails (and keeps nothing) once `stop` is stopped.
  //
  // The rows are read on the calling thread and cut into words by `workers` threads besides it (none:
  // here), `batch_rows` rows at a time; the batches are folded in in table order, so the copy is the same,
  // word ids and saved bytes alike, however many cut them and however the rows are batched.
  [[nodiscard]] static Result<std::unique_ptr<FtsIndex>> build(Connection& conn, const FtsLogSpan& log,
                                                 std::stop_token stop = {},
                                                 std::size_t workers = default_build_workers(),
                                                 std::size_t batch_rows = kFtsBuildBatchRows);
  // As many as the processors this process may run on (none when it has one), at most kMaxFtsBuildWorkers.
  static std::size_t default_build_workers();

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
  // The copy of a saved file already read (SavedFtsIndex::open), which load() reads the same way.
  static std::unique_ptr<FtsIndex> from_saved(const SavedFtsIndex& saved);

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
    friend class SavedFtsIndex;
    friend struct FtsMatching;
    std::function<std::optional<std::uint32_t>(std::string_view)> doc_of_id_;  // the row of an id that is in the table
    std::function<std::string_view(std::uint32_t)> id_of_doc_;
    std::vector<double> by_doc_;  // NaN: no match
    std::size_t count_ = 0;
  };
  // Valid only while the index is held and unchanged.
  Scores scores(std::span<const std::string> prefixes) const;

  struct Posting {
    std::uint32_t doc;
    std::uint32_t count;
  };

 private:
  friend class SavedFtsIndex;
  friend struct FtsMatching;
  struct Term {
    std::string text;
    std::vector<Posting> postings;  // ascending doc
  };

  FtsIndex() = default;
  struct Batch;
  static void cut_batch(const TextTokenizer& tokenizer, Batch& batch);
  void add_batches(std::deque<Batch>& batches, std::size_t workers);
  static std::string rows_sql();
  [[nodiscard]] Status add_row(const TextTokenizer& tokenizer, std::int64_t rowid, std::string_view id,
                 std::span<const std::string_view> columns);
  [[nodiscard]] Status add_current_row(const TextTokenizer& tokenizer, Statement& row);
  void remove_row(std::int64_t rowid);
  std::uint32_t term_id(std::string_view token);
  void sort_new_terms();

  // What the matching (match_docs in fts_index.cpp) reads, as SavedFtsIndex gives it too.
  std::string_view term_text(std::uint32_t term) const { return terms_[term].text; }
  std::span<const Posting> postings(std::uint32_t term) const { return terms_[term].postings; }
  std::span<const std::uint32_t> sorted_terms() const { return sorted_; }
  std::span<const std::uint32_t> unsorted_terms() const { return unsorted_; }
  std::size_t docs() const { return doc_rowid_.size(); }
  bool doc_live(std::uint32_t doc) const { return doc_live_[doc] != 0; }
  std::uint32_t doc_tokens(std::uint32_t doc) const { return doc_tokens_[doc]; }
  std::int64_t live_tokens() const { return live_tokens_; }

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

// A saved copy (FtsIndex::save) as its file holds it, mapped and searched in place: opening it is one pass
// over the file, where a copy makes a table entry for every word and row. Until the builder has read the
// file into a copy, searches ask this one while the log stands at log_seq(); it answers exactly as that copy
// would, after the same checks of the same file.
class SavedFtsIndex {
 public:
  // Fails on a missing or damaged file.
  [[nodiscard]] static Result<std::unique_ptr<SavedFtsIndex>> open(const std::filesystem::path& file);
  SavedFtsIndex(const SavedFtsIndex&) = delete;
  SavedFtsIndex& operator=(const SavedFtsIndex&) = delete;
  ~SavedFtsIndex();

  const FtsLogOrigin& origin() const { return origin_; }
  std::int64_t log_seq() const { return log_seq_; }
  std::int64_t rows() const { return live_rows_; }

  // As FtsIndex's.
  std::vector<FtsIndex::Match> match(std::span<const std::string> prefixes) const;
  FtsIndex::Scores scores(std::span<const std::string> prefixes) const;

  // A word's postings where the file holds them (not aligned there), read one at a time.
  class Postings {
   public:
    class iterator {
     public:
      using iterator_category = std::input_iterator_tag;
      using value_type = FtsIndex::Posting;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = FtsIndex::Posting;
      iterator() = default;
      explicit iterator(const char* at) : at_(at) {}
      FtsIndex::Posting operator*() const {
        FtsIndex::Posting p;
        std::memcpy(&p, at_, sizeof p);
        return p;
      }
      iterator& operator++() {
        at_ += sizeof(FtsIndex::Posting);
        return *this;
      }
      iterator operator++(int) {
        iterator before = *this;
        ++*this;
        return before;
      }
      bool operator==(const iterator&) const = default;

     private:
      const char* at_ = nullptr;
    };
    Postings(const char* at, std::size_t n) : at_(at), n_(n) {}
    iterator begin() const { return iterator(at_); }
    iterator end() const { return iterator(at_ + n_ * sizeof(FtsIndex::Posting)); }
    std::size_t size() const { return n_; }

   private:
    const char* at_;
    std::size_t n_;
  };

 private:
  friend class FtsIndex;
  friend struct FtsMatching;
  SavedFtsIndex() = default;

  std::string_view text_at(std::uint64_t offset, std::uint32_t size) const { return {data_ + offset, size}; }
  std::string_view term_text(std::uint32_t term) const { return text_at(term_text_[term], term_size_[term]); }
  Postings postings(std::uint32_t term) const {
    return Postings(data_ + term_postings_[term], term_count_[term]);
  }
  std::span<const std::uint32_t> sorted_terms() const { return sorted_; }
  std::span<const std::uint32_t> unsorted_terms() const { return unsorted_; }
  std::size_t docs() const { return doc_rowid_.size(); }
  bool doc_live(std::uint32_t doc) const { return doc_live_[doc] != 0; }
  std::uint32_t doc_tokens(std::uint32_t doc) const { return doc_tokens_[doc]; }
  std::int64_t live_tokens() const { return live_tokens_; }
  std::string_view doc_id(std::uint32_t doc) const { return text_at(doc_id_[doc], doc_id_size_[doc]); }
  const std::unordered_map<std::string_view, std::uint32_t>& doc_of_id() const;

  const char* data_ = nullptr;  // the mapped file; texts are views into it
  std::size_t size_ = 0;
  FtsLogOrigin origin_;
  std::int64_t log_seq_ = 0;
  std::int64_t live_rows_ = 0;
  std::int64_t live_tokens_ = 0;
  std::vector<std::int64_t> doc_rowid_;
  std::vector<std::uint32_t> doc_tokens_;
  std::vector<std::uint8_t> doc_live_;
  std::vector<std::uint64_t> doc_id_;
  std::vector<std::uint32_t> doc_id_size_;
  std::vector<std::uint64_t> term_text_;
  std::vector<std::uint32_t> term_size_;
  std::vector<std::uint64_t> term_postings_;  // offsets in the file
  std::vector<std::uint64_t> term_count_;
  std::vector<std::uint32_t> sorted_, unsorted_;
  // Made on the first filtered search that needs it.
  mutable std::once_flag doc_of_id_once_;
  mutable std::unordered_map<std::string_view, std::uint32_t> doc_of_id_;
};

// How long a search waits for the builder to open the saved file.
inline constexpr std::chrono::milliseconds kSavedOpenWait{2000};

// Empty until the background builder (Database::start_fts_index_build) fills it, from the copy saved beside
// the database when that is current, else by a build; searches bring it up to date
// and answer through FTS5 while it is empty. A search that finds it unable to follow empties it and asks
// for another build.
struct FtsIndexCache {
  RwLocked<std::unique_ptr<FtsIndex>> slot;
  // The saved file, searched while the builder reads it into `slot`: set once it is found to be this
  // database's, dropped once the copy is ready. Guarded by build_mutex.
  std::shared_ptr<const SavedFtsIndex> saved;
  // Log position of the copy saved beside the database; -1 when none is current. Guarded by build_mutex.
  std::int64_t saved_seq = -1;

  // Waits, up to `bound`, while the builder opens the saved file (a few tens of milliseconds at a hundred
  // thousand rows): a search that waits for that is answered by the file, not by FTS5, which takes longer
  // than the wait for a common word.
  void wait_while_opening(std::chrono::milliseconds bound);
  bool opening = false;  // guarded by build_mutex

  // Asks the builder, if one runs, to build the copy again, unless a build is under way (its copy is
  // followed through the log once installed). Never call it while holding `slot`: waiting for
  // the copy takes `build_mutex` before `slot`.
  void request_build();

  // The builder's state, guarded by build_mutex; build_changed wakes the builder (a build is wanted) and
  // those waiting for a copy (one was installed). A stop of build_stop wakes the builder's wait itself.
  std::mutex build_mutex;
  std::condition_variable_any build_changed;
  bool build_wanted = true;
  bool building = false;  // a build from the table is under way
  std::stop_source build_stop;
  std::thread builder;
};

}  // namespace velkor::store
