#include "store/embedding_index.hpp"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace velkor::store {
namespace {

// Graph settings: hnswlib's default degree; construction breadth halved from its default of 200, since
// a full build (first search, or after an index it could not follow) stays well under a minute at 100,000
// vectors and recall@10 stays above 0.99 (bench/store); the search breadth is raised from its default of
// 10 for that recall.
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

// Removed points stay in the graph (hnswlib only marks them); past this share of all points a rebuild is
// due, since searches still walk through them. A small graph never needs one for so few.
constexpr std::size_t kMaxRemovedShare = 4;  // one point in four
constexpr std::size_t kRemovedAlwaysKept = 64;

// Room for points stored after a build: growing copies the whole graph, so it grows by an eighth at a time.
std::size_t with_headroom(std::size_t n) { return n + n / 8 + 64; }

struct EmbeddingIndex::Impl {
  explicit Impl(std::size_t dim, std::size_t capacity)
      : space(dim), graph(&space, capacity, kGraphDegree, kConstructionEf, kRandomSeed), dimension(dim) {}
  hnswlib::L2Space space;
  hnswlib::HierarchicalNSW<float> graph;
  std::vector<std::string> ids;                            // label -> entry id
  std::unordered_map<std::string, hnswlib::labeltype> labels;  // entry id -> label
  std::unordered_set<hnswlib::labeltype> removed;
  std::size_t dimension;
  // Searches and changes take turns: hnswlib's search is not safe against a resize, and its visited-list
  // pool and statistics are shared.
  mutable std::mutex mutex;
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
    auto impl = std::make_unique<Impl>(dim, with_headroom(points.size()));
    impl->graph.setEf(kSearchEf);
    impl->ids.reserve(points.size());
    for (auto& p : points) {
      impl->labels.emplace(p.id, impl->ids.size());
      impl->ids.push_back(std::move(p.id));
    }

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
  if (k == 0 || query.size() != impl_->dimension) return hits;
  std::priority_queue<std::pair<float, hnswlib::labeltype>> found;
  std::lock_guard lock(impl_->mutex);
  k = std::min(k, impl_->ids.size() - impl_->removed.size());
  if (k == 0) return hits;
  try {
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

bool EmbeddingIndex::upsert(std::string_view id, std::span<const float> vector) {
  if (vector.size() != impl_->dimension) return false;
  std::lock_guard lock(impl_->mutex);
  auto& graph = impl_->graph;
  try {
    if (auto it = impl_->labels.find(std::string(id)); it != impl_->labels.end()) {
      // hnswlib moves an existing label in place, and takes back a removed one.
      graph.addPoint(vector.data(), it->second);
      impl_->removed.erase(it->second);
      return true;
    }
    if (graph.cur_element_count >= graph.max_elements_) graph.resizeIndex(with_headroom(graph.max_elements_));
    const hnswlib::labeltype label = impl_->ids.size();
    impl_->ids.emplace_back(id);
    impl_->labels.emplace(impl_->ids.back(), label);
    try {
      graph.addPoint(vector.data(), label);
    } catch (...) {
      impl_->labels.erase(impl_->ids.back());
      impl_->ids.pop_back();
      throw;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool EmbeddingIndex::remove(std::string_view id) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->labels.find(std::string(id));
  if (it == impl_->labels.end() || impl_->removed.contains(it->second)) return true;
  try {
    impl_->graph.markDelete(it->second);
  } catch (const std::exception&) {
    return false;
  }
  impl_->removed.insert(it->second);
  const std::size_t removed = impl_->removed.size();
  return removed <= kRemovedAlwaysKept || removed * kMaxRemovedShare <= impl_->ids.size();
}

std::size_t EmbeddingIndex::dimension() const { return impl_->dimension; }

std::size_t EmbeddingIndex::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ids.size() - impl_->removed.size();
}

}  // namespace velkor::store
