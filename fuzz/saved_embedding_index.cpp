// The nearest-neighbour index saved beside the database, read back at start-up: whatever the index file and
// its graph file hold, the mapped reader and its searches, and the loader that reads the graph into memory,
// answer an index or an error, never a crash or a read outside the files.
//
// Input: the index file's length (two bytes, little-endian), the index file, then the graph file. Seeds
// name the graph file "velkor.db.hnsw.graph-f", which is where the graph is written.

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "store/embedding_index.hpp"
#include "store/mapped_embedding_index.hpp"
#include "temp_folder.hpp"

namespace {

void write(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(static_cast<bool>(out), "cannot write the input's files");
}

// A few queries of the index's dimension: all zeros, all ones, alternating signs.
std::vector<std::vector<float>> queries(std::size_t dim) {
  std::vector<std::vector<float>> out(3, std::vector<float>(dim, 0.0f));
  for (std::size_t i = 0; i < dim; ++i) {
    out[1][i] = 1.0f;
    out[2][i] = i % 2 ? -0.5f : 0.5f;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view input = fuzz::as_text(data, size);
  if (input.size() < 2) return 0;
  const std::size_t index_size = static_cast<unsigned char>(input[0]) | (static_cast<unsigned char>(input[1]) << 8);
  input.remove_prefix(2);
  const std::string_view index = input.substr(0, index_size);
  const std::string_view graph = input.substr(index.size());
  const auto folder = fuzz::temp_folder();
  const auto index_file = folder / "velkor.db.hnsw";
  write(index_file, index);
  write(folder / "velkor.db.hnsw.graph-f", graph);

  if (auto mapped = store::MappedEmbeddingIndex::open(index_file)) {
    for (const auto& q : queries((*mapped)->dimension())) {
      for (std::size_t k : {1u, 10u, 64u}) {
        if (auto hits = (*mapped)->search(q, k)) FUZZ_CHECK(hits->size() <= k, "more hits than asked for");
      }
    }
  }
  if (auto loaded = store::EmbeddingIndex::load(index_file)) {
    for (const auto& q : queries((*loaded)->dimension())) {
      FUZZ_CHECK((*loaded)->search(q, 10).size() <= 10, "more hits than asked for");
    }
  }
  return 0;
}
