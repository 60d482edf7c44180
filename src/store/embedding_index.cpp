#include "store/embedding_index.hpp"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace velkor::store {
namespace {

// Graph settings: hnswlib's default degree; construction breadth halved from its default of 200, since
// the index is rebuilt after every change of the stored embeddings and recall@10 stays above 0.99 on
// 100,000 vectors (bench/store); the search breadth is raised from its default of 10 for that recall.
constexpr std::size_t kGraphDegree = 16;
constexpr std::size_t kConstructionEf = 100;
constexpr std::size_t kSearchEf = 64;
constexpr std::size_t kRandomSeed = 100;
// Below this many points a single thread builds faster than several.
constexpr std::size_t kParallelBuildThreshold = 2000;
constexpr unsigned kMaxBuildThreads = 4;

std::uint32_t to_little_endian(std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) return v;
  return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}

}  // namespace

std::string encode_embedding(std::span<const float> vector) {
  std::string out(vector.size() * 4, '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits = to_little_endian(std::bit_cast<std::uint32_t>(vector[i]));
    std::memcpy(out.data() + i * 4, &bits, 4);
  }
  return out;
}

std::vector<float> decode_embedding(std::string_view blob) {
  std::vector<float> out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, blob.data() + i * 4, 4);
    out[i] = std::bit_cast<float>(to_little_endian(bits));
  }
  return out;
}

struct EmbeddingIndex::Impl {
  explicit Impl(std::size_t dim, std::size_t capacity)
      : space(dim), graph(&space, capacity, kGraphDegree, kConstructionEf, kRandomSeed), dimension(dim) {}
  hnswlib::L2Space space;
  hnswlib::HierarchicalNSW<float> graph;
  std::vector<std::string> ids;  // label -> entry id
  std::size_t dimension;
  // hnswlib's search bumps unsynchronised statistics counters, so concurrent searches are serialised.
  mutable std::mutex search_mutex;
};

EmbeddingIndex::EmbeddingIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EmbeddingIndex::~EmbeddingIndex() = default;

Result<std::unique_ptr<EmbeddingIndex>> EmbeddingIndex::build(std::vector<Point> points) {
  if (points.empty() || points.front().vector.empty()) {
    return fail(VelkorError::memory("embedding index: no vectors to index"));
  }
  const std::size_t dim = points.front().vector.size();
  std::erase_if(points, [dim](const Point& p) { return p.vector.size() != dim; });
  try {
    auto impl = std::make_unique<Impl>(dim, points.size());
    impl->graph.setEf(kSearchEf);
    impl->ids.reserve(points.size());
    for (auto& p : points) impl->ids.push_back(std::move(p.id));

    const std::size_t n = points.size();
    unsigned threads = 1;
    if (n >= kParallelBuildThreshold) {
      threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxBuildThreads);
    }
    if (threads == 1) {
      for (std::size_t i = 0; i < n; ++i) impl->graph.addPoint(points[i].vector.data(), i);
    } else {
      std::exception_ptr error;
      std::mutex error_mutex;
      std::vector<std::thread> workers;
      for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          try {
            for (std::size_t i = t; i < n; i += threads) impl->graph.addPoint(points[i].vector.data(), i);
          } catch (...) {
            std::lock_guard lock(error_mutex);
            if (!error) error = std::current_exception();
          }
        });
      }
      for (auto& w : workers) w.join();
      if (error) std::rethrow_exception(error);
    }
    return std::unique_ptr<EmbeddingIndex>(new EmbeddingIndex(std::move(impl)));
  } catch (const std::exception& e) {
    return fail(VelkorError::memory(std::string("embedding index build failed: ") + e.what()));
  }
}

std::vector<EmbeddingIndex::Hit> EmbeddingIndex::search(std::span<const float> query, std::size_t k) const {
  std::vector<Hit> hits;
  if (k == 0 || query.size() != impl_->dimension || impl_->ids.empty()) return hits;
  k = std::min(k, impl_->ids.size());
  std::priority_queue<std::pair<float, hnswlib::labeltype>> found;
  try {
    std::lock_guard lock(impl_->search_mutex);
    found = impl_->graph.searchKnn(query.data(), k);
  } catch (const std::exception&) {
    return hits;
  }
  hits.resize(found.size());
  // The queue pops the farthest first.
  for (std::size_t i = found.size(); i-- > 0;) {
    const auto& [dist, label] = found.top();
    hits[i] = Hit{impl_->ids[label], dist};
    found.pop();
  }
  return hits;
}

std::size_t EmbeddingIndex::dimension() const { return impl_->dimension; }
std::size_t EmbeddingIndex::size() const { return impl_->ids.size(); }

}  // namespace velkor::store
