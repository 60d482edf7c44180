#pragma once
// The nearest-neighbour index saved beside the database (embedding_saved_form.hpp), searched where it lies:
// the graph file is mapped, not read, so a search can start as soon as the small index file is read, while
// the index worker reads the graph into memory (which takes a copy of every vector) in the background.
//
// Read-only: it answers for the table as it was when the index was saved, so it is asked only while the
// embedding log has not moved past the saved position. It walks the graph exactly as the index in memory
// does (hnswlib's search, the same distance code), so both answer the same, to the last bit of the distances.
// The file is outside input: every list and link a search reaches is checked before it is followed, and a
// search that meets one outside the graph fails instead.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "store/embedding_index.hpp"
#include "utils/error.hpp"

namespace velkor::store {

class MappedEmbeddingIndex {
 public:
  // Reads the index file and maps its graph. Fails on a missing or damaged index file, or a graph file whose
  // header or size does not fit it.
  [[nodiscard]] static Result<std::unique_ptr<MappedEmbeddingIndex>> open(const std::filesystem::path& file);

  MappedEmbeddingIndex(const MappedEmbeddingIndex&) = delete;
  MappedEmbeddingIndex& operator=(const MappedEmbeddingIndex&) = delete;
  ~MappedEmbeddingIndex();

  // The largest k searched as the index in memory searches it (past the search breadth, that one also
  // depends on how many points are removed, which the file does not say without a read of every point).
  static std::size_t max_k();

  // The k nearest points, nearest first, as EmbeddingIndex::search answers on the index that was saved. A
  // query of another dimension finds nothing; a k above max_k() and a damaged graph are errors.
  [[nodiscard]] Result<std::vector<EmbeddingIndex::Hit>> search(std::span<const float> query, std::size_t k) const;

  std::size_t dimension() const;
  // The log position and origin the index was saved at (see EmbeddingIndex::log_seq).
  std::int64_t log_seq() const;
  const std::string& log_id() const;
  // The graph file the index file names (mapped by this object).
  const std::filesystem::path& graph_file() const;

 private:
  struct Impl;
  explicit MappedEmbeddingIndex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::store
