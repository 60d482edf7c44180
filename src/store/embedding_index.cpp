#include "store/embedding_index.hpp"

#include <hnswlib/hnswlib.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "store/embedding_saved_form.hpp"
#include "store/mapped_embedding_index.hpp"
#include "store/saved_bytes.hpp"
#include "store/vector_distance.hpp"
#include "utils/fs.hpp"
#include "utils/uuid.hpp"

namespace velkor::store {
namespace {

// Graph settings: hnswlib's default degree; construction breadth halved from its default of 200, since
// a full build (first search, or after an index it could not follow) stays well under a minute at 100,000
// vectors and recall@10 stays above 0.99 (bench/store); the search breadth (saved_embedding::search_ef)
// grows with the points for that recall. A graph built over more than kWideGraphPoints takes a wider
// degree: at a million clustered 384-dimension vectors, degree 16 found no more than 0.98 of the true
// top 10 however wide the search (0.95 at breadth 200), degree 24 found 0.98 at 200, and its build took
// no longer on the same cores (255 s against 328 s), its walks reaching their place in fewer steps.
constexpr std::size_t kGraphDegree = 16;
constexpr std::size_t kWideGraphDegree = 24;
constexpr std::size_t kWideGraphPoints = 200'000;
constexpr std::size_t kConstructionEf = 100;
using saved_embedding::search_ef;
constexpr std::size_t kRandomSeed = 100;
// Below this many points a single thread builds faster than several.
constexpr std::size_t kParallelBuildThreshold = 2000;
constexpr unsigned kMaxBuildThreads = 4;

// The processors this process may run on (its affinity, which a pinned process narrows), at most
// kMaxBuildThreads: threads past them only take turns at the graph's locks.
unsigned build_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const long cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                                   : static_cast<long>(std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::clamp<long>(cpus, 1, kMaxBuildThreads));
}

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
  decode_embedding(blob, out);
  return out;
}

void decode_embedding(std::string_view blob, std::span<float> out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), blob.data(), out.size() * 4);
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, blob.data() + i * 4, 4);
      out[i] = std::bit_cast<float>(to_little_endian(bits));
    }
  }
}

// Removed points stay in the graph (hnswlib only marks them); past this share of all points a rebuild is
// due, since searches still walk through them. A small graph never needs one for so few.
constexpr std::size_t kMaxRemovedShare = 4;  // one point in four
constexpr std::size_t kRemovedAlwaysKept = 64;

// Room for points stored after a build: growing copies the whole graph, so it grows by an eighth at a time.
std::size_t with_headroom(std::size_t n) { return n + n / 8 + 64; }

// hnswlib's Euclidean space with the distance of vector_distance.hpp: its own code is SSE at most (and plain
// in sanitized builds), where most of a build's or a search's time goes.
class L2Space final : public hnswlib::SpaceInterface<float> {
 public:
  explicit L2Space(std::size_t dimension) : dimension_(dimension) {}
  std::size_t get_data_size() override { return dimension_ * sizeof(float); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return &distance; }
  void* get_dist_func_param() override { return &dimension_; }

  static float distance(const void* a, const void* b, const void* dimension) {
    return l2_squared(static_cast<const float*>(a), static_cast<const float*>(b),
                      *static_cast<const std::size_t*>(dimension));
  }

 private:
  std::size_t dimension_;
};

// Asks for the graph's level-0 records (every point's vector and links, 1.7 GB at a million 384-dimension
// points) to be backed by huge pages: a build or a walk reads them at random, and with 4 KiB pages most of
// those reads also miss the address translation cache (a million-point build took 288 s instead of 351 s).
// Only the pages not yet touched are affected, so it is done before the first point is added.
namespace {
void prefer_huge_pages(const hnswlib::HierarchicalNSW<float>& graph) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(graph.data_level0_memory_);
  const std::uintptr_t end = begin + graph.max_elements_ * graph.size_data_per_element_;
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = end & ~(page - 1);
  // A hint: where the system has no huge pages to give, the graph works the same on small ones.
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}
}  // namespace

struct EmbeddingIndex::Impl {
  Impl(std::size_t dim, std::size_t capacity, std::size_t degree)
      : space(dim), graph(&space, capacity, degree, kConstructionEf, kRandomSeed), dimension(dim) {
    prefer_huge_pages(graph);
  }
  // Reads a graph file saved by hnswlib, with room for `capacity` points.
  Impl(std::size_t dim, const std::string& graph_file, std::size_t capacity)
      : space(dim), graph(&space, graph_file, false, capacity), dimension(dim) {}
  L2Space space;
  hnswlib::HierarchicalNSW<float> graph;
  std::vector<std::string> ids;                            // label -> entry id
  std::unordered_map<std::string, hnswlib::labeltype> labels;  // entry id -> label
  std::unordered_set<hnswlib::labeltype> removed;
  std::size_t dimension;
  std::string log_id;  // guarded by mutex
  // Searches and changes take turns: hnswlib's search is not safe against a resize, and its visited-list
  // pool and statistics are shared.
  mutable std::mutex mutex;
};

EmbeddingIndex::EmbeddingIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EmbeddingIndex::~EmbeddingIndex() = default;

// Points added between two looks at the stop while building.
constexpr std::size_t kPointsPerStopCheck = 256;

Result<std::unique_ptr<EmbeddingIndex>> EmbeddingIndex::build(std::vector<Point> points, std::stop_token stop) {
  if (points.empty() || points.front().vector.empty()) {
    return fail(VelkorError::memory("embedding index: no vectors to index"));
  }
  const std::size_t dim = points.front().vector.size();
  std::erase_if(points, [dim](const Point& p) { return p.vector.size() != dim; });
  std::vector<std::string> ids;
  ids.reserve(points.size());
  for (auto& p : points) ids.push_back(std::move(p.id));
  return build(std::move(ids), dim, [&](std::size_t i) { return points[i].vector.data(); }, stop);
}

Result<std::unique_ptr<EmbeddingIndex>> EmbeddingIndex::build(std::vector<std::string> ids, std::size_t dim,
                                                              const std::function<const float*(std::size_t)>& vector_of,
                                                              std::stop_token stop) {
  if (ids.empty() || dim == 0) return fail(VelkorError::memory("embedding index: no vectors to index"));
  try {
    const std::size_t n = ids.size();
    auto impl = std::make_unique<Impl>(dim, with_headroom(n), n > kWideGraphPoints ? kWideGraphDegree : kGraphDegree);
    impl->labels.reserve(n);
    for (std::size_t i = 0; i < n; ++i) impl->labels.emplace(ids[i], i);
    impl->ids = std::move(ids);

    unsigned threads = 1;
    if (n >= kParallelBuildThreshold) threads = build_threads();
    if (threads == 1) {
      for (std::size_t i = 0; i < n; ++i) {
        if (i % kPointsPerStopCheck == 0 && stop.stop_requested()) break;
        impl->graph.addPoint(vector_of(i), i);
      }
    } else {
      std::exception_ptr error;
      std::mutex error_mutex;
      std::vector<std::thread> workers;
      for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          try {
            for (std::size_t i = t, added = 0; i < n; i += threads, ++added) {
              if (added % kPointsPerStopCheck == 0 && stop.stop_requested()) return;
              impl->graph.addPoint(vector_of(i), i);
            }
          } catch (...) {
            std::lock_guard lock(error_mutex);
            if (!error) error = std::current_exception();
          }
        });
      }
      for (auto& w : workers) w.join();
      if (error) std::rethrow_exception(error);
    }
    if (stop.stop_requested()) return fail(VelkorError::memory("embedding index build cancelled"));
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
  impl_->graph.setEf(search_ef(impl_->ids.size()));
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

std::string EmbeddingIndex::log_id() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log_id;
}

void EmbeddingIndex::set_log_position(std::int64_t seq, std::string id) {
  std::lock_guard lock(impl_->mutex);
  impl_->log_id = std::move(id);
  log_seq_.store(seq, std::memory_order_release);
}

// ---- saved form (embedding_saved_form.hpp) ----

saved_embedding::L2Distance::L2Distance(std::size_t dimension) : dimension_(dimension), fn_(&L2Space::distance) {}

namespace {

using saved_embedding::kGraphSuffix;
using saved_embedding::kMagic;

// Every link of the loaded graph names a point of it that has the link's level, the entry point stands on
// the top level, and every label names an id, so no search walks off the graph (hnswlib's descent reads the
// upper lists of whatever point a link names, at the link's level).
bool graph_links_valid(const hnswlib::HierarchicalNSW<float>& g, std::size_t ids) {
  const std::size_t n = g.cur_element_count;
  if (g.label_lookup_.size() != n) return false;
  if (n > 0 && g.element_levels_[g.enterpoint_node_] != g.maxlevel_) return false;
  auto list_valid = [&](const hnswlib::linklistsizeint* list, std::size_t max, int level) {
    const std::size_t size = *reinterpret_cast<const unsigned short*>(list);
    if (size > max) return false;
    const auto* links = reinterpret_cast<const hnswlib::tableint*>(list + 1);
    for (std::size_t j = 0; j < size; ++j) {
      if (links[j] >= n || g.element_levels_[links[j]] < level) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char* element = g.data_level0_memory_ + i * g.size_data_per_element_ + g.offsetLevel0_;
    hnswlib::labeltype label = 0;
    std::memcpy(&label, element + g.label_offset_, sizeof label);
    if (label >= ids) return false;
    const int levels = g.element_levels_[i];
    if (levels > g.maxlevel_) return false;
    if (!list_valid(reinterpret_cast<const hnswlib::linklistsizeint*>(element), g.maxM0_, 0)) return false;
    for (int l = 1; l <= levels; ++l) {
      const char* list = g.linkLists_[i] + (l - 1) * g.size_links_per_element_;
      if (!list_valid(reinterpret_cast<const hnswlib::linklistsizeint*>(list), g.maxM_, l)) return false;
    }
  }
  return true;
}

// Creates `path` for the owner only, so the graph (the user's own text, embedded) is never readable by others.
Status create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(VelkorError::memory(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno))));
  ::close(fd);
  return {};
}

}  // namespace

Status EmbeddingIndex::save(const std::filesystem::path& file) const {
  namespace fs = std::filesystem;
  const std::string graph_name = file.filename().string() + std::string(kGraphSuffix) + new_uuid_v4();
  const fs::path graph_file = file.parent_path() / graph_name;
  std::string meta;
  {
    std::lock_guard lock(impl_->mutex);
    if (auto st = create_private_file(graph_file); !st) return st;
    try {
      impl_->graph.saveIndex(graph_file.string());
    } catch (const std::exception& e) {
      std::error_code ec;
      fs::remove(graph_file, ec);
      return fail(VelkorError::memory(std::string("embedding index not saved: ") + e.what()));
    }
    meta.append(kMagic);
    put_pod(meta, static_cast<std::int64_t>(log_seq()));
    put_text(meta, impl_->log_id);
    put_pod(meta, static_cast<std::uint64_t>(impl_->dimension));
    put_pod(meta, static_cast<std::uint64_t>(impl_->ids.size()));
    put_text(meta, graph_name);
    for (const auto& id : impl_->ids) {
      put_text(meta, id);
    }
  }
  // hnswlib's writer reports no failure: a graph file cut short (a full disk) is refused by load().
  if (auto st = write_file_atomic(file, meta, fs::perms::owner_read | fs::perms::owner_write); !st) {
    std::error_code ec;
    fs::remove(graph_file, ec);
    return st;
  }
  // Graph files of earlier saves (and of saves a crash cut short) go.
  std::error_code ec;
  const std::string prefix = file.filename().string() + std::string(kGraphSuffix);
  for (const auto& entry : fs::directory_iterator(file.parent_path().empty() ? "." : file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name != graph_name) fs::remove(entry.path(), ec);
  }
  return {};
}

Result<std::unique_ptr<EmbeddingIndex>> EmbeddingIndex::load(const std::filesystem::path& file) {
  auto saved = saved_embedding::read_index_file(file);
  if (!saved) return fail(saved.error());
  auto bad = [&](std::string_view why) {
    return fail(VelkorError::memory(fmt::format("saved embedding index {}: {}", file.string(), why)));
  };
  const std::size_t dim = saved->dimension;
  const std::size_t count = saved->count();
  std::vector<std::string> ids(count);
  for (std::size_t label = 0; label < count; ++label) ids[label] = saved->id(label);
  const std::int64_t seq = saved->log_seq;
  std::string log_id = std::move(saved->log_id);
  const auto graph_file = saved->graph_file;
  // The mapped reader's checks of the graph's header and of the sizes of its upper levels, before hnswlib's
  // loader trusts them (it allocates by those sizes and would keep what it cannot free).
  if (auto mapped = MappedEmbeddingIndex::open(file); !mapped) return fail(mapped.error());
  try {
    auto impl = std::make_unique<Impl>(dim, graph_file.string(), with_headroom(count));
    auto& graph = impl->graph;
    if (!graph_links_valid(graph, ids.size())) return bad("links outside the graph");
    graph.num_deleted_ = 0;  // the loading constructor leaves it unset
    for (std::size_t i = 0; i < graph.cur_element_count; ++i) {
      if (graph.isMarkedDeleted(i)) {
        ++graph.num_deleted_;
        impl->removed.insert(graph.getExternalLabel(i));
      }
    }
    impl->labels.reserve(ids.size());
    for (std::size_t label = 0; label < ids.size(); ++label) {
      if (!impl->labels.emplace(ids[label], label).second) return bad("an id stands twice");
    }
    impl->ids = std::move(ids);
    std::unique_ptr<EmbeddingIndex> index(new EmbeddingIndex(std::move(impl)));
    index->set_log_position(seq, std::move(log_id));
    return index;
  } catch (const std::exception& e) {
    return bad(e.what());
  }
}

std::size_t EmbeddingIndex::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ids.size() - impl_->removed.size();
}

}  // namespace velkor::store
