#pragma once
// How the nearest-neighbour index (embedding_index.hpp) follows `memory_embeddings`: triggers record every
// change of the table in `memory_embedding_log`, whichever connection or process made it, so an index that
// knows the last change it reflects (a saved one, read back at start-up, or one another process's writes
// went past) can be brought up to date by the ids changed since, and an index the log no longer reaches
// back to is known to be stale.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/embedding_index.hpp"
#include "utils/error.hpp"

namespace velkor::store {

class Connection;

// The log and the triggers that fill it; each trigger also drops what falls out of the newest
// kEmbeddingLogKeep changes.
inline constexpr std::int64_t kEmbeddingLogKeep = 8192;
inline constexpr std::string_view kCreateEmbeddingLog = R"(
CREATE TABLE IF NOT EXISTS memory_embedding_log (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS memory_embeddings_log_insert AFTER INSERT ON memory_embeddings BEGIN
    INSERT INTO memory_embedding_log(id) VALUES (NEW.id);
    DELETE FROM memory_embedding_log WHERE seq <= last_insert_rowid() - 8192;
END;
CREATE TRIGGER IF NOT EXISTS memory_embeddings_log_update AFTER UPDATE ON memory_embeddings BEGIN
    INSERT INTO memory_embedding_log(id) SELECT OLD.id WHERE OLD.id IS NOT NEW.id;
    INSERT INTO memory_embedding_log(id) VALUES (NEW.id);
    DELETE FROM memory_embedding_log WHERE seq <= last_insert_rowid() - 8192;
END;
CREATE TRIGGER IF NOT EXISTS memory_embeddings_log_delete AFTER DELETE ON memory_embeddings BEGIN
    INSERT INTO memory_embedding_log(id) VALUES (OLD.id);
    DELETE FROM memory_embedding_log WHERE seq <= last_insert_rowid() - 8192;
END)";

// The newest logged change as `conn` sees it (0 when none) with the id it names, and the oldest one still kept.
struct EmbeddingLogSpan {
  std::int64_t oldest = 0;
  std::int64_t newest = 0;
  std::string newest_id;
};
[[nodiscard]] Result<EmbeddingLogSpan> embedding_log_span(Connection& conn);

// Applies to `index` every change logged after its position, reading the vectors in `conn`'s current
// transaction, and moves its position to the newest change. False when the index cannot follow: the log
// no longer reaches back to it, or it is ahead of the log (another file), or a change is one it cannot take;
// the index is then stale and must be rebuilt. With `check_origin` (an index read from a file) it is also
// false when the log holds another id at the index's position, or, for an index saved before any change was
// logged, when the index then holds another number of points than the table has vectors of its dimension:
// the file was saved for another database.
[[nodiscard]] Result<bool> catch_up_embedding_index(Connection& conn, EmbeddingIndex& index, bool check_origin = false);

// Whether an index saved at log position `seq` with origin `log_id` (EmbeddingIndex::log_id) holds exactly
// the table as `conn` sees it: the newest logged change is that one, and it is this database's. False for an
// index saved before any change was logged (only a count of the table's vectors could tell; a load checks
// that).
[[nodiscard]] Result<bool> embedding_log_at(Connection& conn, std::int64_t seq, std::string_view log_id);

// Every stored vector of one dimension (the first row's, the one a build keeps) in blocks of consecutive
// floats, with the newest logged change, read in one transaction: what a build starts from, and what
// searches scan while the graph is built (snapshot_nearest), instead of reading the table again.
struct EmbeddingSnapshot {
  struct FreeBlock {
    void operator()(float* block) const;
  };
  // Whole huge pages where the system gives them: faulting in a hundred and fifty megabytes 4 KiB at a time
  // takes longer than reading them from the table.
  using Block = std::unique_ptr<float[], FreeBlock>;
  // Room for `rows` vectors of `dimension` floats; empty when out of memory.
  static Block new_block(std::size_t rows, std::size_t dimension);

  std::size_t dimension = 0;
  std::size_t block_rows = 0;  // vectors in a block: a few megabytes of them
  std::vector<std::string> ids;
  std::vector<Block> blocks;  // block_rows vectors each, the last one filled in part
  std::int64_t log_seq = 0;
  std::string log_id;

  std::size_t size() const { return ids.size(); }
  const float* vector(std::size_t i) const { return blocks[i / block_rows].get() + (i % block_rows) * dimension; }
};
[[nodiscard]] Result<EmbeddingSnapshot> read_embedding_snapshot(Connection& conn);

// The `k` stored vectors nearest to `query` (of its dimension), nearest first, by comparing it with every
// one: what searches answer while no index is ready.
struct ExactHit {
  std::string id;
  float distance_sq;
};
[[nodiscard]] Result<std::vector<ExactHit>> exact_nearest(Connection& conn, std::span<const float> query, std::size_t k);

// The same answer from `snapshot`: its vectors, less those of the ids the log names as changed since it was
// read, and those ids' vectors as `conn` sees them now (the log and those rows read in one transaction).
// Nothing when the snapshot cannot tell: a query of another dimension, a log that no longer reaches back to
// it or is behind it.
[[nodiscard]] Result<std::optional<std::vector<ExactHit>>> snapshot_nearest(Connection& conn,
                                                                             const EmbeddingSnapshot& snapshot,
                                                                             std::span<const float> query, std::size_t k);

}  // namespace velkor::store
