#pragma once
// The saved form of the nearest-neighbour index (embedding_index.hpp), as both of its readers take it: the
// loader that rebuilds the index in memory and the mapped index that searches the file where it lies.
//
// The index file holds, in this machine's byte order: the magic text, the log position and its id, the
// dimension, the point count, the graph file's name (beside the index file) and the entry id of every label
// in label order, each id as a 32-bit length and its bytes. The graph file is hnswlib's own format: a header
// of fixed fields, every point's level-0 record (neighbour list, vector, label) in a row, then for each point
// the size of its upper-level lists and the lists. Which points are removed is part of the graph (hnswlib's
// mark in the level-0 list's header).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace velkor::store::saved_embedding {

inline constexpr std::string_view kMagic = "velkor-embedding-index 1\n";
inline constexpr std::string_view kGraphSuffix = ".graph-";
// Search breadth of every search of the index, saved or in memory (see embedding_index.cpp), by the points
// of the graph (removed ones included): kSearchEf up to kSearchEfPoints, then growing as the points to the
// power kSearchEfGrowth, since at a fixed breadth the share of the true nearest a walk finds falls as the
// graph grows. On clustered 384-dimension vectors, recall@10 was 0.998 at 100,000 points with 64; at a
// million, on the wider graph a build of that many makes (embedding_index.cpp), 0.97 with 203 and 0.98
// with 256 (the power's choice; p99 1.4 ms); the breadth stops at kMaxSearchEf, past which a graph finds
// no more.
inline constexpr std::size_t kSearchEf = 64;
inline constexpr std::size_t kSearchEfPoints = 100'000;
inline constexpr double kSearchEfGrowth = 0.6;
inline constexpr std::size_t kMaxSearchEf = 512;
std::size_t search_ef(std::size_t points);

// What the index file says.
struct IndexFile {
  std::int64_t log_seq = 0;
  std::string log_id;
  std::size_t dimension = 0;
  std::filesystem::path graph_file;
  std::string bytes;                    // the file itself
  std::vector<std::uint32_t> id_begin;  // of each label's id in `bytes`
  std::vector<std::uint32_t> id_size;

  std::size_t count() const { return id_begin.size(); }
  std::string_view id(std::size_t label) const { return std::string_view(bytes).substr(id_begin[label], id_size[label]); }
};
// Fails on a missing or damaged file, or one whose graph file would not lie beside it.
[[nodiscard]] Result<IndexFile> read_index_file(const std::filesystem::path& file);

// The graph file's header, in hnswlib's order.
struct GraphHeader {
  std::size_t offset_level0, max_elements, count, size_per_element, label_offset, offset_data;
  int max_level;
  unsigned enter_point;
  std::size_t max_m, max_m0, m;
  double mult;
  std::size_t ef_construction;
};
inline constexpr std::size_t kGraphHeaderBytes = 6 * sizeof(std::size_t) + sizeof(int) + sizeof(unsigned) +
                                                 3 * sizeof(std::size_t) + sizeof(double) + sizeof(std::size_t);
// Reads the header from the first kGraphHeaderBytes of `bytes` and checks it against the index file's
// dimension and point count and the graph file's size, so the points' records all lie inside the file.
[[nodiscard]] Result<GraphHeader> read_graph_header(std::string_view bytes, std::uint64_t file_size,
                                                    const std::filesystem::path& graph_file, std::size_t dimension,
                                                    std::size_t count);

// The squared Euclidean distance of two vectors of `dimension` floats, as the index in memory computes it
// (vector_distance.hpp, through the hnswlib space defined where hnswlib is included: its header can be in one
// file of the program only).
class L2Distance {
 public:
  explicit L2Distance(std::size_t dimension);
  float operator()(const void* a, const void* b) const { return fn_(a, b, &dimension_); }

 private:
  using Fn = float (*)(const void*, const void*, const void*);
  std::size_t dimension_;
  Fn fn_;
};

}  // namespace velkor::store::saved_embedding
