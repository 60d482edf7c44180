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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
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
#include "store/guarded_mapping.hpp"
#include "store/text_ids.hpp"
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
  // The rows are read on the calling thread and cut into words by `workers` threads besides it,
  // `batch_rows` rows at a time, the batches folded in in table order; with none, each row goes into the
  // copy as it is read. The copy is the same, word ids and saved bytes alike, however many cut the rows and
  // however they are batched.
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
  // Reads what save() wrote, with the origin saved beside it and the file's checksum, after checking the
  // whole file. Fails on a missing or damaged file. The file is read, not mapped: what was checked cannot
  // change under the copy.
  struct Loaded {
    std::unique_ptr<FtsIndex> index;
    FtsLogOrigin origin;
    std::uint64_t checksum = 0;
  };
  [[nodiscard]] static Result<Loaded> load(const std::filesystem::path& file);
  // The same copy made from a saved file already mapped and checked (SavedFtsIndex::check), so the file is
  // read once. Fails when it was not checked, or lost a page while copied.
  [[nodiscard]] static Result<std::unique_ptr<FtsIndex>> copy_of(const SavedFtsIndex& saved);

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
  // The best `n` of the same matches, best first (lower score, then lower rowid): the first `n` of match()
  // in that order, without a list of every match; each with the `id` of its row, so its entry is found
  // without a read of the full-text table.
  struct Ranked {
    std::int64_t rowid;
    double score;
    std::string id;
  };
  // How the ranking went: the blocks of 64 rows holding a match, and how many of them it scored (the others
  // could not hold one of the best `n`).
  struct RankingStats {
    std::size_t blocks = 0;
    std::size_t scored = 0;
  };
  std::vector<Ranked> top(std::span<const std::string> prefixes, std::size_t n, RankingStats* stats = nullptr) const;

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
    // The matching rows, ascending, and their scores: a copy of a million rows would otherwise fill a list
    // of a million scores on every search for a few thousand matches.
    std::vector<std::uint32_t> docs_;
    std::vector<double> by_match_;
    std::size_t count_ = 0;
  };
  // Valid only while the index is held and unchanged.
  Scores scores(std::span<const std::string> prefixes) const;

  // What the filtered search asks of each row's entry besides its words: its kind, its time and its tags,
  // lower-cased as the tag index keeps them (db.cpp). read_facets() reads them from the entries table for
  // every row of the copy; catch_up re-reads those of each row it adds. A copy that never read them
  // (has_facets() false) leaves the filters to SQLite.
  [[nodiscard]] Status read_facets(Connection& conn);
  // Whether read_facets() finds the store's indexes of the facets, a small part of the file spread all over
  // it, which it then reads a page at a time; otherwise it reads the whole entries table.
  [[nodiscard]] static bool facets_indexed(Connection& conn);
  bool has_facets() const { return facets_ && !kinds_full_; }
  struct FacetMatch {
    std::string_view id;
    std::string_view kind;
    std::int64_t time;
    double score;  // as match()'s
  };
  // The matches of `prefixes`, with the scores match() gives them, among the rows whose entry is of `kind`
  // and carries a tag beginning with `tag` (either filter left out when not given; `tag` lower-cased), in
  // row order. Only those rows are scored. Empty without facets.
  std::vector<FacetMatch> match_facets(std::span<const std::string> prefixes, std::optional<std::string_view> kind,
                                       std::optional<std::string_view> tag) const;
  // The same, when the caller orders them by rank(kind) ascending, then newest first, score and id, and
  // wants the first `first`: only the matches that can be among them by rank and time alone (the first
  // `first` so ordered and every one tied with the last of those) are scored and given; `complete` tells
  // whether that was every match.
  std::vector<FacetMatch> match_facets(std::span<const std::string> prefixes, std::optional<std::string_view> kind,
                                       std::optional<std::string_view> tag,
                                       const std::function<int(std::string_view)>& rank, std::size_t first,
                                       bool* complete) const;

  struct Posting {
    std::uint32_t doc;
    std::uint32_t count;
  };

 private:
  friend class SavedFtsIndex;
  friend struct FtsMatching;
  friend struct FtsCopy;
  struct Term {
    std::string text;
    std::vector<Posting> postings;  // ascending doc
    // For a word held by many rows, a bit per row that holds it (see refresh_bits): the rows of a common
    // word are then gathered a word of bits at a time instead of a posting at a time.
    std::vector<std::uint64_t> dense;
    // With `dense`: for each block of 64 rows, the most a row of it scores for the word alone before its
    // weight (bm25's share of the count and the row's size, at bounds_avgdl_, rounded up), so the ranking
    // can pass over blocks that cannot reach the best it has.
    std::vector<float> block_max;
  };
  // bm25's share of `count` in a row of `tokens` when rows average `avgdl` tokens, rounded up to a float.
  static float share_bound(std::uint32_t count, std::uint32_t tokens, double avgdl);
  // One query word's rows as the ranking reads them (fts_index.cpp), kept for a word whose rows take long
  // to gather (see FtsMatching::view_of).
  struct PhraseView;
  // Brings the kept views up to a row just added with these words and counts.
  void follow_views(std::uint32_t doc, std::span<const std::pair<std::uint32_t, std::uint32_t>> counts);
  void drop_views();

  FtsIndex() = default;
  static constexpr bool kTrusted = true;
  struct Batch;
  static void cut_batch(const TextTokenizer& tokenizer, Batch& batch);
  void add_batches(std::deque<Batch>& batches, std::size_t workers);
  static std::string rows_sql();
  static std::string content_rows_sql();
  static std::string facets_sql();  // the entries' id and facets
  // Postings a build has found, in the order found, and how many each word has among them.
  struct PendingPostings {
    struct Entry {
      std::uint32_t term;
      Posting posting;
    };
    std::vector<Entry> postings;
    std::vector<std::uint32_t> per_term;
  };
  // Adds a row; its postings go to `pending`, when given, for add_pending, else to the words' lists.
  [[nodiscard]] Status add_row(const TextTokenizer& tokenizer, std::int64_t rowid, std::string_view id,
                 std::span<const std::string_view> columns, PendingPostings* pending = nullptr);
  [[nodiscard]] Status add_current_row(const TextTokenizer& tokenizer, Statement& row,
                                       PendingPostings* pending = nullptr);
  void add_pending(PendingPostings& pending);
  void remove_row(std::int64_t rowid);
  // Makes the rows' bits and the common words' bits anew from the rows and postings.
  void refresh_bits();
  void file_doc_by_id(std::uint32_t doc);  // as the newest row of its id
  // Every word's id in word order: sorted_ with unsorted_ merged in.
  std::vector<std::uint32_t> words_in_order() const;
  std::uint32_t term_id(std::string_view token);
  void sort_new_terms();

  // What the matching (match_docs in fts_index.cpp) reads, as SavedFtsIndex gives it too.
  std::string_view term_text(std::uint32_t term) const { return terms_[term].text; }
  std::span<const Posting> postings(std::uint32_t term) const { return terms_[term].postings; }
  std::span<const std::uint32_t> sorted_terms() const { return sorted_; }
  std::span<const std::uint32_t> unsorted_terms() const { return unsorted_; }
  std::size_t docs() const { return doc_rowid_.size(); }
  std::int64_t doc_rowid(std::uint32_t doc) const { return doc_rowid_[doc]; }
  bool doc_live(std::uint32_t doc) const { return doc_live_[doc] != 0; }
  std::uint32_t doc_tokens(std::uint32_t doc) const { return doc_tokens_[doc]; }
  std::int64_t live_tokens() const { return live_tokens_; }
  std::string_view doc_id(std::uint32_t doc) const { return doc_id_[doc]; }
  std::span<const std::uint64_t> dense_docs(std::uint32_t term) const { return terms_[term].dense; }
  std::span<const float> block_maxima(std::uint32_t term) const { return terms_[term].block_max; }
  double bounds_avgdl() const { return bounds_avgdl_; }
  std::span<const std::uint32_t> doc_token_table() const { return doc_tokens_; }
  std::span<const std::uint64_t> live_bits() const { return live_bits_; }
  // In memory: nothing to ask of the disk ahead.
  void prefetch_texts(std::span<const std::uint32_t>) const {}
  void prefetch_postings(std::span<const std::uint32_t>) const {}
  void prefetch_docs(std::span<const std::uint32_t>) const {}
  void prefetch_ids(std::span<const std::uint32_t>) const {}
  void prefetch_rowids(std::span<const std::uint32_t>) const {}

  std::deque<Term> terms_;                                   // by id; a deque keeps each text in place
  TextIds ids_;                                              // of terms_, by their text
  std::vector<std::uint32_t> sorted_;                        // ids in text order
  std::vector<std::uint32_t> unsorted_;                      // ids added since sorted_ was made

  std::vector<std::int64_t> doc_rowid_;
  std::vector<std::uint32_t> doc_tokens_;
  std::deque<std::string> doc_id_;
  TextIds doc_of_id_;                                        // the newest row of each id of doc_id_
  std::vector<std::uint8_t> doc_live_;
  std::vector<std::uint64_t> live_bits_;                     // doc_live_, a bit per row
  // For each block of 64 rows, the fewest tokens a row of it has (removed rows included: a bound).
  std::vector<std::uint32_t> block_min_tokens_;
  double bounds_avgdl_ = 1.0;  // the average row size the words' block maxima were made at
  // Views of the words whose rows take longest to gather, by the query word; shared by searches under
  // the slot's read lock, changed only under its write lock (add_row) or under views_mutex_.
  mutable std::mutex views_mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<PhraseView>> views_;
  mutable std::size_t views_bytes_ = 0;
  mutable std::uint64_t views_clock_ = 0;
  std::unordered_map<std::int64_t, std::uint32_t> doc_of_rowid_;
  std::int64_t live_rows_ = 0;
  std::int64_t live_tokens_ = 0;
  std::int64_t log_seq_ = 0;
  std::vector<std::uint32_t> scratch_ids_;
  std::string scratch_token_;

  // The facets (read_facets): a kind for each row (an index into kinds_, kNoFacets for a row whose entry
  // was not found or does not map), its entry's time, and for each tag the rows carrying it, ascending
  // (rows removed since stay until the copy is built again: the matching leaves them out).
  static constexpr std::uint8_t kNoFacets = 0xff;
  void set_facets(std::uint32_t doc, std::string_view kind, std::optional<std::int64_t> time, std::string_view tags);
  // The kind and time alone; false when the row is left without facets.
  bool set_kind_and_time(std::uint32_t doc, std::string_view kind, std::optional<std::int64_t> time);
  // Every entry's facets from the store's indexes of them (the entries' ids, kinds and times, and the tag
  // index), a small part of the entries' table; false (nothing read) when one of them is missing.
  [[nodiscard]] Result<bool> read_facets_from_indexes(Connection& conn);
  [[nodiscard]] Status read_facets_of(Statement& by_id, std::uint32_t doc);
  void set_current_facets(const Statement& row, std::uint32_t doc);  // facets_sql()'s columns
  bool facets_ = false;
  bool kinds_full_ = false;  // a row of a kind past the 255 kept has none
  std::vector<std::uint8_t> doc_kind_;
  std::vector<std::int64_t> doc_time_;
  std::vector<std::string> kinds_;
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> tag_docs_;
};

// A saved copy (FtsIndex::save) as its file holds it, mapped and searched in place. The tables behind its
// header are fixed-width arrays at places the header's counts fix, so nothing is made per word or row.
// Opening it runs FtsIndex::load's checks of the whole file in place (a checksum of its bytes, every posting
// against the rows, the word order): one pass over the mapping, so a file that does not hold together is
// refused (and built again) rather than searched. map() and check() split that pass. save() also writes,
// beside the file, the checksum of each slice of it (block_sums_file); when that agrees with the file, a
// mapped file is searched before check() ran, each slice checked the first time a search reads it, so a
// search on a cold disk reads what it needs and not the whole file. A slice that fails stops the file's
// answers (damaged()). Without a current slice file, the file matches nothing until check() passed. Every read of it is bounded by the header's counts, so
// one cut short or changed by another process while mapped (see GuardedMapping) gives wrong answers at
// worst, never a read outside it, and damaged() tells so once the mapping lost a page.
class SavedFtsIndex {
 public:
  // Fails on a missing file, or one that FtsIndex::load would refuse.
  [[nodiscard]] static Result<std::unique_ptr<SavedFtsIndex>> open(const std::filesystem::path& file);
  // Maps the file and reads its header and table places only: fails on a missing file or one whose header
  // does not describe it.
  [[nodiscard]] static Result<std::unique_ptr<SavedFtsIndex>> map(const std::filesystem::path& file);
  // The checks open() makes of the whole file; true when it holds together. Call it before the file is
  // shared with other threads.
  [[nodiscard]] bool check();
  bool checked() const { return checked_.load(std::memory_order_acquire); }
  // Whether searches may read the file before check(): a current slice file was found beside it.
  bool checked_by_slice() const { return !block_sums_.empty(); }
  // Whether the file's words were saved in word order (FtsIndex::save does; older saves kept the order in
  // which the copy first met them, which reads the same but asks a cold disk for more).
  bool words_in_word_order() const { return words_in_word_order_; }
  // Asks the disk, all at once, for what the first searches read of the file whatever their words: the
  // rows' sizes, which every ranking reads whole. In a file whose words are not in word order also what the
  // look-up of any query word reads, the word order, where each word's text lies and the texts, a tenth of
  // the file (there a look-up read alone walks a binary search of a page fault a step through the word
  // order, and on to texts all over the file), and the ends of the words' postings, spread as the words are.
  // In word order a look-up reads a slice of the words' ends and one of their texts a step, and a prefix's
  // words, their ends and postings lie together. Each search then reads the postings of its own words and
  // the rows they name. Only advice, for a file searched before check(); without a slice file it does nothing.
  void ask_for_words() const;
  // The slice file of a saved file.
  static std::filesystem::path block_sums_file(const std::filesystem::path& file);
  // Writes the slice file for `file` as it is now, naming the checksum its header gives (for tests and the
  // fuzz target, which search any bytes slice by slice). Fails on a file too short for a header.
  [[nodiscard]] static Status write_block_sums(const std::filesystem::path& file);
  SavedFtsIndex(const SavedFtsIndex&) = delete;
  SavedFtsIndex& operator=(const SavedFtsIndex&) = delete;
  ~SavedFtsIndex();

  const FtsLogOrigin& origin() const { return origin_; }
  std::int64_t log_seq() const { return log_seq_; }
  std::int64_t rows() const { return live_rows_; }
  // The file's checksum as its header gives it: the copy load() reads is of the same file when they agree.
  std::uint64_t checksum() const { return checksum_; }
  // Whether a page of the file went missing while mapped (the file was cut short), or a slice read failed
  // its checksum: answers given since may be wrong.
  bool damaged() const;

  // As FtsIndex's.
  std::vector<FtsIndex::Match> match(std::span<const std::string> prefixes) const;
  std::vector<FtsIndex::Ranked> top(std::span<const std::string> prefixes, std::size_t n,
                                    FtsIndex::RankingStats* stats = nullptr) const;
  FtsIndex::Scores scores(std::span<const std::string> prefixes) const;

  // The tables of a saved file where its bytes are (mapped, or read by load()); every look-up is checked
  // against the counts, so any bytes at all give some answer.
  struct Tables {
    std::size_t docs = 0, terms = 0, postings = 0, text_bytes = 0;
    std::size_t origin_bytes = 0;  // the origin's token, at the start of the texts
    const std::int64_t* doc_rowid = nullptr;
    const std::uint64_t* text_end = nullptr;  // docs' ids, then words' texts: where each ends in `text`
    const std::uint64_t* postings_end = nullptr;  // by word: where its postings end in `posting`
    const std::uint32_t* doc_tokens = nullptr;
    const std::uint32_t* sorted = nullptr;
    std::size_t n_sorted = 0;
    const std::uint32_t* unsorted = nullptr;
    std::size_t n_unsorted = 0;
    const FtsIndex::Posting* posting = nullptr;
    const std::uint8_t* doc_live = nullptr;
    const char* text = nullptr;

    std::string_view text_of(std::size_t i) const;  // i < docs + terms
    std::string_view term_text(std::uint32_t term) const { return term < terms ? text_of(docs + term) : std::string_view(); }
    std::span<const FtsIndex::Posting> term_postings(std::uint32_t term) const;
    std::string_view doc_id(std::uint32_t doc) const { return text_of(doc); }
  };

 private:
  friend class FtsIndex;
  friend struct FtsMatching;
  SavedFtsIndex() = default;
  [[nodiscard]] static Result<std::unique_ptr<SavedFtsIndex>> map_with(const std::filesystem::path& file,
                                                                       GuardedMapping::Reads reads);
  // Postings name rows the file may not hold: the matching checks each.
  static constexpr bool kTrusted = false;

  // What the matching reads, each slice checked first (see check_slices); a slice that fails reads as
  // nothing (and damaged() tells).
  std::string_view term_text(std::uint32_t term) const {
    return term < tables_.terms ? text_of(tables_.docs + term) : std::string_view();
  }
  std::span<const FtsIndex::Posting> postings(std::uint32_t term) const;
  std::span<const std::uint32_t> sorted_terms() const { return checked_span(tables_.sorted, tables_.n_sorted); }
  std::uint32_t terms() const { return static_cast<std::uint32_t>(tables_.terms); }
  std::span<const std::uint32_t> unsorted_terms() const { return checked_span(tables_.unsorted, tables_.n_unsorted); }
  std::size_t docs() const { return tables_.docs; }
  std::int64_t doc_rowid(std::uint32_t doc) const {
    return check_slices(tables_.doc_rowid + doc, sizeof(std::int64_t)) ? tables_.doc_rowid[doc] : 0;
  }
  bool doc_live(std::uint32_t doc) const { return check_slices(tables_.doc_live + doc, 1) && tables_.doc_live[doc] != 0; }
  std::uint32_t doc_tokens(std::uint32_t doc) const {
    return check_slices(tables_.doc_tokens + doc, sizeof(std::uint32_t)) ? tables_.doc_tokens[doc] : 0;
  }
  std::int64_t live_tokens() const { return live_tokens_; }
  // The file keeps no bits of words: every word's rows are read from its postings (and gathered in views,
  // as the copy's rare words are, for the ranking by blocks).
  std::span<const std::uint64_t> dense_docs(std::uint32_t) const { return {}; }
  std::span<const float> block_maxima(std::uint32_t) const { return {}; }
  double bounds_avgdl() const { return 1.0; }
  // Every row's size, once its slices are checked (empty when one failed): a search on a cold disk reads the
  // table at once, rather than a page fault at a time for rows all over it. Rowids are read a row at a time
  // (prefetch_rowids): a ranking offers the rows of a few blocks only.
  std::span<const std::uint32_t> doc_token_table() const { return checked_span(tables_.doc_tokens, tables_.docs); }
  // A bit per row in the table, made from the rows' flags the first time a search asks (none when their
  // slices failed).
  std::span<const std::uint64_t> live_bits() const;
  // Before a file checked slice by slice is read at the places a search is about to read, one after the
  // other (the texts of words, the postings of words, the sizes and rowids of rows): those of its slices
  // not read yet are asked of the disk at once, so a cold disk reads them side by side rather than one
  // page fault at a time.
  void prefetch_texts(std::span<const std::uint32_t> terms) const;
  void prefetch_postings(std::span<const std::uint32_t> terms) const;
  void prefetch_docs(std::span<const std::uint32_t> docs) const;
  // The rowids of the rows of `blocks` (of 64 rows each), about to be offered to a ranking.
  void prefetch_rowids(std::span<const std::uint32_t> blocks) const;
  // The ids of rows about to be given with a ranking (each where the texts' ends say): rows all over the
  // file, whose slices a cold disk would otherwise read one page fault after the other.
  void prefetch_ids(std::span<const std::uint32_t> docs) const;
  void will_need(std::vector<std::uint64_t>& slices) const;
  // For each of `items` (words or rows, each under `count`), the slices of its two ends in `ends` (at
  // first_end + item), then those of the bytes range(item) gives once the ends are read.
  template <typename Range>
  void prefetch_through(std::span<const std::uint32_t> items, std::size_t count, std::size_t first_end,
                        const std::uint64_t* ends, Range&& range) const;
  template <typename T>
  void want_slices(std::vector<std::uint64_t>& slices, const T* p, std::size_t n) const;
  std::string_view doc_id(std::uint32_t doc) const { return text_of(doc); }
  std::string_view text_of(std::size_t i) const;
  template <typename T>
  std::span<const T> checked_span(const T* p, std::size_t n) const {
    return check_slices(p, n * sizeof(T)) ? std::span<const T>(p, n) : std::span<const T>();
  }
  // Whether the bytes [p, p + n) of the mapping are as saved: true at once after check(), else each slice
  // they touch is checked against the slice file the first time.
  bool check_slices(const void* p, std::size_t n) const;
  std::optional<std::uint32_t> doc_of_id(std::string_view id) const;

  std::unique_ptr<GuardedMapping> mapping_;
  Tables tables_;
  FtsLogOrigin origin_;
  std::uint64_t checksum_ = 0;
  bool words_in_word_order_ = false;
  std::int64_t log_seq_ = 0;
  std::int64_t live_rows_ = 0;
  std::int64_t live_tokens_ = 0;
  std::atomic<bool> checked_{false};
  // The slice file's checksums (empty without a current one), and for each slice whether it was checked
  // or failed, or else whether the disk was asked for it already.
  static constexpr std::uint8_t kSliceUnread = 0, kSliceChecked = 1, kSliceFailed = 2, kSliceAsked = 3;
  std::vector<std::uint64_t> block_sums_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> block_state_;
  mutable std::atomic<bool> block_failed_{false};
  // Made on the first filtered search that needs it.
  mutable std::once_flag doc_of_id_once_;
  mutable TextIds doc_of_id_;
  mutable std::once_flag live_bits_once_;
  mutable std::vector<std::uint64_t> live_bits_;
  // Views of the query words whose rows take longest to gather, as the copy keeps them (guarded by
  // views_mutex_).
  mutable std::mutex views_mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<FtsIndex::PhraseView>> views_;
  mutable std::size_t views_bytes_ = 0;
  mutable std::uint64_t views_clock_ = 0;
};

// How long a search waits for the builder to open the saved file.
inline constexpr std::chrono::milliseconds kSavedOpenWait{2000};

// Empty until the background builder (Database::start_fts_index_build) fills it, from the copy saved beside
// the database when that is current, else by a build; searches bring it up to date
// and answer through FTS5 while it is empty. A search that finds it unable to follow empties it and asks
// for another build.
struct FtsIndexCache {
  RwLocked<std::unique_ptr<FtsIndex>> slot;
  std::atomic<bool> slot_last_found{false};  // what the last look at `slot` that did not wait found
  // The saved file, searched while the builder reads it into `slot`: set once it is found to be this
  // database's, dropped once the copy is ready. Guarded by build_mutex.
  std::shared_ptr<const SavedFtsIndex> saved;
  // Log position of the copy saved beside the database; -1 when none is current. Guarded by build_mutex.
  std::int64_t saved_seq = -1;

  // Waits, up to `bound`, while the builder opens the saved file (its header and the log position it names,
  // well under a millisecond): a search that waits for that is answered by the file, not by FTS5, which
  // takes far longer for a common word.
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
