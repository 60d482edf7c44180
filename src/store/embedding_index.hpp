#pragma once
// Approximate nearest-neighbour index over the stored sentence embeddings (an HNSW graph, Euclidean
// distance), and the process-wide slot that holds it between invalidations.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/locked.hpp"

namespace velkor::store {

// Stored form of a vector: its components as consecutive 4-byte little-endian IEEE floats.
std::string encode_embedding(std::span<const float> vector);
// A trailing partial group of bytes is ignored.
std::vector<float> decode_embedding(std::string_view blob);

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

  // Builds over every point whose dimension equals the first point's (others are left out, since the
  // graph reads exactly that many floats from each). Fails on an empty input.
  [[nodiscard]] static Result<std::unique_ptr<EmbeddingIndex>> build(std::vector<Point> points);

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

 private:
  struct Impl;
  explicit EmbeddingIndex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Empty until the first semantic search builds the index. Stores and prunes then bring it up to date point by
// point (refresh_embedding_index); it is emptied, to be rebuilt by the next search, when that is not possible.
struct EmbeddingCache {
  RwLocked<std::shared_ptr<EmbeddingIndex>> slot;
};

}  // namespace velkor::store
