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
  static Result<std::unique_ptr<EmbeddingIndex>> build(std::vector<Point> points);

  ~EmbeddingIndex();

  // The k nearest points, nearest first. A query of another dimension finds nothing.
  std::vector<Hit> search(std::span<const float> query, std::size_t k) const;

  std::size_t dimension() const;
  std::size_t size() const;

 private:
  struct Impl;
  explicit EmbeddingIndex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Empty until the first semantic search builds the index; emptied whenever stored embeddings change.
struct EmbeddingCache {
  RwLocked<std::shared_ptr<const EmbeddingIndex>> slot;
};

}  // namespace velkor::store
