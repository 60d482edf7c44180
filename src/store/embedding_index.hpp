#pragma once
// Approximate nearest-neighbour index over the stored sentence embeddings (an HNSW graph, Euclidean
// distance), and the process-wide slot that holds it between invalidations.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "utils/error.hpp"
#include "utils/locked.hpp"

namespace velkor::store {

class MappedEmbeddingIndex;
struct EmbeddingSnapshot;

// Stored form of a vector: its components as consecutive 4-byte little-endian IEEE floats.
std::string encode_embedding(std::span<const float> vector);
// A trailing partial group of bytes is ignored.
std::vector<float> decode_embedding(std::string_view blob);
// The first out.size() components into `out` (the blob holds at least that many).
void decode_embedding(std::string_view blob, std::span<float> out);

class EmbeddingIndex {
 public:
  struct Point {
    std::string id;
    std::vector<float> vector;
  };
  struct Hit {
    std::string id;
    float distance_sq;  // squared Euclidean distance to the query
  };

  // What a build's walks through the graph measure: 4-bit codes of the vectors (half the memory of the byte
  // codes, for a graph too large for the cache) or byte codes; `automatic` chooses by the number of points.
  enum class BuildWalk { automatic, coarse, fine };

  // Builds over every point whose dimension equals the first point's (others are left out, since the
  // graph reads exactly that many floats from each). Fails on an empty input, and (keeping nothing) once
  // `stop` is stopped. `partition_points`: the size of the parts of the space whose points a build links one
  // part after another; 0 chooses by the number of points (parts of 10,000 points past 200,000 points; a
  // smaller graph is linked in sweeps over all of it).
  [[nodiscard]] static Result<std::unique_ptr<EmbeddingIndex>> build(std::vector<Point> points,
                                                                     std::stop_token stop = {},
                                                                     BuildWalk walk = BuildWalk::automatic,
                                                                     std::size_t partition_points = 0);
  // Builds over ids.size() points of `dimension` floats, the i-th at vector_of(i) (read while the build runs,
  // from several threads at once).
  [[nodiscard]] static Result<std::unique_ptr<EmbeddingIndex>> build(
      std::vector<std::string> ids, std::size_t dimension, const std::function<const float*(std::size_t)>& vector_of,
      std::stop_token stop = {}, BuildWalk walk = BuildWalk::automatic, std::size_t partition_points = 0);

  ~EmbeddingIndex();

  // The k nearest points, nearest first. A query of another dimension finds nothing.
  std::vector<Hit> search(std::span<const float> query, std::size_t k) const;

  // Follow one stored change without a rebuild: `upsert` gives `id` this vector (adding the point or moving
  // it), `remove` takes the point out of the results. Both answer false when the index cannot follow by
  // itself (a vector of another dimension; so many removed points that searches slow down) and must be
  // rebuilt from the table. Safe to call while other threads search.
  bool upsert(std::string_view id, std::span<const float> vector);
  bool remove(std::string_view id);

  std::size_t dimension() const;
  // Points that searches can return.
  std::size_t size() const;

  // The newest change of `memory_embedding_log` (embedding_sync.hpp) the index reflects, and its origin: the
  // database's token and the id that change names (which tells this database's log from another's).
  std::int64_t log_seq() const { return log_seq_.load(std::memory_order_acquire); }
  std::string log_id() const;
  void set_log_position(std::int64_t seq, std::string id);

  // What a save does between the slices it copies (for tests): `between_slices` runs with the index's lock
  // let go, and slices take `points_per_slice` points when set.
  struct SaveProbe {
    std::size_t points_per_slice = 0;
    std::function<void()> between_slices;
  };
  // Saves the index (with its log position) as `file` and a graph file beside it named after a fresh
  // token; `file` is replaced last, in one rename, so a reader finds either the old pair or the new one.
  // Graph files of earlier saves are removed. Searches and changes go on while the graph is written: each
  // waits at most for the copy of one slice of it (about 2 MB) in memory, never for the disk. The file holds
  // the index as it stood at its log position, or later for the points changed meanwhile, which following
  // the log from that position sets right.
  [[nodiscard]] Status save(const std::filesystem::path& file, const SaveProbe& probe) const;
  [[nodiscard]] Status save(const std::filesystem::path& file) const { return save(file, SaveProbe{}); }
  // Reads what save() wrote. Fails on a missing, short or inconsistent file (the graph's links are checked
  // before any search walks them).
  [[nodiscard]] static Result<std::unique_ptr<EmbeddingIndex>> load(const std::filesystem::path& file);

 private:
  struct Impl;
  explicit EmbeddingIndex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::atomic<std::int64_t> log_seq_{0};
};

// Filled by the index worker (Database::start_embedding_index): from the file saved beside the database when
// that file is current, else by a build from the table. Stores and prunes bring it up to date point by point
// (refresh_embedding_index), and so does each search for changes other processes made; it is emptied, and
// the worker asked for a rebuild, when that is not possible. Searches never build it: while it is empty they
// compare the query with every stored vector: those the worker read for its build (`snapshot`) while it
// builds, else the table's. While the saved file is read into memory, searches walk the file itself
// (`saved`) as long as the table has not changed since it was saved.
struct EmbeddingCache {
  RwLocked<std::shared_ptr<EmbeddingIndex>> slot;
  std::atomic<bool> slot_last_found{false};  // what the last look at `slot` that did not wait found

  // Asks the worker, if one runs, for a build (want_build) or a save of the index.
  void request(bool want_build);
  // Asks for a build unless one is under way, wanted or the saved index is being read: for a search that
  // found no index (the table may have had no vectors when the worker last looked).
  void request_build_if_idle();

  // The worker's state, guarded by `mutex`; `changed` wakes the worker and those waiting for an index.
  std::mutex mutex;
  std::condition_variable_any changed;
  bool opening = false;       // the saved file is being mapped: a search waits for that, briefly
  // The worker opens the saved file once the full-text searches under way at the start are done (on a cold
  // disk they would queue behind its reads); a semantic search that waits for the opening sets this, and
  // wakes the search gate, so that the worker opens it at once.
  std::atomic<bool> opening_wanted{false};
  bool loading = false;       // the saved file is being read into memory
  // The saved index as it lies in its file, current at the log position it names: set by the worker once
  // it is mapped and found to be this database's, dropped once the index is in `slot`.
  std::shared_ptr<const MappedEmbeddingIndex> saved;
  bool build_wanted = false;
  bool building = false;
  // Every vector as the build read them, from when they are read until the graph is ready, and whether
  // they are being read (a search waits for that, briefly, rather than reading them too).
  std::shared_ptr<const EmbeddingSnapshot> snapshot;
  bool snapshot_reading = false;
  bool save_wanted = false;
  std::int64_t saved_seq = -1;  // log position of the file on disk; -1: none is current
  std::stop_source stop;
  std::thread worker;
};

}  // namespace velkor::store
