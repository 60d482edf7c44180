#include "store/fts_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <ranges>
#include <system_error>
#include <thread>
#include <utility>
#include <unordered_set>

#include <cstring>
#include <type_traits>

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xxhash.h>

#include <fmt/format.h>

#include "store/fts_plain_cut.hpp"
#include "store/guarded_mapping.hpp"
#include "store/sqlite.hpp"
#include "utils/fs.hpp"

namespace velkor::store {
namespace {

// FTS5 keeps at most this many bytes of a token, in the text it stores and in the queries it reads alike.
constexpr std::size_t kMaxTokenBytes = 32768;

// FTS5's bm25 constants.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// New words are kept apart, in insertion order, until there are this many, then sorted in.
constexpr std::size_t kUnsortedTerms = 2048;

// Removed rows stay in the word lists until the copy is built again: when they are this many and outnumber
// the rows in the table, following the log gives way to a rebuild.
constexpr std::int64_t kRebuildAfterRemoved = 4096;

// The row's rowid, its indexed columns, then its id.
constexpr std::string_view kRowColumns = "rowid, kind, intent, summary, tags, pattern, output, id";
// The same from the content table FTS5 keeps them in: c0 is `id`, c1..c6 the indexed columns.
constexpr std::string_view kContentRowColumns = "rowid, c1, c2, c3, c4, c5, c6, c0";
constexpr std::size_t kIndexedColumns = 6;
constexpr int kIdColumn = 7;

// A word's postings are walked for the candidates' counts when they are at most this many times the
// candidates; past that each candidate is sought in them.
constexpr std::size_t kSeekAfterPostings = 8;

// A word held by at least one row in this many, and by this many rows at least, keeps a bit per row.
constexpr std::size_t kDenseRowsPerPosting = 32;
constexpr std::size_t kMinDensePostings = 64;

// Rows read between two looks at the stop while building.
constexpr std::size_t kRowsPerCancelCheck = 256;

std::string_view clip(std::string_view token) { return token.substr(0, kMaxTokenBytes); }

// The first of `postings` (ascending rows) at `doc` or past it, from `at` on: galloping, then a binary
// search in the last step.
std::size_t seek_posting(std::span<const FtsIndex::Posting> postings, std::size_t at, std::uint32_t doc) {
  std::size_t step = 1, hi = at;
  while (hi < postings.size() && postings[hi].doc < doc) {
    at = hi + 1;
    hi += step;
    step *= 2;
  }
  hi = std::min(hi, postings.size());
  return static_cast<std::size_t>(std::lower_bound(postings.begin() + static_cast<std::ptrdiff_t>(at),
                                                   postings.begin() + static_cast<std::ptrdiff_t>(hi), doc,
                                                   [](const FtsIndex::Posting& p, std::uint32_t d) { return p.doc < d; }) -
                                  postings.begin());
}

// One phrase's part of a row's score, as FTS5's bm25 sums it; every ranking path computes it here, so that
// their scores agree to the last bit.
inline double bm25_part(double idf, double f, double tokens, double avgdl) {
  return idf * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB + kB * tokens / avgdl)));
}

// A query word whose words hold more postings than this (and a row in kKeptViewRowsPerPosting at least),
// apart from those of common words, keeps its gathered rows between searches (FtsMatching::view_of), up to
// kKeptViewBytes for all of them.
constexpr std::size_t kKeptViewPostings = 64;
// A query word's other words holding a posting for at least one row in this many are summed by row rather
// than sorted (FtsMatching::view_of).
constexpr std::size_t kTalliedRowsPerPosting = 32;
constexpr std::size_t kKeptViewRowsPerPosting = 64;
constexpr std::size_t kKeptViewBytes = std::size_t{256} << 20;
constexpr std::size_t kKeptSavedViewBytes = std::size_t{128} << 20;
// The blocks of best bound the ranking scores first (one for every four rows asked, at least two), before
// it walks the rest in row order, passing over those that cannot reach the best it has: enough to fill its
// list with good rows at once.
constexpr std::size_t kSeedBlocks = 32;


}  // namespace

// A batch of rows as read from the table, its indexed columns one after another in `text`; once cut, its
// own word list, in the order the words first appear in it, and postings whose docs are the batch's rows.
struct FtsIndex::Batch {
  std::vector<std::int64_t> rowids;
  std::vector<std::string> ids;
  std::string text;                     // dropped once cut
  std::vector<std::size_t> column_end;  // kIndexedColumns per row: where each column ends in `text`

  std::deque<std::string> terms;
  std::vector<std::vector<Posting>> postings;  // by word of `terms`
  std::vector<std::uint32_t> tokens;           // by row
  std::vector<std::uint32_t> global;           // by word of `terms`: its id in the copy, once folded
  Status status;
  bool cut = false;
};

std::size_t FtsIndex::default_build_workers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const long cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : ::sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus <= 1) return 0;
  return std::min<std::size_t>(static_cast<std::size_t>(cpus), kMaxFtsBuildWorkers);
}

void FtsIndex::cut_batch(const TextTokenizer& tokenizer, Batch& batch) {
  TextIds local;  // of batch.terms
  std::vector<std::uint32_t> ids;
  std::string scratch;
  const auto text_of = [&](std::uint32_t id) -> std::string_view { return batch.terms[id]; };
  const auto local_id = [&](std::string_view token) {
    token = clip(token);
    const auto key = TextIds::key_of(token);
    if (auto id = local.find(key, token, text_of)) return *id;
    const auto id = static_cast<std::uint32_t>(batch.terms.size());
    batch.terms.emplace_back(token);
    batch.postings.emplace_back();
    local.add(key, id);
    return id;
  };
  auto on_token = [&](std::string_view token) { ids.push_back(local_id(token)); };
  batch.tokens.reserve(batch.rowids.size());
  std::size_t begin = 0;
  for (std::size_t row = 0; row < batch.rowids.size(); ++row) {
    ids.clear();
    for (std::size_t c = 0; c < kIndexedColumns; ++c) {
      const std::size_t end = batch.column_end[row * kIndexedColumns + c];
      const std::string_view text(batch.text.data() + begin, end - begin);
      begin = end;
      if (text.empty() || plain_cut(text, scratch, on_token)) continue;
      auto st = tokenizer.tokenize(text, false, on_token);
      if (!st) {
        batch.status = std::move(st);
        return;
      }
    }
    batch.tokens.push_back(static_cast<std::uint32_t>(ids.size()));
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < ids.size();) {
      std::size_t j = i;
      while (j < ids.size() && ids[j] == ids[i]) ++j;
      batch.postings[ids[i]].push_back(Posting{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(j - i)});
      i = j;
    }
  }
  batch.text = std::string();
  batch.column_end = {};
}

// As add_row for every row of the batches in turn: words new to the copy take their ids in the order they
// first appear, and each word's postings are in ascending doc order. The postings are copied on `workers`
// threads besides this one, each for its share of the words.
void FtsIndex::add_batches(std::deque<Batch>& batches, std::size_t workers) {
  std::vector<std::uint32_t> first_doc;
  first_doc.reserve(batches.size());
  std::size_t rows = 0, words = 0;
  for (const auto& batch : batches) {
    rows += batch.rowids.size();
    words = std::max(words, batch.terms.size());
  }
  doc_rowid_.reserve(doc_rowid_.size() + rows);
  doc_tokens_.reserve(doc_tokens_.size() + rows);
  doc_live_.reserve(doc_live_.size() + rows);
  doc_of_rowid_.reserve(doc_of_rowid_.size() + rows);
  doc_of_id_.reserve(doc_of_id_.size() + rows);
  ids_.reserve(ids_.size() + 2 * words);
  std::vector<std::size_t> added;  // postings each word gains
  for (auto& batch : batches) {
    first_doc.push_back(static_cast<std::uint32_t>(doc_rowid_.size()));
    for (std::size_t row = 0; row < batch.rowids.size(); ++row) {
      const auto doc = static_cast<std::uint32_t>(doc_rowid_.size());
      doc_rowid_.push_back(batch.rowids[row]);
      doc_tokens_.push_back(batch.tokens[row]);
      doc_live_.push_back(1);
      doc_of_rowid_[batch.rowids[row]] = doc;
      doc_id_.emplace_back(std::move(batch.ids[row]));
      file_doc_by_id(doc);
      ++live_rows_;
      live_tokens_ += batch.tokens[row];
    }
    batch.global.resize(batch.terms.size());
    for (std::size_t t = 0; t < batch.terms.size(); ++t) {
      batch.global[t] = term_id(batch.terms[t]);
      if (added.size() <= batch.global[t]) added.resize(batch.global[t] + 1, 0);
      added[batch.global[t]] += batch.postings[t].size();
    }
    batch.terms = {};
  }
  const std::size_t shares = workers + 1;
  const auto copy_share = [&](std::size_t share) {
    for (std::size_t g = share; g < added.size(); g += shares) {
      if (added[g] != 0) terms_[g].postings.reserve(terms_[g].postings.size() + added[g]);
    }
    for (std::size_t b = 0; b < batches.size(); ++b) {
      const Batch& batch = batches[b];
      for (std::size_t t = 0; t < batch.global.size(); ++t) {
        if (batch.global[t] % shares != share) continue;
        auto& postings = terms_[batch.global[t]].postings;
        for (const auto& p : batch.postings[t]) postings.push_back(Posting{first_doc[b] + p.doc, p.count});
      }
    }
  };
  // Each thread touches its own words' lists alone.
  std::vector<std::thread> threads;
  std::size_t share = 1;
  for (; share < shares; ++share) {
    try {
      threads.emplace_back(copy_share, share);
    } catch (const std::system_error&) {
      break;
    }
  }
  for (std::size_t rest = share; rest < shares; ++rest) copy_share(rest);
  copy_share(0);
  for (auto& t : threads) t.join();
}

Result<std::unique_ptr<FtsIndex>> FtsIndex::build(Connection& conn, const FtsLogSpan& log, std::stop_token stop,
                                                  std::size_t workers, std::size_t batch_rows) {
  batch_rows = std::max<std::size_t>(batch_rows, 1);
  // One tokenizer per thread that cuts: an instance serves one thread at a time.
  std::vector<TextTokenizer> tokenizers;
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
    auto tokenizer = TextTokenizer::open(conn, kMemoryFtsTokenizer);
    if (!tokenizer) return fail(tokenizer.error());
    tokenizers.push_back(std::move(*tokenizer));
  }
  // The rows straight from the table's own content table, which FTS5 reads them from itself: without the
  // virtual table between, each value is not copied once more. Through the table when that is not there.
  auto stmt = conn.prepare(content_rows_sql());
  if (!stmt) stmt = conn.prepare(rows_sql());
  if (!stmt) return fail(stmt.error());
  std::unique_ptr<FtsIndex> index(new FtsIndex());
  index->log_seq_ = log.newest;
  const auto cancelled = [] { return fail(sqlite_error("in-memory full-text index build cancelled")); };
  if (workers == 0) {
    // Each row straight into the copy as it is read: no batch to hand over, no words of a batch to fold.
    // The postings wait until every row is in, and then go to lists of the size they end up with: appended
    // one at a time, the lists of a hundred thousand words would grow, and be copied, all the while.
    std::size_t rows = 0;
    PendingPostings pending;
    auto read = for_each_row(*stmt, [&](Statement& row) -> Status {
      if (rows++ % kRowsPerCancelCheck == 0 && stop.stop_requested()) return cancelled();
      return index->add_current_row(tokenizers.front(), row, &pending);
    });
    if (!read) return fail(read.error());
    index->add_pending(pending);
    index->sort_new_terms();
    index->refresh_bits();
    return index;
  }

  // Every batch read, in table order; the workers cut them in that order. The text of the rows read ahead
  // of the workers is the table's text at most, a few bytes a word. Guarded by `mutex` until every worker
  // is joined.
  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<Batch> batches;
  std::size_t next_cut = 0;  // the batch the next free worker takes
  std::size_t cut = 0;       // batches cut
  bool finished = false;     // no batch comes any more: workers end
  std::vector<std::thread> threads;
  struct JoinWorkers {
    std::mutex& mutex;
    std::condition_variable_any& changed;
    bool& finished;
    std::vector<std::thread>& threads;
    void operator()() {
      {
        std::lock_guard lock(mutex);
        finished = true;
      }
      changed.notify_all();
      for (auto& t : threads) t.join();
      threads.clear();
    }
    ~JoinWorkers() { (*this)(); }
  } join_workers{mutex, changed, finished, threads};
  for (std::size_t w = 0; w < workers; ++w) {
    try {
      threads.emplace_back([&, tokenizer = &tokenizers[w]] {
        std::unique_lock lock(mutex);
        while (true) {
          changed.wait(lock, [&] { return finished || next_cut < batches.size(); });
          if (finished) return;
          Batch& batch = batches[next_cut++];
          lock.unlock();
          try {
            cut_batch(*tokenizer, batch);
          } catch (const std::exception& e) {
            batch.status = fail(sqlite_error(std::string("cutting rows into words failed: ") + e.what()));
          }
          lock.lock();
          batch.cut = true;
          ++cut;
          changed.notify_all();
        }
      });
    } catch (const std::system_error&) {
      break;  // fewer workers, or none: the reader cuts the batches itself
    }
  }

  const auto hand_over = [&](Batch batch) {
    if (threads.empty()) {
      cut_batch(tokenizers.front(), batch);
      batch.cut = true;
      batches.push_back(std::move(batch));
      ++cut;
      return;
    }
    {
      std::lock_guard lock(mutex);
      batches.push_back(std::move(batch));
    }
    changed.notify_all();
  };

  Batch batch;
  std::size_t rows = 0;
  auto read = for_each_row(*stmt, [&](Statement& row) -> Status {
    if (rows++ % kRowsPerCancelCheck == 0 && stop.stop_requested()) return cancelled();
    auto rowid = row.integer(0);
    if (!rowid) return fail(rowid.error());
    batch.rowids.push_back(*rowid);
    for (std::size_t c = 0; c < kIndexedColumns; ++c) {
      batch.text.append(row.as_text(static_cast<int>(c + 1)));
      batch.column_end.push_back(batch.text.size());
    }
    batch.ids.emplace_back(row.as_text(kIdColumn));
    if (batch.rowids.size() == batch_rows) hand_over(std::exchange(batch, Batch{}));
    return {};
  });
  if (!read) return fail(read.error());
  if (!batch.rowids.empty()) hand_over(std::move(batch));
  {
    std::unique_lock lock(mutex);
    if (!changed.wait(lock, stop, [&] { return cut == batches.size(); })) return cancelled();
  }
  const std::size_t started = threads.size();
  join_workers();
  for (const auto& b : batches) {
    if (!b.status) return fail(b.status.error());
  }
  index->add_batches(batches, started);
  if (stop.stop_requested()) return cancelled();
  index->sort_new_terms();
  index->refresh_bits();
  return index;
}

Result<bool> FtsIndex::catch_up(Connection& conn, const FtsLogSpan& log) {
  if (log.newest == log_seq_) return true;
  // A log behind the copy belongs to another file (restored from a backup, say); one that starts after the
  // copy's position has lost changes the copy never saw.
  if (log.newest < log_seq_ || log.oldest > log_seq_ + 1) return false;
  if (doc_rowid_.size() - static_cast<std::size_t>(live_rows_) > static_cast<std::size_t>(kRebuildAfterRemoved) &&
      static_cast<std::int64_t>(doc_rowid_.size()) > 2 * live_rows_) {
    return false;
  }

  std::vector<std::int64_t> changed;
  {
    auto stmt = conn.prepare("SELECT fts_rowid FROM memory_fts_log WHERE seq > ?1 AND seq <= ?2 ORDER BY seq");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, log_seq_); !b) return fail(b.error());
    if (auto b = stmt->bind(2, log.newest); !b) return fail(b.error());
    std::unordered_set<std::int64_t> seen;
    bool every_row = false;  // a change of any row
    auto read = for_each_row(*stmt, [&](Statement& row) -> Status {
      if (row.column_type(0) == ColumnType::Null) {
        every_row = true;
        return {};
      }
      auto rowid = row.integer(0);
      if (!rowid) return fail(rowid.error());
      if (seen.insert(*rowid).second) changed.push_back(*rowid);
      return {};
    });
    if (!read) return fail(read.error());
    if (every_row) return false;
  }

  auto tokenizer = TextTokenizer::open(conn, kMemoryFtsTokenizer);
  if (!tokenizer) return fail(tokenizer.error());
  auto stmt = conn.prepare(rows_sql() + " WHERE rowid = ?1");
  if (!stmt) return fail(stmt.error());
  std::optional<Statement> facets_by_id;
  if (facets_) {
    auto prepared = conn.prepare(facets_sql() + " WHERE id = ?1");
    if (!prepared) return fail(prepared.error());
    facets_by_id.emplace(std::move(*prepared));
  }
  for (auto rowid : changed) {
    remove_row(rowid);
    stmt->reset();
    if (auto b = stmt->bind(1, rowid); !b) return fail(b.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) continue;  // removed
    // An older row of the same id (a file from before rows were kept one per entry) gives up its facets:
    // the filters answer for the newest row of an id alone, as the scores' look-up by id does.
    const auto older = doc_of_id_.find(TextIds::key_of(stmt->as_text(kIdColumn)), stmt->as_text(kIdColumn),
                                       [this](std::uint32_t d) -> std::string_view { return doc_id_[d]; });
    if (auto st = add_current_row(*tokenizer, *stmt); !st) return fail(st.error());
    if (facets_by_id) {
      const auto doc = static_cast<std::uint32_t>(doc_rowid_.size() - 1);
      if (older && *older < doc_kind_.size()) doc_kind_[*older] = kNoFacets;
      if (auto st = read_facets_of(*facets_by_id, doc); !st) return fail(st.error());
    }
  }
  if (unsorted_.size() > kUnsortedTerms) sort_new_terms();
  log_seq_ = log.newest;
  return true;
}

// ---- saved form ----
//
// In this machine's byte order: a header (SavedHeader) with the log position and origin, the row and token
// totals and the count of each table, then the tables, each at an offset the counts fix (SavedLayout), each
// aligned for its values: the rows' rowids, where each text ends (the rows' ids, then the words' texts),
// where each word's postings end, the rows' token counts, the word order (sorted ids, then unsorted ones),
// the postings, whether each row is in the table, and the texts (the origin's token first). Words are
// saved in word order, their ids ascending with their texts: the words a prefix begins, and so their ends,
// texts and postings, lie side by side in each table, which a search on a cold disk reads as one stretch
// each rather than a slice per word. Files saved before that kept the ids the copy gave its words in the
// order first met; they read the same, their header says so (SavedHeader::layout), and the first save
// after they were read writes them in word order.

namespace {

constexpr char kSavedMagic[] = "velkor-word-index 3\n";

// The slice file: this header, then one XXH3 per slice of the saved file (the header included), in order.
// It names the saved file's own checksum and size, so a slice file left from another save is not taken.
constexpr char kSlicesMagic[] = "velkor-word-slices 1\n";
constexpr std::uint64_t kSliceBytes = 16 * 1024;  // what a search on a cold disk reads at least per slice

struct SlicesHeader {
  char magic[24];
  std::uint64_t file_checksum;
  std::uint64_t file_size;
  std::uint64_t slice_bytes;
  std::uint64_t slices;
};
static_assert(std::is_trivially_copyable_v<SlicesHeader> && sizeof(SlicesHeader) % 8 == 0);

std::uint64_t slices_of(std::uint64_t size) { return (size + kSliceBytes - 1) / kSliceBytes; }

std::string slices_file_bytes(std::string_view file, std::uint64_t checksum) {
  SlicesHeader h{};
  std::memcpy(h.magic, kSlicesMagic, sizeof kSlicesMagic);
  h.file_checksum = checksum;
  h.file_size = file.size();
  h.slice_bytes = kSliceBytes;
  h.slices = slices_of(file.size());
  std::string out(sizeof h + h.slices * sizeof(std::uint64_t), '\0');
  std::memcpy(out.data(), &h, sizeof h);
  for (std::uint64_t i = 0; i < h.slices; ++i) {
    const std::uint64_t sum = XXH3_64bits(file.data() + i * kSliceBytes,
                                          std::min<std::uint64_t>(kSliceBytes, file.size() - i * kSliceBytes));
    std::memcpy(out.data() + sizeof h + i * sizeof sum, &sum, sizeof sum);
  }
  return out;
}

// The header's `layout`: zero for words whose ids follow the order the copy first met them (files saved
// before the byte was set left it so), kWordsInWordOrder for ids ascending with their texts. Readers that
// came before it never looked at it.
constexpr std::uint8_t kWordsInWordOrder = 1;

struct SavedHeader {
  char magic[23];
  std::uint8_t layout;
  std::uint64_t file_size;
  std::uint64_t checksum;  // of every byte after the header
  std::int64_t log_seq;
  std::int64_t origin_rowid;
  std::uint64_t origin_kind;
  std::int64_t live_rows;
  std::int64_t live_tokens;
  std::uint64_t docs, terms, sorted, unsorted, postings, text_bytes, origin_bytes;
};
static_assert(std::is_trivially_copyable_v<SavedHeader> && sizeof(SavedHeader) % 8 == 0);

struct SavedLayout {
  std::uint64_t doc_rowid, text_end, postings_end, doc_tokens, sorted, unsorted, posting, doc_live, text, end;
};

// Where each table lies, or nothing when the counts overflow.
std::optional<SavedLayout> layout_of(const SavedHeader& h) {
  std::uint64_t at = sizeof(SavedHeader);
  bool ok = true;
  const auto table = [&](std::uint64_t n, std::uint64_t size) {
    std::uint64_t bytes = 0;
    at = (at + 7) & ~std::uint64_t{7};
    const std::uint64_t begin = at;
    ok = ok && !__builtin_mul_overflow(n, size, &bytes) && !__builtin_add_overflow(at, bytes, &at) &&
         at < (std::uint64_t{1} << 62);
    return begin;
  };
  std::uint64_t texts = 0;
  ok = !__builtin_add_overflow(h.docs, h.terms, &texts);
  SavedLayout l{};
  l.doc_rowid = table(h.docs, sizeof(std::int64_t));
  l.text_end = table(texts, sizeof(std::uint64_t));
  l.postings_end = table(h.terms, sizeof(std::uint64_t));
  l.doc_tokens = table(h.docs, sizeof(std::uint32_t));
  l.sorted = table(h.sorted, sizeof(std::uint32_t));
  l.unsorted = table(h.unsorted, sizeof(std::uint32_t));
  l.posting = table(h.postings, sizeof(FtsIndex::Posting));
  l.doc_live = table(h.docs, 1);
  l.text = table(h.text_bytes, 1);
  l.end = at;
  if (!ok) return std::nullopt;
  return l;
}

template <typename T>
const T* table_at(const char* base, std::uint64_t offset) {
  return reinterpret_cast<const T*>(base + offset);
}

// The tables of a file of `size` bytes at `base` (aligned for 8-byte values), when its header describes it.
std::optional<SavedFtsIndex::Tables> tables_of(const SavedHeader& h, const char* base, std::size_t size) {
  if (std::memcmp(h.magic, kSavedMagic, sizeof kSavedMagic) != 0 || h.file_size != size ||
      h.docs > std::numeric_limits<std::uint32_t>::max() || h.terms > std::numeric_limits<std::uint32_t>::max() ||
      h.origin_kind > static_cast<std::uint64_t>(FtsLogOrigin::Kind::Row) || h.origin_bytes > h.text_bytes) {
    return std::nullopt;
  }
  const auto l = layout_of(h);
  if (!l || l->end != size) return std::nullopt;
  SavedFtsIndex::Tables t;
  t.docs = h.docs;
  t.terms = h.terms;
  t.postings = h.postings;
  t.text_bytes = h.text_bytes;
  t.origin_bytes = h.origin_bytes;
  t.doc_rowid = table_at<std::int64_t>(base, l->doc_rowid);
  t.text_end = table_at<std::uint64_t>(base, l->text_end);
  t.postings_end = table_at<std::uint64_t>(base, l->postings_end);
  t.doc_tokens = table_at<std::uint32_t>(base, l->doc_tokens);
  t.sorted = table_at<std::uint32_t>(base, l->sorted);
  t.n_sorted = h.sorted;
  t.unsorted = table_at<std::uint32_t>(base, l->unsorted);
  t.n_unsorted = h.unsorted;
  t.posting = table_at<FtsIndex::Posting>(base, l->posting);
  t.doc_live = table_at<std::uint8_t>(base, l->doc_live);
  t.text = base + l->text;
  return t;
}

// XXH3: the file is read whole in the background, and a change anywhere shows.
std::uint64_t checksum_of(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

template <typename T>
void put_table(std::string& out, std::uint64_t offset, const T* values, std::size_t n) {
  if (n > 0) std::memcpy(out.data() + offset, values, n * sizeof(T));
}

// Whether the tables hold a copy save() could have written: every text and posting list where the counts
// say, each posting on a row, each row's tokens its postings' counts, the totals the header's, each row of
// the table once, and every word once in the word order, the sorted ones in order.
bool well_formed(const SavedFtsIndex::Tables& t, const SavedHeader& h) {
  const std::size_t texts = t.docs + t.terms;
  std::uint64_t last = t.origin_bytes;
  for (std::size_t i = 0; i < texts; ++i) {
    if (t.text_end[i] < last) return false;
    last = t.text_end[i];
  }
  if (last != t.text_bytes) return false;
  last = 0;
  for (std::size_t w = 0; w < t.terms; ++w) {
    if (t.postings_end[w] < last) return false;
    last = t.postings_end[w];
  }
  if (last != t.postings) return false;

  std::int64_t live = 0, tokens = 0;
  bool ascending = true;  // the rows in the table by rowid, as a build writes them
  std::int64_t last_rowid = std::numeric_limits<std::int64_t>::min();
  for (std::size_t doc = 0; doc < t.docs; ++doc) {
    if (t.doc_live[doc] > 1) return false;
    if (t.doc_live[doc]) {
      ++live;
      tokens += t.doc_tokens[doc];
      ascending = ascending && t.doc_rowid[doc] > last_rowid;
      last_rowid = t.doc_rowid[doc];
    }
  }
  if (live != h.live_rows || tokens != h.live_tokens) return false;
  if (!ascending) {
    std::vector<std::int64_t> rowids;
    rowids.reserve(static_cast<std::size_t>(live));
    for (std::size_t doc = 0; doc < t.docs; ++doc) {
      if (t.doc_live[doc]) rowids.push_back(t.doc_rowid[doc]);
    }
    std::sort(rowids.begin(), rowids.end());
    if (std::adjacent_find(rowids.begin(), rowids.end()) != rowids.end()) return false;
  }

  std::vector<std::uint64_t> counted(t.docs, 0);
  for (std::uint32_t w = 0; w < t.terms; ++w) {
    std::int64_t previous = -1;
    for (const auto p : t.term_postings(w)) {
      if (p.doc >= t.docs || p.count == 0 || static_cast<std::int64_t>(p.doc) <= previous) return false;
      previous = p.doc;
      counted[p.doc] += p.count;
    }
  }
  for (std::size_t doc = 0; doc < t.docs; ++doc) {
    if (counted[doc] != t.doc_tokens[doc]) return false;
  }

  if (t.n_sorted + t.n_unsorted != t.terms) return false;
  // A file that says its words are in word order is searched by their ids alone.
  if (h.layout == kWordsInWordOrder) {
    if (t.n_unsorted != 0) return false;
    for (std::size_t i = 0; i < t.n_sorted; ++i) {
      if (t.sorted[i] != i) return false;
    }
  }
  std::vector<std::uint8_t> listed(t.terms, 0);
  for (const auto& [list, n] : {std::pair{t.sorted, t.n_sorted}, std::pair{t.unsorted, t.n_unsorted}}) {
    for (std::size_t i = 0; i < n; ++i) {
      if (list[i] >= t.terms || listed[list[i]]++) return false;
    }
  }
  for (std::size_t i = 1; i < t.n_sorted; ++i) {
    if (!(t.term_text(t.sorted[i - 1]) < t.term_text(t.sorted[i]))) return false;
  }
  std::vector<std::string_view> unsorted;
  unsorted.reserve(t.n_unsorted);
  for (std::size_t i = 0; i < t.n_unsorted; ++i) unsorted.push_back(t.term_text(t.unsorted[i]));
  std::sort(unsorted.begin(), unsorted.end());
  if (std::adjacent_find(unsorted.begin(), unsorted.end()) != unsorted.end()) return false;
  const std::span<const std::uint32_t> sorted(t.sorted, t.n_sorted);
  const auto by_text = [&](std::uint32_t id, std::string_view text) { return t.term_text(id) < text; };
  for (auto text : unsorted) {
    auto at = std::lower_bound(sorted.begin(), sorted.end(), text, by_text);
    if (at != sorted.end() && t.term_text(*at) == text) return false;
  }
  return true;
}

}  // namespace

std::string_view SavedFtsIndex::Tables::text_of(std::size_t i) const {
  const std::uint64_t begin = i == 0 ? origin_bytes : text_end[i - 1];
  const std::uint64_t end = text_end[i];
  if (begin > end || end > text_bytes) return {};
  return {text + begin, static_cast<std::size_t>(end - begin)};
}

std::span<const FtsIndex::Posting> SavedFtsIndex::Tables::term_postings(std::uint32_t term) const {
  if (term >= terms) return {};
  const std::uint64_t begin = term == 0 ? 0 : postings_end[term - 1];
  const std::uint64_t end = postings_end[term];
  if (begin > end || end > postings) return {};
  return {posting + begin, static_cast<std::size_t>(end - begin)};
}

std::vector<std::uint32_t> FtsIndex::words_in_order() const {
  std::vector<std::uint32_t> late = unsorted_;
  const auto by_text = [this](std::uint32_t a, std::uint32_t b) { return terms_[a].text < terms_[b].text; };
  std::sort(late.begin(), late.end(), by_text);
  std::vector<std::uint32_t> out;
  out.reserve(sorted_.size() + late.size());
  std::merge(sorted_.begin(), sorted_.end(), late.begin(), late.end(), std::back_inserter(out), by_text);
  return out;
}

Status FtsIndex::save(const std::filesystem::path& file, const FtsLogOrigin& origin) const {
  SavedHeader h{};
  std::memcpy(h.magic, kSavedMagic, sizeof kSavedMagic);
  h.layout = kWordsInWordOrder;
  h.log_seq = log_seq_;
  h.origin_rowid = origin.rowid;
  h.origin_kind = static_cast<std::uint64_t>(origin.kind);
  h.live_rows = live_rows_;
  h.live_tokens = live_tokens_;
  h.docs = doc_rowid_.size();
  h.terms = terms_.size();
  // The words in word order: the file's word ids are their places in it, so its word order is 0, 1, 2 ...
  std::vector<std::uint32_t> in_order = words_in_order();
  std::vector<std::uint32_t> word_order(in_order.size());
  std::iota(word_order.begin(), word_order.end(), std::uint32_t{0});
  h.sorted = word_order.size();
  h.unsorted = 0;
  h.origin_bytes = origin.token.size();
  std::vector<std::uint64_t> text_end;
  text_end.reserve(doc_id_.size() + terms_.size());
  std::uint64_t text_bytes = h.origin_bytes;
  for (const auto& id : doc_id_) text_end.push_back(text_bytes += id.size());
  for (const auto w : in_order) text_end.push_back(text_bytes += terms_[w].text.size());
  h.text_bytes = text_bytes;
  std::vector<std::uint64_t> postings_end;
  postings_end.reserve(terms_.size());
  for (const auto w : in_order) postings_end.push_back(h.postings += terms_[w].postings.size());
  const auto l = layout_of(h);
  if (!l) return fail(sqlite_error("word index too large to save"));
  h.file_size = l->end;

  std::string out(l->end, '\0');
  put_table(out, l->doc_rowid, doc_rowid_.data(), doc_rowid_.size());
  put_table(out, l->text_end, text_end.data(), text_end.size());
  put_table(out, l->postings_end, postings_end.data(), postings_end.size());
  put_table(out, l->doc_tokens, doc_tokens_.data(), doc_tokens_.size());
  put_table(out, l->sorted, word_order.data(), word_order.size());
  std::uint64_t at = l->posting;
  for (const auto w : in_order) {
    put_table(out, at, terms_[w].postings.data(), terms_[w].postings.size());
    at += terms_[w].postings.size() * sizeof(Posting);
  }
  put_table(out, l->doc_live, doc_live_.data(), doc_live_.size());
  at = l->text;
  for (auto text : {std::string_view(origin.token)}) {
    std::memcpy(out.data() + at, text.data(), text.size());
    at += text.size();
  }
  for (const auto& id : doc_id_) {
    std::memcpy(out.data() + at, id.data(), id.size());
    at += id.size();
  }
  for (const auto w : in_order) {
    std::memcpy(out.data() + at, terms_[w].text.data(), terms_[w].text.size());
    at += terms_[w].text.size();
  }
  h.checksum = checksum_of(std::string_view(out).substr(sizeof h));
  std::memcpy(out.data(), &h, sizeof h);
  constexpr auto kOwnerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  if (auto st = write_file_atomic(file, out, kOwnerOnly); !st) return st;
  // After the file: a slice file that did not follow it names another checksum and is not taken, and the
  // file is then checked whole before it is searched. A slice file that cannot be written costs that only.
  if (auto st = write_file_atomic(SavedFtsIndex::block_sums_file(file), slices_file_bytes(out, h.checksum), kOwnerOnly);
      !st) {
    std::error_code ec;
    std::filesystem::remove(SavedFtsIndex::block_sums_file(file), ec);
  }
  return {};
}

// A copy in memory of the tables of a file that passed the checks.
struct FtsCopy {
  static std::unique_ptr<FtsIndex> from_tables(const SavedFtsIndex::Tables& t, std::int64_t log_seq,
                                               std::int64_t live_rows, std::int64_t live_tokens);
};

Result<FtsIndex::Loaded> FtsIndex::load(const std::filesystem::path& file) {
  auto bad = [&] { return fail(sqlite_error("saved word index " + file.string() + " is damaged")); };
  auto bytes = read_file_bytes(file);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() < sizeof(SavedHeader)) return bad();
  SavedHeader h;
  std::memcpy(&h, bytes->data(), sizeof h);
  const auto tables = tables_of(h, bytes->data(), bytes->size());
  if (!tables || checksum_of(std::string_view(*bytes).substr(sizeof h)) != h.checksum || !well_formed(*tables, h)) {
    return bad();
  }
  const SavedFtsIndex::Tables& t = *tables;
  Loaded out{FtsCopy::from_tables(t, h.log_seq, h.live_rows, h.live_tokens), {}, h.checksum};
  out.origin.token.assign(t.text, t.origin_bytes);
  out.origin.kind = static_cast<FtsLogOrigin::Kind>(h.origin_kind);
  out.origin.rowid = h.origin_rowid;
  return out;
}

Result<std::unique_ptr<FtsIndex>> FtsIndex::copy_of(const SavedFtsIndex& saved) {
  if (!saved.checked()) return fail(sqlite_error("saved word index copied before it was checked"));
  auto copy = FtsCopy::from_tables(saved.tables_, saved.log_seq_, saved.live_rows_, saved.live_tokens_);
  if (saved.damaged()) return fail(sqlite_error("saved word index lost a page while read"));
  return copy;
}

std::unique_ptr<FtsIndex> FtsCopy::from_tables(const SavedFtsIndex::Tables& t, std::int64_t log_seq,
                                               std::int64_t live_rows, std::int64_t live_tokens) {
  std::unique_ptr<FtsIndex> out(new FtsIndex());
  FtsIndex& ix = *out;
  ix.log_seq_ = log_seq;
  ix.live_rows_ = live_rows;
  ix.live_tokens_ = live_tokens;
  ix.doc_rowid_.assign(t.doc_rowid, t.doc_rowid + t.docs);
  ix.doc_tokens_.assign(t.doc_tokens, t.doc_tokens + t.docs);
  ix.doc_live_.assign(t.doc_live, t.doc_live + t.docs);
  ix.doc_of_rowid_.reserve(static_cast<std::size_t>(live_rows));
  ix.doc_of_id_.reserve(static_cast<std::size_t>(live_rows));
  for (std::uint32_t doc = 0; doc < t.docs; ++doc) {
    ix.doc_id_.emplace_back(t.doc_id(doc));
    if (ix.doc_live_[doc]) {
      ix.doc_of_rowid_.emplace(ix.doc_rowid_[doc], doc);
      ix.file_doc_by_id(doc);
    }
  }
  // Each word's postings in a vector of their own: a copy that follows changes adds to them.
  ix.ids_.reserve(t.terms);
  for (std::uint32_t w = 0; w < t.terms; ++w) {
    const auto postings = t.term_postings(w);
    FtsIndex::Term& term = ix.terms_.emplace_back(FtsIndex::Term{std::string(t.term_text(w)), {}});
    term.postings.assign(postings.begin(), postings.end());
    // A file that well_formed() took names each word once.
    ix.ids_.add(TextIds::key_of(term.text), w);
  }
  ix.sorted_.assign(t.sorted, t.sorted + t.n_sorted);
  ix.unsorted_.assign(t.unsorted, t.unsorted + t.n_unsorted);
  ix.refresh_bits();
  return out;
}

SavedFtsIndex::~SavedFtsIndex() = default;

bool SavedFtsIndex::damaged() const {
  return mapping_->faulted() || block_failed_.load(std::memory_order_acquire) || (!checked() && block_sums_.empty());
}

std::filesystem::path SavedFtsIndex::block_sums_file(const std::filesystem::path& file) {
  auto out = file;
  out += ".slices";
  return out;
}

Status SavedFtsIndex::write_block_sums(const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() < sizeof(SavedHeader)) return fail(sqlite_error("saved word index " + file.string() + " is damaged"));
  SavedHeader h;
  std::memcpy(&h, bytes->data(), sizeof h);
  return write_file_atomic(block_sums_file(file), slices_file_bytes(*bytes, h.checksum));
}

bool SavedFtsIndex::check_slices(const void* p, std::size_t n) const {
  if (checked()) return true;
  if (block_sums_.empty()) return false;
  const char* base = mapping_->data();
  const auto at = static_cast<std::uint64_t>(static_cast<const char*>(p) - base);
  const std::uint64_t size = mapping_->size();
  if (at > size || n > size - at) return false;
  const std::uint64_t first = at / kSliceBytes;
  const std::uint64_t last = n == 0 ? first : (at + n - 1) / kSliceBytes;
  {
    // The slices not asked for yet (a whole table, or one slice): asked of the disk at once, not a page
    // fault at a time (the mapping reads each faulting page alone).
    std::vector<std::uint64_t> slices;
    for (std::uint64_t i = first; i <= last && i < block_sums_.size(); ++i) {
      if (block_state_[i].load(std::memory_order_acquire) == kSliceUnread) slices.push_back(i);
    }
    if (!slices.empty()) will_need(slices);
  }
  bool ok = true;
  for (std::uint64_t i = first; i <= last && i < block_sums_.size(); ++i) {
    std::uint8_t state = block_state_[i].load(std::memory_order_acquire);
    if (state == kSliceUnread || state == kSliceAsked) {
      const std::uint64_t sum = XXH3_64bits(base + i * kSliceBytes, std::min<std::uint64_t>(kSliceBytes, size - i * kSliceBytes));
      state = sum == block_sums_[i] && !mapping_->faulted() ? kSliceChecked : kSliceFailed;
      block_state_[i].store(state, std::memory_order_release);
    }
    if (state != kSliceChecked) {
      block_failed_.store(true, std::memory_order_release);
      ok = false;
    }
  }
  return ok;
}

template <typename T>
void SavedFtsIndex::want_slices(std::vector<std::uint64_t>& slices, const T* p, std::size_t n) const {
  const char* base = mapping_->data();
  const auto at = static_cast<std::uint64_t>(reinterpret_cast<const char*>(p) - base);
  const std::uint64_t bytes = n * sizeof(T);
  if (at > mapping_->size() || bytes > mapping_->size() - at) return;
  const std::uint64_t last = bytes == 0 ? at / kSliceBytes : (at + bytes - 1) / kSliceBytes;
  for (std::uint64_t i = at / kSliceBytes; i <= last && i < block_sums_.size(); ++i) {
    if (block_state_[i].load(std::memory_order_acquire) == kSliceUnread) slices.push_back(i);
  }
}

void SavedFtsIndex::will_need(std::vector<std::uint64_t>& slices) const {
  std::sort(slices.begin(), slices.end());
  slices.erase(std::unique(slices.begin(), slices.end()), slices.end());
  const char* base = mapping_->data();
  for (std::size_t i = 0; i < slices.size();) {
    std::size_t j = i + 1;
    while (j < slices.size() && slices[j] == slices[j - 1] + 1) ++j;
    const std::uint64_t begin = slices[i] * kSliceBytes;
    const std::uint64_t end = std::min<std::uint64_t>((slices[j - 1] + 1) * kSliceBytes, mapping_->size());
    // Only advice: a refusal leaves the reads to the page faults.
    (void)::madvise(const_cast<char*>(base + begin), end - begin, MADV_WILLNEED);
    for (std::size_t k = i; k < j; ++k) {
      auto unread = kSliceUnread;  // a slice checked meanwhile keeps its state
      (void)block_state_[slices[k]].compare_exchange_strong(unread, kSliceAsked, std::memory_order_acq_rel);
    }
    i = j;
  }
  slices.clear();
}

template <typename Range>
void SavedFtsIndex::prefetch_through(std::span<const std::uint32_t> items, std::size_t count, std::size_t first_end,
                                     const std::uint64_t* ends, Range&& range) const {
  if (checked() || block_sums_.empty()) return;
  // Where the item's ends lie: the end of the one before it and its own.
  const auto ends_at = [&](std::uint32_t item) {
    const std::size_t i = first_end + item;
    const std::size_t first = i == 0 ? 0 : i - 1;
    return std::pair{ends + first, i - first + 1};
  };
  std::vector<std::uint64_t> slices;
  for (const auto item : items) {
    if (item >= count) continue;
    const auto [at, n] = ends_at(item);
    want_slices(slices, at, n);
  }
  will_need(slices);
  for (const auto item : items) {
    if (item >= count) continue;
    const auto [at, n] = ends_at(item);
    if (!check_slices(at, n * sizeof(std::uint64_t))) continue;
    const auto bytes = range(item);
    want_slices(slices, bytes.data(), bytes.size());
  }
  will_need(slices);
}

void SavedFtsIndex::prefetch_texts(std::span<const std::uint32_t> terms) const {
  prefetch_through(terms, tables_.terms, tables_.docs, tables_.text_end,
                   [&](std::uint32_t term) { return tables_.term_text(term); });
}

void SavedFtsIndex::prefetch_postings(std::span<const std::uint32_t> terms) const {
  prefetch_through(terms, tables_.terms, 0, tables_.postings_end,
                   [&](std::uint32_t term) { return tables_.term_postings(term); });
}

void SavedFtsIndex::prefetch_ids(std::span<const std::uint32_t> docs) const {
  prefetch_through(docs, tables_.docs, 0, tables_.text_end, [&](std::uint32_t doc) { return tables_.doc_id(doc); });
}

void SavedFtsIndex::prefetch_rowids(std::span<const std::uint32_t> blocks) const {
  if (checked() || block_sums_.empty()) return;
  std::vector<std::uint64_t> slices;
  for (const auto w : blocks) {
    const std::size_t first = std::size_t{w} * 64;
    if (first >= tables_.docs) continue;
    want_slices(slices, tables_.doc_rowid + first, std::min<std::size_t>(64, tables_.docs - first));
  }
  will_need(slices);
}

void SavedFtsIndex::prefetch_docs(std::span<const std::uint32_t> docs) const {
  if (checked() || block_sums_.empty()) return;
  if (docs.empty()) return;
  std::vector<std::uint64_t> slices;
  const std::uint32_t low = docs.front(), high = std::min<std::uint32_t>(docs.back(), static_cast<std::uint32_t>(tables_.docs - 1));
  if (low <= high && (high - low) / 64 < docs.size()) {
    // Rows close together (ascending, as the candidates come): the tables' whole stretch between them.
    want_slices(slices, tables_.doc_tokens + low, high - low + 1);
    want_slices(slices, tables_.doc_rowid + low, high - low + 1);
    want_slices(slices, tables_.doc_live + low, high - low + 1);
  } else {
    for (const auto doc : docs) {
      if (doc >= tables_.docs) continue;
      want_slices(slices, tables_.doc_tokens + doc, 1);
      want_slices(slices, tables_.doc_rowid + doc, 1);
      want_slices(slices, tables_.doc_live + doc, 1);
    }
  }
  will_need(slices);
}

std::string_view SavedFtsIndex::text_of(std::size_t i) const {
  if (i >= tables_.docs + tables_.terms) return {};
  const std::size_t first = i == 0 ? 0 : i - 1;
  if (!check_slices(tables_.text_end + first, (i - first + 1) * sizeof(std::uint64_t))) return {};
  const auto text = tables_.text_of(i);
  return check_slices(text.data(), text.size()) ? text : std::string_view();
}

std::span<const FtsIndex::Posting> SavedFtsIndex::postings(std::uint32_t term) const {
  if (term >= tables_.terms) return {};
  const std::size_t first = term == 0 ? 0 : term - 1;
  if (!check_slices(tables_.postings_end + first, (term - first + 1) * sizeof(std::uint64_t))) return {};
  const auto list = tables_.term_postings(term);
  return check_slices(list.data(), list.size_bytes()) ? list : std::span<const FtsIndex::Posting>();
}

void SavedFtsIndex::ask_for_words() const {
  if (checked() || block_sums_.empty()) return;
  std::vector<std::uint64_t> slices;
  if (words_in_word_order_) {
    // A look-up walks the words' ends and texts alone, a slice of each a step (a binary search's first
    // steps are the same for every query), and a prefix's words lie side by side: asked for as it goes,
    // they come sooner than behind ten megabytes of tables asked for at once. The rows' sizes are read
    // whole by every ranking.
    want_slices(slices, tables_.doc_tokens, tables_.docs);
    will_need(slices);
    return;
  }
  want_slices(slices, tables_.sorted, tables_.n_sorted);
  want_slices(slices, tables_.unsorted, tables_.n_unsorted);
  want_slices(slices, tables_.text_end + tables_.docs, tables_.terms);
  // The words' texts follow the rows' ids: from where the last id ends.
  std::uint64_t first_text = tables_.origin_bytes;
  if (tables_.docs > 0) {
    const auto* last_id_end = tables_.text_end + (tables_.docs - 1);
    first_text = check_slices(last_id_end, sizeof *last_id_end) ? *last_id_end : tables_.text_bytes;
  }
  if (first_text <= tables_.text_bytes) {
    want_slices(slices, tables_.text + first_text, static_cast<std::size_t>(tables_.text_bytes - first_text));
  }
  will_need(slices);
  // Then, behind them, the rows' sizes, which every ranking reads whole, and where each word's postings
  // end: a prefix begins hundreds of words spread over that table, whose ends would otherwise be a round
  // of reads of their own before their postings can be asked for.
  want_slices(slices, tables_.doc_tokens, tables_.docs);
  will_need(slices);
  want_slices(slices, tables_.postings_end, tables_.terms);
  will_need(slices);
}

Result<std::unique_ptr<SavedFtsIndex>> SavedFtsIndex::open(const std::filesystem::path& file) {
  // Read through whole by check(): the system's read-around serves that best.
  auto out = map_with(file, GuardedMapping::Reads::whole);
  if (!out) return out;
  if (!(*out)->check()) return fail(sqlite_error("saved word index " + file.string() + " is damaged"));
  return out;
}

bool SavedFtsIndex::check() {
  // The whole file is checked as the loader checks it: a file whose header held but whose tables did not
  // was searched, answering ids and scores that disagree. A refused file is built again from the table.
  SavedHeader h;
  std::memcpy(&h, mapping_->data(), sizeof h);
  const std::string_view bytes(mapping_->data(), mapping_->size());
  const auto ok = [&] { return !mapping_->faulted() && !block_failed_.load(std::memory_order_acquire); };
  bool whole = ok() && checksum_of(bytes.substr(sizeof h)) == h.checksum && well_formed(tables_, h);
  // The slices too: the file's checksum held, so a slice unlike its sum means the slice file lies.
  for (std::uint64_t i = 0; whole && i < block_sums_.size(); ++i) {
    whole = XXH3_64bits(bytes.data() + i * kSliceBytes, std::min<std::uint64_t>(kSliceBytes, bytes.size() - i * kSliceBytes)) ==
            block_sums_[i];
  }
  whole = whole && ok();
  if (!whole) block_failed_.store(true, std::memory_order_release);
  checked_.store(whole, std::memory_order_release);
  return whole;
}

Result<std::unique_ptr<SavedFtsIndex>> SavedFtsIndex::map(const std::filesystem::path& file) {
  // Searched slice by slice before anything reads it whole: a fault reads its page alone, and the slices a
  // search needs are asked for ahead (will_need).
  return map_with(file, GuardedMapping::Reads::scattered);
}

Result<std::unique_ptr<SavedFtsIndex>> SavedFtsIndex::map_with(const std::filesystem::path& file,
                                                               GuardedMapping::Reads reads) {
  auto mapping = GuardedMapping::map(file, sizeof(SavedHeader), reads);
  if (!mapping) return fail(sqlite_error("saved word index " + mapping.error().to_string()));
  std::unique_ptr<SavedFtsIndex> out(new SavedFtsIndex());
  SavedFtsIndex& ix = *out;
  ix.mapping_ = std::move(*mapping);
  SavedHeader h;
  std::memcpy(&h, ix.mapping_->data(), sizeof h);
  auto tables = tables_of(h, ix.mapping_->data(), ix.mapping_->size());
  if (!tables || ix.mapping_->faulted()) return fail(sqlite_error("saved word index " + file.string() + " is damaged"));
  ix.tables_ = *tables;
  // The slice file, when it was written for this very file (a missing or other one only costs the lazy
  // checks: the file is then checked whole before it is searched).
  if (auto slices = read_file_bytes(block_sums_file(file)); slices && slices->size() >= sizeof(SlicesHeader)) {
    SlicesHeader sh;
    std::memcpy(&sh, slices->data(), sizeof sh);
    const std::uint64_t n = slices_of(ix.mapping_->size());
    if (std::memcmp(sh.magic, kSlicesMagic, sizeof kSlicesMagic) == 0 && sh.file_checksum == h.checksum &&
        sh.file_size == ix.mapping_->size() && sh.slice_bytes == kSliceBytes && sh.slices == n &&
        slices->size() == sizeof sh + n * sizeof(std::uint64_t)) {
      ix.block_sums_.resize(n);
      if (n > 0) std::memcpy(ix.block_sums_.data(), slices->data() + sizeof sh, n * sizeof(std::uint64_t));
      ix.block_state_ = std::make_unique<std::atomic<std::uint8_t>[]>(n);
    }
  }
  ix.checksum_ = h.checksum;
  ix.words_in_word_order_ = h.layout == kWordsInWordOrder;
  ix.log_seq_ = h.log_seq;
  ix.live_rows_ = h.live_rows;
  ix.live_tokens_ = h.live_tokens;
  // A slice that fails here leaves the file unsearched (damaged()): the header's, whose layout decides how
  // words are looked up, and the origin's.
  if (ix.checked_by_slice()) {
    (void)ix.check_slices(ix.mapping_->data(), sizeof h);
    (void)ix.check_slices(ix.tables_.text, ix.tables_.origin_bytes);
  }
  ix.origin_.token.assign(ix.tables_.text, ix.tables_.origin_bytes);
  ix.origin_.kind = static_cast<FtsLogOrigin::Kind>(h.origin_kind);
  ix.origin_.rowid = h.origin_rowid;
  return out;
}

std::span<const std::uint64_t> SavedFtsIndex::live_bits() const {
  std::call_once(live_bits_once_, [&] {
    const auto live = checked_span(tables_.doc_live, tables_.docs);
    if (live.size() != tables_.docs) return;  // a slice failed: the rows are looked at one by one
    live_bits_.assign((live.size() + 63) / 64, 0);
    for (std::size_t doc = 0; doc < live.size(); ++doc) {
      if (live[doc] != 0) live_bits_[doc / 64] |= std::uint64_t{1} << (doc % 64);
    }
  });
  return live_bits_;
}

std::optional<std::uint32_t> SavedFtsIndex::doc_of_id(std::string_view id) const {
  const auto text_of = [this](std::uint32_t doc) { return doc_id(doc); };
  std::call_once(doc_of_id_once_, [&] {
    doc_of_id_.reserve(docs());
    for (std::uint32_t doc = 0; doc < docs(); ++doc) {
      if (!doc_live(doc)) continue;
      const auto text = doc_id(doc);
      doc_of_id_.assign(TextIds::key_of(text), text, doc, text_of);
    }
  });
  return doc_of_id_.find(TextIds::key_of(id), id, text_of);
}

void FtsIndexCache::wait_while_opening(std::chrono::milliseconds bound) {
  std::unique_lock lock(build_mutex);
  build_changed.wait_for(lock, bound, [&] { return !opening; });
}

void FtsIndexCache::request_build() {
  {
    std::lock_guard lock(build_mutex);
    // A build under way is installed once done, and followed from its snapshot to the searches' through the
    // log: the searches that find no copy meanwhile need no build after it.
    if (building) return;
    build_wanted = true;
  }
  build_changed.notify_all();
}

std::string FtsIndex::rows_sql() { return "SELECT " + std::string(kRowColumns) + " FROM memory_fts_v4"; }

std::string FtsIndex::facets_sql() { return "SELECT id, kind, wall_clock_ms, tags FROM memory_entries"; }

bool FtsIndex::set_kind_and_time(std::uint32_t doc, std::string_view kind, std::optional<std::int64_t> time) {
  if (doc_kind_.size() <= doc) {
    doc_kind_.resize(doc + 1, kNoFacets);
    doc_time_.resize(doc + 1, 0);
  }
  doc_kind_[doc] = kNoFacets;
  // An entry whose time is not a number does not map (row_to_entry), so no search answers it.
  if (!time) return false;
  auto known = std::find(kinds_.begin(), kinds_.end(), kind);
  if (known == kinds_.end()) {
    if (kinds_.size() >= kNoFacets) {
      kinds_full_ = true;  // this row's kind cannot be kept: the filters go through SQLite from now on
      return false;
    }
    known = kinds_.emplace(kinds_.end(), kind);
  }
  doc_kind_[doc] = static_cast<std::uint8_t>(known - kinds_.begin());
  doc_time_[doc] = *time;
  return true;
}

void FtsIndex::set_facets(std::uint32_t doc, std::string_view kind, std::optional<std::int64_t> time,
                          std::string_view tags) {
  if (!set_kind_and_time(doc, kind, time)) return;
  // As the tag index's trigger cuts the list: at every comma, each piece lower-cased (ASCII, as SQLite's
  // lower() does), each tag once.
  std::string tag;
  std::vector<std::string> seen;
  for (std::size_t at = 0; at <= tags.size();) {
    const std::size_t comma = std::min(tags.find(',', at), tags.size());
    tag.assign(tags.substr(at, comma - at));
    for (char& c : tag) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (std::find(seen.begin(), seen.end(), tag) == seen.end()) {
      seen.push_back(tag);
      auto& docs = tag_docs_[tag];
      if (docs.empty() || docs.back() < doc) docs.push_back(doc);
      else docs.insert(std::lower_bound(docs.begin(), docs.end(), doc), doc);
    }
    at = comma + 1;
  }
}

Status FtsIndex::read_facets_of(Statement& by_id, std::uint32_t doc) {
  by_id.reset();
  if (auto b = by_id.bind(1, doc_id_[doc]); !b) return fail(b.error());
  auto row = by_id.step();
  if (!row) return fail(row.error());
  if (!*row) {
    set_facets(doc, {}, std::nullopt, {});
  } else {
    set_current_facets(by_id, doc);
  }
  by_id.reset();
  return {};
}

void FtsIndex::set_current_facets(const Statement& row, std::uint32_t doc) {
  const auto time = row.integer(2);
  set_facets(doc, row.as_text(1), time ? std::optional<std::int64_t>(*time) : std::nullopt,
             row.column_type(3) == ColumnType::Null ? std::string_view() : row.as_text(3));
}

namespace {

// The indexes the entries' facets are read from: their ids, their kinds and times, their tags.
constexpr std::string_view kIdsIndex = "sqlite_autoindex_memory_entries_1";
constexpr std::string_view kKindsIndex = "idx_memory_kind_wall_clock";
constexpr std::string_view kTagsIndex = "idx_memory_entry_tags_entry";

}  // namespace

bool FtsIndex::facets_indexed(Connection& conn) {
  // The indexes read_facets_from_indexes reads, looked up by name: a statement made before one went would
  // still be made from the statement cache.
  auto stmt = conn.prepare(fmt::format("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN ('{}', '{}', '{}')",
                                       kIdsIndex, kKindsIndex, kTagsIndex));
  if (!stmt) return false;
  auto row = stmt->step();
  auto found = row && *row ? stmt->integer(0) : Result<std::int64_t>(0);
  stmt->reset();
  return found && *found == 3;
}

Result<bool> FtsIndex::read_facets_from_indexes(Connection& conn) {
  // The entries' rowids and ids from the index of their ids, their kinds and times (by rowid) from the index
  // of both, and their tags, cut and lower-cased as set_facets cuts them, from the tag index: each a small
  // part of the entries' table, whose rows hold every text of an entry.
  auto ids = conn.prepare(fmt::format("SELECT rowid, id FROM memory_entries INDEXED BY {}", kIdsIndex));
  auto kinds = conn.prepare(fmt::format("SELECT rowid, kind, wall_clock_ms FROM memory_entries INDEXED BY {}", kKindsIndex));
  auto tags = conn.prepare(fmt::format("SELECT entry_id, tag FROM memory_entry_tags INDEXED BY {}", kTagsIndex));
  if (!ids || !kinds || !tags) return false;
  const auto text_of = [this](std::uint32_t d) -> std::string_view { return doc_id_[d]; };
  std::unordered_map<std::int64_t, std::uint32_t> doc_of_entry;
  doc_of_entry.reserve(static_cast<std::size_t>(live_rows_));
  auto read = for_each_row(*ids, [&](Statement& row) -> Status {
    auto rowid = row.integer(0);
    if (!rowid) return fail(rowid.error());
    const std::string_view id = row.as_text(1);
    // An entry without a full-text row: no search with a query finds it.
    if (const auto doc = doc_of_id_.find(TextIds::key_of(id), id, text_of)) doc_of_entry.emplace(*rowid, *doc);
    return {};
  });
  if (!read) return fail(read.error());
  read = for_each_row(*kinds, [&](Statement& row) -> Status {
    auto rowid = row.integer(0);
    if (!rowid) return fail(rowid.error());
    const auto doc = doc_of_entry.find(*rowid);
    if (doc == doc_of_entry.end()) return {};
    const auto time = row.integer(2);
    (void)set_kind_and_time(doc->second, row.as_text(1), time ? std::optional<std::int64_t>(*time) : std::nullopt);
    return {};
  });
  if (!read) return fail(read.error());
  // In the order of the entries' ids: each tag's rows are sorted once all are in.
  std::string last_id;
  std::optional<std::uint32_t> doc;
  std::string tag;
  read = for_each_row(*tags, [&](Statement& row) -> Status {
    const std::string_view id = row.as_text(0);
    if (id != last_id) {
      last_id.assign(id);
      doc = doc_of_id_.find(TextIds::key_of(id), id, text_of);
    }
    // A row the index kept for an entry since gone, or one left without facets, adds nothing.
    if (!doc || *doc >= doc_kind_.size() || doc_kind_[*doc] == kNoFacets) return {};
    tag.assign(row.as_text(1));
    for (char& c : tag) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    tag_docs_[tag].push_back(*doc);
    return {};
  });
  if (!read) return fail(read.error());
  for (auto& [name, docs] : tag_docs_) {
    std::sort(docs.begin(), docs.end());
    docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
  }
  return true;
}

Status FtsIndex::read_facets(Connection& conn) {
  doc_kind_.assign(doc_rowid_.size(), kNoFacets);
  doc_time_.assign(doc_rowid_.size(), 0);
  kinds_.clear();
  kinds_full_ = false;
  tag_docs_.clear();
  auto indexed = read_facets_from_indexes(conn);
  if (!indexed) {
    facets_ = false;
    return fail(indexed.error());
  }
  if (*indexed) {
    facets_ = true;
    return {};
  }
  auto stmt = conn.prepare(facets_sql());
  if (!stmt) return fail(stmt.error());
  auto read = for_each_row(*stmt, [&](Statement& row) -> Status {
    const std::string_view id = row.as_text(0);
    const auto doc = doc_of_id_.find(TextIds::key_of(id), id, [this](std::uint32_t d) -> std::string_view { return doc_id_[d]; });
    if (!doc) return {};  // an entry without a full-text row: no search with a query finds it
    set_current_facets(row, *doc);
    return {};
  });
  if (!read) {
    facets_ = false;
    return fail(read.error());
  }
  facets_ = true;
  return {};
}

std::string FtsIndex::content_rows_sql() {
  return "SELECT " + std::string(kContentRowColumns) + " FROM memory_fts_v4_content ORDER BY rowid";
}

Status FtsIndex::add_current_row(const TextTokenizer& tokenizer, Statement& row, PendingPostings* pending) {
  auto rowid = row.integer(0);
  if (!rowid) return fail(rowid.error());
  std::string_view columns[kIndexedColumns];
  for (std::size_t c = 0; c < kIndexedColumns; ++c) columns[c] = row.as_text(static_cast<int>(c + 1));
  return add_row(tokenizer, *rowid, row.as_text(kIdColumn), columns, pending);
}

Status FtsIndex::add_row(const TextTokenizer& tokenizer, std::int64_t rowid, std::string_view id,
                         std::span<const std::string_view> columns, PendingPostings* pending) {
  auto& ids = scratch_ids_;
  ids.clear();
  auto on_token = [&](std::string_view token) { ids.push_back(term_id(clip(token))); };
  for (auto text : columns) {
    if (text.empty() || plain_cut(text, scratch_token_, on_token)) continue;
    auto st = tokenizer.tokenize(text, false, on_token);
    if (!st) return st;
  }
  const auto doc = static_cast<std::uint32_t>(doc_rowid_.size());
  doc_rowid_.push_back(rowid);
  doc_tokens_.push_back(static_cast<std::uint32_t>(ids.size()));
  doc_live_.push_back(1);
  if (!block_min_tokens_.empty()) {
    if (block_min_tokens_.size() <= doc / 64) block_min_tokens_.resize(doc / 64 + 1, std::numeric_limits<std::uint32_t>::max());
    block_min_tokens_[doc / 64] = std::min(block_min_tokens_[doc / 64], static_cast<std::uint32_t>(ids.size()));
  }
  if (!live_bits_.empty()) {
    if (live_bits_.size() <= doc / 64) live_bits_.resize(doc / 64 + 1, 0);
    live_bits_[doc / 64] |= std::uint64_t{1} << (doc % 64);
  }
  doc_of_rowid_[rowid] = doc;
  doc_id_.emplace_back(id);
  file_doc_by_id(doc);
  ++live_rows_;
  live_tokens_ += static_cast<std::int64_t>(ids.size());

  std::sort(ids.begin(), ids.end());
  thread_local std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;
  counts.clear();
  for (std::size_t i = 0; i < ids.size();) {
    std::size_t j = i;
    while (j < ids.size() && ids[j] == ids[i]) ++j;
    const Posting posting{doc, static_cast<std::uint32_t>(j - i)};
    if (pending) {
      pending->postings.push_back(PendingPostings::Entry{ids[i], posting});
      if (pending->per_term.size() <= ids[i]) pending->per_term.resize(terms_.size(), 0);
      ++pending->per_term[ids[i]];
    } else {
      Term& term = terms_[ids[i]];
      term.postings.push_back(posting);
      if (!term.dense.empty()) {
        if (term.dense.size() <= doc / 64) {
          const std::size_t grown = std::max<std::size_t>(term.dense.size() * 5 / 4, doc / 64 + 1);
          term.dense.resize(grown, 0);
          term.block_max.resize(grown, 0);
        }
        term.dense[doc / 64] |= std::uint64_t{1} << (doc % 64);
        auto& most = term.block_max[doc / 64];
        most = std::max(most, share_bound(posting.count, static_cast<std::uint32_t>(ids.size()), bounds_avgdl_));
      }
      counts.emplace_back(ids[i], posting.count);
    }
    i = j;
  }
  if (!pending) follow_views(doc, counts);
  return {};
}

void FtsIndex::add_pending(PendingPostings& pending) {
  std::vector<Posting*> next(pending.per_term.size(), nullptr);
  for (std::size_t t = 0; t < pending.per_term.size(); ++t) {
    if (pending.per_term[t] == 0) continue;
    auto& postings = terms_[t].postings;
    const std::size_t had = postings.size();
    postings.resize(had + pending.per_term[t]);
    next[t] = postings.data() + had;
  }
  for (const auto& e : pending.postings) *next[e.term]++ = e.posting;
  pending = PendingPostings{};
}

void FtsIndex::refresh_bits() {
  const std::size_t n_docs = doc_rowid_.size();
  const std::size_t words = (n_docs + 63) / 64;
  live_bits_.assign(std::max<std::size_t>(words, 1), 0);
  for (std::size_t doc = 0; doc < n_docs; ++doc) {
    if (doc_live_[doc]) live_bits_[doc / 64] |= std::uint64_t{1} << (doc % 64);
  }
  block_min_tokens_.assign(std::max<std::size_t>(words, 1), std::numeric_limits<std::uint32_t>::max());
  for (std::size_t doc = 0; doc < n_docs; ++doc) {
    block_min_tokens_[doc / 64] = std::min(block_min_tokens_[doc / 64], doc_tokens_[doc]);
  }
  bounds_avgdl_ = live_rows_ > 0 ? static_cast<double>(live_tokens_) / static_cast<double>(live_rows_) : 1.0;
  for (auto& term : terms_) {
    term.dense.clear();
    term.block_max.clear();
    if (term.postings.size() < kMinDensePostings || term.postings.size() * kDenseRowsPerPosting < n_docs) continue;
    term.dense.assign(words, 0);
    term.block_max.assign(words, 0.0f);
    for (const auto p : term.postings) {
      term.dense[p.doc / 64] |= std::uint64_t{1} << (p.doc % 64);
      auto& most = term.block_max[p.doc / 64];
      most = std::max(most, share_bound(p.count, doc_tokens_[p.doc], bounds_avgdl_));
    }
  }
  // Which words are common changed: views gathered before are out of date.
  drop_views();
}

void FtsIndex::file_doc_by_id(std::uint32_t doc) {
  const std::string_view id = doc_id_[doc];
  doc_of_id_.assign(TextIds::key_of(id), id, doc, [this](std::uint32_t d) -> std::string_view { return doc_id_[d]; });
}

void FtsIndex::remove_row(std::int64_t rowid) {
  auto it = doc_of_rowid_.find(rowid);
  if (it == doc_of_rowid_.end()) return;
  const auto doc = it->second;
  doc_of_rowid_.erase(it);
  const std::string_view id = doc_id_[doc];
  doc_of_id_.erase(TextIds::key_of(id), id, doc, [this](std::uint32_t d) -> std::string_view { return doc_id_[d]; });
  doc_live_[doc] = 0;
  if (doc / 64 < live_bits_.size()) live_bits_[doc / 64] &= ~(std::uint64_t{1} << (doc % 64));
  --live_rows_;
  live_tokens_ -= doc_tokens_[doc];
}

std::uint32_t FtsIndex::term_id(std::string_view token) {
  const auto key = TextIds::key_of(token);
  if (auto id = ids_.find(key, token, [this](std::uint32_t w) -> std::string_view { return terms_[w].text; })) return *id;
  const auto id = static_cast<std::uint32_t>(terms_.size());
  terms_.push_back(Term{std::string(token), {}});
  ids_.add(key, id);
  unsorted_.push_back(id);
  return id;
}

void FtsIndex::sort_new_terms() {
  if (unsorted_.empty()) return;
  auto by_text = [this](std::uint32_t a, std::uint32_t b) { return terms_[a].text < terms_[b].text; };
  {
    // Sorted with their texts at hand: going through the word list for each comparison is most of a sort
    // of a hundred thousand words.
    // The first eight bytes, read big-endian, order the words as their texts do wherever they differ;
    // only words that share them are compared further.
    struct Keyed {
      std::uint64_t head;
      std::string_view text;
      std::uint32_t id;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(unsorted_.size());
    for (auto id : unsorted_) {
      const std::string_view text = terms_[id].text;
      unsigned char head[8] = {};
      std::memcpy(head, text.data(), std::min<std::size_t>(8, text.size()));
      std::uint64_t h = 0;
      for (unsigned char b : head) h = (h << 8) | b;
      keyed.push_back(Keyed{h, text, id});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      if (a.head != b.head) return a.head < b.head;
      return a.text < b.text;
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) unsorted_[i] = keyed[i].id;
  }
  const auto middle = static_cast<std::ptrdiff_t>(sorted_.size());
  sorted_.insert(sorted_.end(), unsorted_.begin(), unsorted_.end());
  std::inplace_merge(sorted_.begin(), sorted_.begin() + middle, sorted_.end(), by_text);
  unsorted_.clear();
}

// The matching, over a copy in memory or a saved file alike.
struct FtsMatching {
  template <typename Index>
  static std::vector<std::uint32_t> terms_with_prefix(const Index& ix, std::string_view prefix) {
    if constexpr (!Index::kTrusted) {
      if (ix.words_in_word_order()) return ids_with_prefix(ix, prefix);
    }
    std::vector<std::uint32_t> out;
    const auto sorted = ix.sorted_terms();
    auto first = std::lower_bound(sorted.begin(), sorted.end(), prefix,
                                  [&](std::uint32_t id, std::string_view p) { return ix.term_text(id) < p; });
    // The words a prefix begins lie anywhere in the texts: asked for a batch at a time.
    constexpr std::ptrdiff_t kBatch = 256;
    for (auto it = first; it != sorted.end();) {
      const auto batch_end = it + std::min(kBatch, sorted.end() - it);
      ix.prefetch_texts(std::span<const std::uint32_t>(&*it, static_cast<std::size_t>(batch_end - it)));
      for (; it != batch_end; ++it) {
        if (!ix.term_text(*it).starts_with(prefix)) return with_unsorted(ix, prefix, std::move(out));
        out.push_back(*it);
      }
    }
    return with_unsorted(ix, prefix, std::move(out));
  }

  // The same for a saved file whose ids are in word order: the words a prefix begins are the ids from the
  // first at or after it, found without the word order's table.
  template <typename Index>
  static std::vector<std::uint32_t> ids_with_prefix(const Index& ix, std::string_view prefix) {
    const auto ids = std::views::iota(std::uint32_t{0}, ix.terms());
    const auto at = std::ranges::partition_point(ids, [&](std::uint32_t id) { return ix.term_text(id) < prefix; });
    const auto first = static_cast<std::uint32_t>(at - ids.begin());
    std::vector<std::uint32_t> out;
    constexpr std::uint32_t kBatch = 256;
    std::vector<std::uint32_t> batch;
    for (std::uint32_t id = first; id < ix.terms(); id += kBatch) {
      batch.resize(std::min(kBatch, ix.terms() - id));
      std::iota(batch.begin(), batch.end(), id);
      ix.prefetch_texts(batch);
      for (const auto next : batch) {
        if (!ix.term_text(next).starts_with(prefix)) return with_unsorted(ix, prefix, std::move(out));
        out.push_back(next);
      }
    }
    return with_unsorted(ix, prefix, std::move(out));
  }

  template <typename Index>
  static std::vector<std::uint32_t> with_unsorted(const Index& ix, std::string_view prefix, std::vector<std::uint32_t> out) {
    const auto unsorted = ix.unsorted_terms();
    ix.prefetch_texts(unsorted);
    for (auto id : unsorted) {
      if (ix.term_text(id).starts_with(prefix)) out.push_back(id);
    }
    return out;
  }

  template <typename Index>
  static std::vector<FtsIndex::Match> match(const Index& ix, std::span<const std::string> prefixes) {
    std::vector<FtsIndex::Match> out;
    match_docs(ix, prefixes, [&](std::size_t matches) { out.reserve(matches); },
               [&](std::uint32_t doc, double score) { out.push_back(FtsIndex::Match{ix.doc_rowid(doc), score}); });
    return out;
  }

  // The best `n` offered, by score, then rowid: the worst kept on top of a heap of at most `n`.
  class BestFew {
   public:
    explicit BestFew(std::size_t n) : n_(n) { kept_.reserve(std::min<std::size_t>(n, 4096)); }
    void offer(std::uint32_t doc, std::int64_t rowid, double score) {
      if (kept_.size() == n_ && score > kept_.front().match.score) return;
      const Kept k{FtsIndex::Match{rowid, score}, doc};
      if (kept_.size() < n_) {
        kept_.push_back(k);
        std::push_heap(kept_.begin(), kept_.end(), before);
      } else if (before(k, kept_.front())) {
        std::pop_heap(kept_.begin(), kept_.end(), before);
        kept_.back() = k;
        std::push_heap(kept_.begin(), kept_.end(), before);
      }
    }
    // Whether a row scoring `score` at best could still enter (scores are negated sums: lower is better).
    bool could_enter(double score) const { return kept_.size() < n_ || score <= kept_.front().match.score; }
    template <typename Index>
    std::vector<FtsIndex::Ranked> ranked(const Index& ix) {
      std::sort_heap(kept_.begin(), kept_.end(), before);
      std::vector<std::uint32_t> docs;
      docs.reserve(kept_.size());
      for (const auto& k : kept_) docs.push_back(k.doc);
      ix.prefetch_ids(docs);
      std::vector<FtsIndex::Ranked> out;
      out.reserve(kept_.size());
      for (const auto& k : kept_) out.push_back(FtsIndex::Ranked{k.match.rowid, k.match.score, std::string(ix.doc_id(k.doc))});
      return out;
    }

   private:
    struct Kept {
      FtsIndex::Match match;
      std::uint32_t doc;
    };
    static bool before(const Kept& a, const Kept& b) {
      return a.match.score < b.match.score || (a.match.score == b.match.score && a.match.rowid < b.match.rowid);
    }
    std::size_t n_;
    std::vector<Kept> kept_;
  };

  template <typename Index>
  static std::vector<FtsIndex::Ranked> top(const Index& ix, std::span<const std::string> prefixes, std::size_t n) {
    if (n == 0) return {};
    BestFew best(n);
    match_docs(ix, prefixes, [](std::size_t) {},
               [&](std::uint32_t doc, double score) { best.offer(doc, ix.doc_rowid(doc), score); });
    return best.ranked(ix);
  }

  template <typename Index>
  static FtsIndex::Scores scores(const Index& ix, std::span<const std::string> prefixes) {
    FtsIndex::Scores out;
    match_docs(ix, prefixes,
               [&](std::size_t matches) {
                 out.count_ = matches;
                 out.docs_.reserve(matches);
                 out.by_match_.reserve(matches);
               },
               [&](std::uint32_t doc, double score) {
                 out.docs_.push_back(doc);
                 out.by_match_.push_back(score);
               });
    return out;
  }

  // Tells `sized` how many rows match, then hands each to `emit` with its score, in row order.
  // With `only`, the rows outside its bits are not candidates (the phrases' weights still count them).
  template <typename Index, typename Sized, typename Emit>
  static void match_docs(const Index& ix, std::span<const std::string> prefixes, Sized&& sized, Emit&& emit,
                         const std::vector<std::uint64_t>* only = nullptr);

  // A query word's rows gathered (FtsIndex::PhraseView), kept between searches when they take long to gather.
  template <typename Index>
  static std::shared_ptr<const FtsIndex::PhraseView> view_of(const Index& ix, std::string_view prefix);
  template <typename Index>
  class ViewRanking;
  template <typename Index>
  static std::vector<FtsIndex::Ranked> top_by_blocks(const Index& ix, std::span<const std::string> prefixes,
                                                     std::size_t n, FtsIndex::RankingStats* stats);
};

// A query word's rows, gathered once: the bits of every row holding one of the words it begins (removed
// rows too: the ranking masks them), the common words among those (their postings and block maxima are
// read where they are), and the counts of all the others summed by row. For each block of 64 rows,
// `block_max` bounds what a row of it holding one of the others scores for the word before its weight
// (share_bound at `avgdl`, of its whole count, the common words' included); a row holding none of them
// scores at most the sum of the common words' block maxima.
struct FtsIndex::PhraseView {
  std::vector<std::uint32_t> dense_terms;
  std::vector<std::uint64_t> bits;
  std::vector<Posting> sparse;  // ascending row
  std::vector<float> block_max;
  double avgdl = 1.0;
  std::uint64_t used = 0;  // when a search last asked for it, guarded by views_mutex_
  std::size_t bytes() const {
    return bits.size() * sizeof(std::uint64_t) + sparse.capacity() * sizeof(Posting) + block_max.size() * sizeof(float) +
           dense_terms.size() * sizeof(std::uint32_t);
  }
};

namespace {
double share_of(std::uint32_t count, std::uint32_t tokens, double avgdl) {
  return bm25_part(1.0, static_cast<double>(count), static_cast<double>(tokens), avgdl);
}

// The least float at or above `share`.
float rounded_up(double share) {
  const auto rounded = static_cast<float>(share);
  return static_cast<double>(rounded) >= share ? rounded : std::nextafter(rounded, std::numeric_limits<float>::infinity());
}
}  // namespace

float FtsIndex::share_bound(std::uint32_t count, std::uint32_t tokens, double avgdl) {
  return rounded_up(share_of(count, tokens, avgdl));
}

namespace {
// Sorts postings by row, a byte of the row at a time (the lists gathered for a query word are long, and
// a comparison sort of them cost more than the rest of its gathering).
void sort_by_doc(std::vector<FtsIndex::Posting>& postings, std::uint32_t max_doc) {
  thread_local std::vector<FtsIndex::Posting> spare;
  spare.resize(postings.size());
  for (unsigned shift = 0; shift < 32 && (shift == 0 || (max_doc >> shift) != 0); shift += 8) {
    std::size_t place[257] = {};
    for (const auto& p : postings) ++place[((p.doc >> shift) & 0xff) + 1];
    for (std::size_t d = 1; d < 257; ++d) place[d] += place[d - 1];
    for (const auto& p : postings) spare[place[(p.doc >> shift) & 0xff]++] = p;
    postings.swap(spare);
  }
}
}  // namespace

template <typename Index>
std::shared_ptr<const FtsIndex::PhraseView> FtsMatching::view_of(const Index& ix, std::string_view prefix) {
  {
    std::lock_guard lock(ix.views_mutex_);
    if (const auto it = ix.views_.find(std::string(prefix)); it != ix.views_.end()) {
      it->second->used = ++ix.views_clock_;
      return it->second;
    }
  }
  auto view = std::make_shared<FtsIndex::PhraseView>();
  const std::size_t n_docs = ix.docs();
  const std::size_t n_words = (n_docs + 63) / 64;
  view->bits.assign(n_words, 0);
  view->block_max.assign(n_words, 0.0f);
  view->avgdl = ix.rows() > 0 ? static_cast<double>(ix.live_tokens()) / static_cast<double>(ix.rows()) : 1.0;
  const auto tokens = ix.doc_token_table();
  std::vector<std::span<const FtsIndex::Posting>> sparse_lists;  // the other words' postings
  std::size_t gathered = 0;
  const auto words = terms_with_prefix(ix, prefix);
  ix.prefetch_postings(words);
  for (const auto id : words) {
    const auto dense = ix.dense_docs(id);
    if (!dense.empty()) {
      view->dense_terms.push_back(id);
      for (std::size_t w = 0, n = std::min(n_words, dense.size()); w < n; ++w) view->bits[w] |= dense[w];
      continue;
    }
    const auto postings = ix.postings(id);
    if (postings.empty()) continue;
    sparse_lists.push_back(postings);
    gathered += postings.size();
  }
  // The other words' postings by row, one a row with their counts summed.
  auto& sparse = view->sparse;
  if (sparse_lists.size() == 1 && Index::kTrusted) {
    sparse.assign(sparse_lists.front().begin(), sparse_lists.front().end());
  } else if (gathered * kTalliedRowsPerPosting >= n_docs) {
    // Many postings among the rows: summed in a count per row, then read back in row order, which costs
    // one pass over the postings and the rows' bits instead of a sort of the postings.
    thread_local std::vector<std::uint32_t> tally;
    thread_local std::vector<std::uint64_t> seen;
    if (tally.size() < n_docs) tally.resize(n_docs, 0);
    seen.assign(n_words, 0);
    for (const auto list : sparse_lists) {
      for (const auto p : list) {
        // A file not checked whole yet may name rows it does not hold, or list them out of order.
        if (!Index::kTrusted && (p.doc >= n_docs || p.doc >= tokens.size())) continue;
        tally[p.doc] += p.count;
        seen[p.doc >> 6] |= std::uint64_t{1} << (p.doc & 63);
      }
    }
    std::size_t rows = 0;
    for (const auto w : seen) rows += static_cast<std::size_t>(std::popcount(w));
    sparse.reserve(rows);
    for (std::size_t w = 0; w < n_words; ++w) {
      for (std::uint64_t bits = seen[w]; bits != 0; bits &= bits - 1) {
        const auto doc = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
        sparse.push_back(FtsIndex::Posting{doc, tally[doc]});
        tally[doc] = 0;
      }
    }
  } else {
    std::uint32_t max_doc = 0;
    sparse.reserve(gathered);
    for (const auto list : sparse_lists) {
      for (const auto p : list) {
        if (!Index::kTrusted && (p.doc >= n_docs || p.doc >= tokens.size())) continue;
        sparse.push_back(p);
        max_doc = std::max(max_doc, p.doc);
      }
    }
    sort_by_doc(sparse, max_doc);
    std::size_t out = 0;
    for (std::size_t i = 0; i < sparse.size(); ++i) {
      if (out > 0 && sparse[out - 1].doc == sparse[i].doc) {
        sparse[out - 1].count += sparse[i].count;
      } else {
        sparse[out++] = sparse[i];
      }
    }
    sparse.resize(out);
  }
  // Each of those rows' whole count: the common words' counts sought in their postings, rows ascending.
  thread_local std::vector<std::uint32_t> whole;
  whole.resize(sparse.size());
  for (std::size_t i = 0; i < sparse.size(); ++i) whole[i] = sparse[i].count;
  for (const auto id : view->dense_terms) {
    const auto postings = ix.postings(id);
    std::size_t at = 0;
    for (std::size_t i = 0; i < sparse.size() && at < postings.size(); ++i) {
      at = seek_posting(postings, at, sparse[i].doc);
      if (at < postings.size() && postings[at].doc == sparse[i].doc) whole[i] += postings[at].count;
    }
  }
  // A block's bound is the largest share of its rows rounded up once: rounding up keeps the order, so it
  // is the largest of their bounds.
  std::size_t block = n_words;
  double best = -std::numeric_limits<double>::infinity();
  const auto close_block = [&] {
    if (block < n_words && best > -std::numeric_limits<double>::infinity()) {
      view->block_max[block] = std::max(view->block_max[block], rounded_up(best));
    }
  };
  for (std::size_t i = 0; i < sparse.size(); ++i) {
    const std::uint32_t doc = sparse[i].doc;
    view->bits[doc >> 6] |= std::uint64_t{1} << (doc & 63);
    if (doc >> 6 != block) {
      close_block();
      block = doc >> 6;
      best = -std::numeric_limits<double>::infinity();
    }
    // A share that is not a number bounds nothing, as std::max of a bound with it keeps the bound.
    if (const double share = share_of(whole[i], tokens[doc], view->avgdl); share > best) best = share;
  }
  close_block();
  // The saved file answers only until the copy is in memory: it keeps less.
  constexpr std::size_t kept_bytes = Index::kTrusted ? kKeptViewBytes : kKeptSavedViewBytes;
  if (sparse.size() >= kKeptViewPostings && sparse.size() * kKeptViewRowsPerPosting >= n_docs) {
    std::lock_guard lock(ix.views_mutex_);
    const std::size_t bytes = view->bytes();
    // Room is made by dropping the views used longest ago.
    while (!ix.views_.empty() && ix.views_bytes_ + bytes > kept_bytes) {
      const auto oldest = std::min_element(ix.views_.begin(), ix.views_.end(),
                                           [](const auto& a, const auto& b) { return a.second->used < b.second->used; });
      ix.views_bytes_ -= std::min(ix.views_bytes_, oldest->second->bytes());
      ix.views_.erase(oldest);
    }
    view->used = ++ix.views_clock_;
    if (bytes <= kept_bytes && ix.views_.emplace(std::string(prefix), view).second) ix.views_bytes_ += bytes;
  }
  return view;
}

void FtsIndex::follow_views(std::uint32_t doc, std::span<const std::pair<std::uint32_t, std::uint32_t>> counts) {
  std::lock_guard lock(views_mutex_);
  for (auto& [prefix, view] : views_) {
    bool holds = false;
    std::uint32_t sparse = 0, all = 0;
    for (const auto& [id, count] : counts) {
      if (!terms_[id].text.starts_with(prefix)) continue;
      holds = true;
      all += count;
      // A common word's own postings and maxima have the row already.
      if (std::find(view->dense_terms.begin(), view->dense_terms.end(), id) == view->dense_terms.end()) sparse += count;
    }
    if (!holds) continue;
    const std::size_t w = doc / 64;
    if (view->bits.size() <= w) {
      view->bits.resize(w + 1, 0);
      view->block_max.resize(w + 1, 0.0f);
    }
    view->bits[w] |= std::uint64_t{1} << (doc % 64);
    if (sparse == 0) continue;  // the common words' maxima bound it
    view->block_max[w] = std::max(view->block_max[w], share_bound(all, doc_tokens_[doc], view->avgdl));
    if (!view->sparse.empty() && view->sparse.back().doc == doc) {
      view->sparse.back().count += sparse;
    } else {
      view->sparse.push_back(Posting{doc, sparse});
    }
  }
}

void FtsIndex::drop_views() {
  std::lock_guard lock(views_mutex_);
  views_.clear();
  views_bytes_ = 0;
}

// Ranking through the views, for the copy in memory: the candidates (rows every query word holds, and
// `only` lets through), the words' weights, and the scores of a block of 64 candidates at a time, each
// word's counts gathered from the postings that fall in the block. The scores are match_docs' to the bit.
template <typename Index>
class FtsMatching::ViewRanking {
 public:
  ViewRanking(const Index& ix, std::span<const std::string> prefixes, const std::vector<std::uint64_t>* only)
      : ix_(ix), k_(prefixes.size()), views_(k_), idf_(k_, 0.0), sparse_at_(k_, 0), dense_first_(k_ + 1, 0),
        tokens_(ix.doc_token_table()) {
    const std::size_t n_words = (ix.docs() + 63) / 64;
    for (std::size_t i = 0; i < k_; ++i) views_[i] = view_of(ix, clip(prefixes[i]));
    thread_local std::vector<std::uint64_t> candidate_bits;
    candidate_bits.assign(n_words, 0);
    in_ = candidate_bits.data();
    // As the exhaustive matching takes it: a copy that never lost a row needs no look at the rows' bits.
    const bool all_live = ix.rows() >= 0 && static_cast<std::size_t>(ix.rows()) == ix.docs();
    const std::span<const std::uint64_t> live = all_live ? std::span<const std::uint64_t>() : ix.live_bits();
    const double n_rows = static_cast<double>(ix.rows());
    avgdl_ = static_cast<double>(ix.live_tokens()) / n_rows;
    for (std::size_t i = 0; i < k_; ++i) {
      const auto& bits = views_[i]->bits;
      std::size_t hits = 0;
      for (std::size_t w = 0; w < n_words; ++w) {
        const std::uint64_t b = (w < bits.size() ? bits[w] : 0) & (all_live ? ~std::uint64_t{0} : w < live.size() ? live[w] : 0);
        hits += static_cast<std::size_t>(std::popcount(b));
        in_[w] = i == 0 ? b : in_[w] & b;
      }
      // As FTS5: IDF = log((N - n + 0.5) / (n + 0.5)), floored just above zero.
      const double n_hits = static_cast<double>(hits);
      const double v = std::log((n_rows - n_hits + 0.5) / (n_hits + 0.5));
      idf_[i] = v <= 0.0 ? 1e-6 : v;
    }
    if (only) {
      for (std::size_t w = 0; w < n_words; ++w) in_[w] &= w < only->size() ? (*only)[w] : 0;
    }
    for (std::size_t w = 0; w < n_words; ++w) {
      if (in_[w] != 0) blocks_.push_back(static_cast<std::uint32_t>(w));
    }
    for (std::size_t i = 0; i < k_; ++i) dense_first_[i + 1] = dense_first_[i] + views_[i]->dense_terms.size();
    dense_at_.assign(dense_first_[k_], 0);
    freq_.assign(64 * k_, 0);
  }

  // The blocks holding a candidate, ascending.
  const std::vector<std::uint32_t>& blocks() const { return blocks_; }

  // What a row of block `w` scores at best (as a positive sum): in query order, as the scores sum, a
  // little above, so that rounding never puts it under a score of the block. A share bound made at a
  // smaller average size grows with it at most by their ratio.
  double bound(std::uint32_t w) const {
    double b = 0.0;
    for (std::size_t i = 0; i < k_; ++i) {
      const auto& view = *views_[i];
      double common = 0.0;
      for (const auto id : view.dense_terms) {
        const auto maxima = ix_.block_maxima(id);
        common += w < maxima.size() ? maxima[w] : 0.0f;
      }
      const double rare = w < view.block_max.size() ? view.block_max[w] : 0.0f;
      b += idf_[i] * std::max(common * drift(ix_.bounds_avgdl()), rare * drift(view.avgdl));
    }
    return b + std::abs(b) * 1e-9;
  }

  // Hands each candidate of block `w` to `emit` with its score, in row order. `in_order` when the blocks
  // come ascending: each list's search then starts where the last one ended.
  // The candidates of block `w`, a bit each.
  std::uint64_t candidates(std::uint32_t w) const { return in_[w]; }

  template <typename Emit>
  void score_block(std::uint32_t w, bool in_order, Emit&& emit, std::uint64_t among = ~std::uint64_t{0}) {
    const std::uint64_t wanted = in_[w] & among;
    std::fill(freq_.begin(), freq_.end(), 0);
    for (std::size_t i = 0; i < k_; ++i) {
      const auto& view = *views_[i];
      for (std::size_t d = 0; d < view.dense_terms.size(); ++d) {
        std::size_t from_start = 0;
        gather(ix_.postings(view.dense_terms[d]), in_order ? dense_at_[dense_first_[i] + d] : from_start, w, i,
               wanted);
      }
      std::size_t from_start = 0;
      gather(view.sparse, in_order ? sparse_at_[i] : from_start, w, i, wanted);
    }
    for (std::uint64_t b = wanted; b != 0; b &= b - 1) {
      const auto slot = static_cast<std::size_t>(std::countr_zero(b));
      const auto doc = static_cast<std::uint32_t>(w * 64 + slot);
      const double tokens = doc < tokens_.size() ? static_cast<double>(tokens_[doc]) : 0.0;
      double score = 0.0;
      for (std::size_t i = 0; i < k_; ++i) score += bm25_part(idf_[i], static_cast<double>(freq_[slot * k_ + i]), tokens, avgdl_);
      emit(doc, -1.0 * score);
    }
  }

 private:
  double drift(double made_at) const { return std::max(1.0, avgdl_ / made_at); }

  void gather(std::span<const FtsIndex::Posting> postings, std::size_t& at, std::uint32_t w, std::size_t i,
              std::uint64_t wanted) {
    const std::uint32_t first = w * 64, end = first + 64;
    at = seek_posting(postings, at, first);
    for (; at < postings.size() && postings[at].doc < end; ++at) {
      const std::uint32_t slot = postings[at].doc - first;
      if (wanted >> slot & 1) freq_[slot * k_ + i] += postings[at].count;
    }
  }

  const Index& ix_;
  std::size_t k_;
  std::vector<std::shared_ptr<const FtsIndex::PhraseView>> views_;
  std::vector<double> idf_;
  double avgdl_ = 1.0;
  std::uint64_t* in_ = nullptr;
  std::vector<std::uint32_t> blocks_;
  std::vector<std::size_t> dense_at_, sparse_at_, dense_first_;
  std::vector<std::uint32_t> freq_;  // slot-major, words in query order
  std::span<const std::uint32_t> tokens_;  // by row
};

// The best `n` of the matches, as FtsMatching::top gives them, for the copy in memory: a block whose bound
// cannot beat the n-th best kept so far is never scored. The blocks of best bound go first, so the n-th
// best is high from the start.
template <typename Index>
std::vector<FtsIndex::Ranked> FtsMatching::top_by_blocks(const Index& ix, std::span<const std::string> prefixes,
                                                         std::size_t n, FtsIndex::RankingStats* stats) {
  FtsIndex::RankingStats unused;
  FtsIndex::RankingStats& counted = stats ? *stats : unused;
  counted = {};
  std::vector<FtsIndex::Ranked> out;
  if (n == 0 || prefixes.empty() || ix.rows() == 0) return out;
  ViewRanking<Index> ranking(ix, prefixes, nullptr);
  const auto& blocks = ranking.blocks();
  if (blocks.empty()) return out;
  std::vector<double> bound(blocks.size());
  for (std::size_t j = 0; j < blocks.size(); ++j) bound[j] = ranking.bound(blocks[j]);

  BestFew best(n);
  // Only rows of these blocks are offered: their rowids alone are read, not the whole table (8 MB at a
  // million rows) of a file not read yet, all asked of the disk at once.
  ix.prefetch_rowids(blocks);
  const auto offer = [&](std::uint32_t doc, double score) {
    best.offer(doc, doc < ix.docs() ? ix.doc_rowid(doc) : 0, score);
  };
  // A block whose best (a negated sum) is above the n-th kept holds nothing that enters.
  const auto beaten = [&](double b) { return !best.could_enter(-b); };

  std::vector<std::size_t> by_bound(blocks.size());
  std::iota(by_bound.begin(), by_bound.end(), std::size_t{0});
  const std::size_t seeds = std::min(blocks.size(), std::clamp<std::size_t>(n / 4, 2, kSeedBlocks));
  std::partial_sort(by_bound.begin(), by_bound.begin() + static_cast<std::ptrdiff_t>(seeds), by_bound.end(),
                    [&](std::size_t a, std::size_t b) { return bound[a] > bound[b]; });
  std::vector<bool> scored(blocks.size(), false);
  for (std::size_t s = 0; s < seeds; ++s) {
    scored[by_bound[s]] = true;
    ranking.score_block(blocks[by_bound[s]], false, offer);
  }
  counted.blocks = blocks.size();
  counted.scored = seeds;
  for (std::size_t j = 0; j < blocks.size(); ++j) {
    if (scored[j] || beaten(bound[j])) continue;
    ranking.score_block(blocks[j], true, offer);
    ++counted.scored;
  }

  return best.ranked(ix);
}

std::vector<FtsIndex::Match> FtsIndex::match(std::span<const std::string> prefixes) const {
  return FtsMatching::match(*this, prefixes);
}

std::vector<FtsIndex::Ranked> FtsIndex::top(std::span<const std::string> prefixes, std::size_t n,
                                            RankingStats* stats) const {
  return FtsMatching::top_by_blocks(*this, prefixes, n, stats);
}

FtsIndex::Scores FtsIndex::scores(std::span<const std::string> prefixes) const {
  Scores out = FtsMatching::scores(*this, prefixes);
  out.doc_of_id_ = [this](std::string_view id) {
    return doc_of_id_.find(TextIds::key_of(id), id, [this](std::uint32_t d) -> std::string_view { return doc_id_[d]; });
  };
  out.id_of_doc_ = [this](std::uint32_t doc) { return std::string_view(doc_id_[doc]); };
  return out;
}

std::vector<FtsIndex::Match> SavedFtsIndex::match(std::span<const std::string> prefixes) const {
  return FtsMatching::match(*this, prefixes);
}

std::vector<FtsIndex::Ranked> SavedFtsIndex::top(std::span<const std::string> prefixes, std::size_t n,
                                                 FtsIndex::RankingStats* stats) const {
  return FtsMatching::top_by_blocks(*this, prefixes, n, stats);
}

FtsIndex::Scores SavedFtsIndex::scores(std::span<const std::string> prefixes) const {
  FtsIndex::Scores out = FtsMatching::scores(*this, prefixes);
  out.doc_of_id_ = [this](std::string_view id) { return doc_of_id(id); };
  out.id_of_doc_ = [this](std::uint32_t doc) { return doc_id(doc); };
  return out;
}

std::optional<double> FtsIndex::Scores::of_id(std::string_view id) const {
  if (docs_.empty()) return std::nullopt;
  const auto doc = doc_of_id_(id);
  if (!doc) return std::nullopt;
  const auto at = std::lower_bound(docs_.begin(), docs_.end(), *doc);
  if (at == docs_.end() || *at != *doc) return std::nullopt;
  return by_match_[static_cast<std::size_t>(at - docs_.begin())];
}

std::vector<std::string_view> FtsIndex::Scores::ids() const {
  std::vector<std::string_view> out;
  out.reserve(docs_.size());
  for (const auto doc : docs_) out.push_back(id_of_doc_(doc));
  return out;
}

template <typename Index, typename Sized, typename Emit>
void FtsMatching::match_docs(const Index& ix, std::span<const std::string> prefixes, Sized&& sized, Emit&& emit,
                             const std::vector<std::uint64_t>* only) {
  const std::size_t k = prefixes.size();
  if (k == 0 || ix.rows() == 0) return sized(0);

  // Each phrase's words, and the phrases from the one with the fewest rows: the candidates shrink fastest
  // that way.
  std::vector<std::vector<std::uint32_t>> words(k);
  std::vector<std::size_t> weight(k, 0);
  for (std::size_t i = 0; i < k; ++i) {
    words[i] = terms_with_prefix(ix, clip(prefixes[i]));
    if (words[i].empty()) return sized(0);
  }
  for (std::size_t i = 0; i < k; ++i) {
    ix.prefetch_postings(words[i]);
    for (auto id : words[i]) weight[i] += ix.postings(id).size();
  }
  std::vector<std::size_t> order(k);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weight[a] < weight[b]; });

  // Per thread, as searches share the copy under a read lock: the rows one phrase matched (a bit each), the
  // candidates, rows every phrase so far matched (a bit each), and each candidate's count of the phrase at
  // hand. All of it is zero again after each search, even one that stops half-way.
  thread_local std::vector<std::uint64_t> seen_bits;
  thread_local std::vector<std::uint64_t> candidate_bits;
  thread_local std::vector<std::uint32_t> counts;
  const std::size_t n_docs = ix.docs();
  const std::size_t n_words = (n_docs + 63) / 64;
  if (seen_bits.size() < n_words) seen_bits.resize(n_words, 0);
  if (candidate_bits.size() < n_words) candidate_bits.resize(n_words, 0);
  if (counts.size() < n_docs) counts.resize(n_docs, 0);
  std::uint64_t* const seen = seen_bits.data();
  std::uint64_t* const in = candidate_bits.data();
  std::uint32_t* const count = counts.data();
  // A copy that never lost a row needs no look at each row; one that did masks its rows' bits with the
  // bits of the rows in the table, where it keeps them, else looks at each posting's row.
  const bool all_live = static_cast<std::size_t>(ix.rows()) == n_docs;
  // Made (from the rows' flags, a table of a saved file not read yet) only when some row went.
  const std::span<const std::uint64_t> live = all_live ? std::span<const std::uint64_t>() : ix.live_bits();
  const bool mask_live = !all_live && live.size() >= n_words;
  const bool dense_usable = all_live || mask_live;

  std::vector<std::uint32_t> candidates;  // ascending
  struct ZeroScratch {
    std::uint64_t* seen;
    std::uint64_t* in;
    std::uint32_t* count;
    std::size_t words;
    const std::vector<std::uint32_t>& candidates;
    ~ZeroScratch() {
      for (auto doc : candidates) count[doc] = 0;
      std::fill_n(seen, words, 0);
      std::fill_n(in, words, 0);
    }
  } zero_scratch{seen, in, count, n_words, candidates};

  const double n_rows = static_cast<double>(ix.rows());
  const double avgdl = static_cast<double>(ix.live_tokens()) / n_rows;
  // As FTS5: IDF = log((N - n + 0.5) / (n + 0.5)), floored just above zero.
  const auto idf_of = [&](std::size_t hits) {
    const double n_hits = static_cast<double>(hits);
    const double v = std::log((n_rows - n_hits + 0.5) / (n_hits + 0.5));
    return v <= 0.0 ? 1e-6 : v;
  };
  // One phrase's part of a row's score; the sums run in query order, as FTS5's do, so the scores agree to
  // the last bit.
  const auto part = [&](double idf, double f, std::uint32_t doc) {
    return bm25_part(idf, f, static_cast<double>(ix.doc_tokens(doc)), avgdl);
  };

  // First every phrase's rows, which its weight needs however few rows the others leave: the bits of a
  // common word at once, the others' posting by posting. The candidates are the rows every phrase holds.
  std::vector<double> idf(k, 0.0);
  for (std::size_t step = 0; step < k; ++step) {
    const std::size_t i = order[step];
    for (auto id : words[i]) {
      const auto dense = ix.dense_docs(id);
      if (dense_usable && !dense.empty()) {
        const std::size_t n = std::min(dense.size(), n_words);
        for (std::size_t w = 0; w < n; ++w) seen[w] |= dense[w];
        continue;
      }
      for (const auto p : ix.postings(id)) {
        if constexpr (!Index::kTrusted) {
          if (p.doc >= n_docs) continue;
        }
        if (!all_live && !mask_live && !ix.doc_live(p.doc)) continue;
        seen[p.doc >> 6] |= std::uint64_t{1} << (p.doc & 63);
      }
    }
    std::size_t hits = 0, left = 0;
    for (std::size_t w = 0; w < n_words; ++w) {
      std::uint64_t bits = seen[w];
      if (mask_live) bits &= live[w];
      seen[w] = 0;
      hits += static_cast<std::size_t>(std::popcount(bits));
      in[w] = step == 0 ? bits : in[w] & bits;
      left += in[w] != 0;
    }
    idf[i] = idf_of(hits);
    if (left == 0) return sized(0);
  }
  if (only) {
    for (std::size_t w = 0; w < n_words; ++w) in[w] &= w < only->size() ? (*only)[w] : 0;
  }
  for (std::size_t w = 0; w < n_words; ++w) {
    for (std::uint64_t b = in[w]; b != 0; b &= b - 1) {
      candidates.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b))));
    }
  }

  ix.prefetch_docs(candidates);
  // Then the candidates' counts of each phrase: from the postings of a word that holds few rows beside the
  // candidates, else by seeking each candidate in them (skipping, for a common word, those its bits lack).
  const std::size_t m = candidates.size();
  std::vector<double> freq(m * k, 0.0);  // candidate-major, phrases in query order
  const auto has = [](std::span<const std::uint64_t> bits, std::uint32_t doc) {
    return (doc >> 6) < bits.size() && (bits[doc >> 6] >> (doc & 63) & 1) != 0;
  };
  for (std::size_t i = 0; i < k; ++i) {
    for (auto id : words[i]) {
      const auto postings = ix.postings(id);
      if (postings.size() <= kSeekAfterPostings * m) {
        for (const auto p : postings) {
          if constexpr (!Index::kTrusted) {
            if (p.doc >= n_docs) continue;
          }
          if (in[p.doc >> 6] >> (p.doc & 63) & 1) count[p.doc] += p.count;
        }
        continue;
      }
      const auto dense = dense_usable ? ix.dense_docs(id) : std::span<const std::uint64_t>();
      std::size_t at = 0;
      for (const auto doc : candidates) {
        if (!dense.empty() && !has(dense, doc)) continue;
        // The candidates come in row order, so each seek starts where the last ended.
        at = seek_posting(postings, at, doc);
        if (at == postings.size()) break;
        if (postings[at].doc == doc) count[doc] += postings[at].count;
      }
    }
    for (std::size_t c = 0; c < m; ++c) {
      freq[c * k + i] = count[candidates[c]];
      count[candidates[c]] = 0;
    }
  }

  sized(m);
  for (std::size_t c = 0; c < m; ++c) {
    double score = 0.0;
    for (std::size_t i = 0; i < k; ++i) score += part(idf[i], freq[c * k + i], candidates[c]);
    emit(candidates[c], -1.0 * score);
  }
}

std::vector<FtsIndex::FacetMatch> FtsIndex::match_facets(std::span<const std::string> prefixes,
                                                         std::optional<std::string_view> kind,
                                                         std::optional<std::string_view> tag) const {
  return match_facets(prefixes, kind, tag, {}, 0, nullptr);
}

std::vector<FtsIndex::FacetMatch> FtsIndex::match_facets(std::span<const std::string> prefixes,
                                                         std::optional<std::string_view> kind,
                                                         std::optional<std::string_view> tag,
                                                         const std::function<int(std::string_view)>& rank,
                                                         std::size_t first, bool* complete) const {
  std::vector<FacetMatch> out;
  if (complete) *complete = true;
  if (!has_facets()) return out;
  std::uint8_t wanted = kNoFacets;
  if (kind) {
    const auto known = std::find(kinds_.begin(), kinds_.end(), *kind);
    if (known == kinds_.end()) return out;
    wanted = static_cast<std::uint8_t>(known - kinds_.begin());
  }
  const auto passes = [&](std::uint32_t doc) {
    return doc < doc_kind_.size() && doc_kind_[doc] != kNoFacets && (!kind || doc_kind_[doc] == wanted);
  };
  // The rows that pass, a bit each, per thread as searches share the copy.
  thread_local std::vector<std::uint64_t> only;
  only.assign((doc_rowid_.size() + 63) / 64, 0);
  const auto take = [&](std::uint32_t doc) {
    if (passes(doc)) only[doc >> 6] |= std::uint64_t{1} << (doc & 63);
  };
  if (tag) {
    for (auto it = tag_docs_.lower_bound(*tag); it != tag_docs_.end() && it->first.starts_with(*tag); ++it) {
      for (const auto doc : it->second) take(doc);
    }
  } else {
    for (std::uint32_t doc = 0; doc < doc_kind_.size(); ++doc) take(doc);
  }
  if (prefixes.empty() || rows() == 0) return out;
  FtsMatching::ViewRanking<FtsIndex> ranking(*this, prefixes, &only);
  const auto emit = [&](std::uint32_t doc, double score) {
    out.push_back(FacetMatch{doc_id_[doc], kinds_[doc_kind_[doc]], doc_time_[doc], score});
  };
  if (first > 0 && rank) {
    // Ordered by rank and time alone, the first `first` candidates and those tied with the last of them
    // are all that can be first once scores break the ties: only they are scored.
    struct Candidate {
      int rank;
      std::int64_t time;
      std::uint32_t doc;
    };
    std::vector<int> rank_of(kinds_.size());
    for (std::size_t c = 0; c < kinds_.size(); ++c) rank_of[c] = rank(kinds_[c]);
    std::vector<Candidate> candidates;
    for (const auto w : ranking.blocks()) {
      for (std::uint64_t b = ranking.candidates(w); b != 0; b &= b - 1) {
        const auto doc = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b)));
        candidates.push_back(Candidate{rank_of[doc_kind_[doc]], doc_time_[doc], doc});
      }
    }
    if (candidates.size() > first) {
      const auto earlier = [](const Candidate& a, const Candidate& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.time > b.time;
      };
      std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(first - 1), candidates.end(),
                       earlier);
      const Candidate last = candidates[first - 1];
      std::erase_if(candidates, [&](const Candidate& c) { return earlier(last, c); });
      std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.doc < b.doc; });
      if (complete) *complete = false;
      for (std::size_t i = 0; i < candidates.size();) {
        const std::uint32_t w = candidates[i].doc / 64;
        std::uint64_t mask = 0;
        for (; i < candidates.size() && candidates[i].doc / 64 == w; ++i) mask |= std::uint64_t{1} << (candidates[i].doc % 64);
        ranking.score_block(w, true, emit, mask);
      }
      return out;
    }
  }
  for (const auto w : ranking.blocks()) ranking.score_block(w, true, emit);
  return out;
}

}  // namespace velkor::store
