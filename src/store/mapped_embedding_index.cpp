#include "store/mapped_embedding_index.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <queue>
#include <utility>

#include "store/embedding_saved_form.hpp"
#include "store/guarded_mapping.hpp"

namespace velkor::store {
namespace {

using saved_embedding::kSearchEf;
constexpr unsigned char kDeleteMark = 0x01;  // hnswlib's, in the third byte of a level-0 list's header
// Candidates beside the one being walked whose neighbours a search on a cold disk asks for ahead.
constexpr std::size_t kLookahead = 7;

VelkorError damaged(const std::filesystem::path& file, std::string_view why) {
  return VelkorError::memory(fmt::format("saved embedding graph {}: {}", file.string(), why));
}

}  // namespace

struct MappedEmbeddingIndex::Impl {
  explicit Impl(std::size_t dim) : distance_of(dim) {}

  saved_embedding::L2Distance distance_of;
  saved_embedding::IndexFile saved;
  saved_embedding::GraphHeader header{};
  // Searched while another process may cut the file short: every byte read from it is checked where used.
  std::unique_ptr<GuardedMapping> mapping;
  const char* map = nullptr;
  std::size_t map_size = 0;
  const char* level0 = nullptr;
  std::size_t upper_list_bytes = 0;   // one upper level's list: header and max_m links
  std::vector<std::uint64_t> upper;   // of each point, the offset of its upper lists in the map
  std::vector<std::uint8_t> levels;   // of each point, its top level
  // Whether records of the graph are still on the disk only, by a look at a few of them: a search then asks
  // for the records of all the neighbours it is about to compare at once, so that their reads overlap
  // instead of following one another. On a warm page cache that request costs more than it saves.
  bool looks_cold(std::uint64_t seed) const {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t count = saved.count();
    for (std::uint64_t i = 0; i < 4 && count > 0; ++i) {
      const auto point = static_cast<std::uint32_t>((seed + i * 0x9E3779B97F4A7C15ull) % count);
      const auto at = reinterpret_cast<std::uintptr_t>(record(point)) & ~(page - 1);
      unsigned char resident = 0;
      if (::mincore(reinterpret_cast<void*>(at), page, &resident) == 0 && (resident & 1) == 0) return true;
    }
    return false;
  }

  // Asks the system to start reading the records of the points of `list` that `visited`, when given, does
  // not mark, nor `asked` (which marks them).
  void prefetch(const char* list, std::size_t size, const std::uint8_t* visited, std::size_t count,
                std::uint8_t* asked = nullptr) const {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t j = 0; j < size; ++j) {
      const std::uint32_t point = link(list, j);
      if (point >= count || (visited != nullptr && visited[point])) continue;
      if (asked != nullptr) {
        if (asked[point]) continue;
        asked[point] = 1;
      }
      const auto begin = reinterpret_cast<std::uintptr_t>(record(point)) & ~(page - 1);
      const auto end = reinterpret_cast<std::uintptr_t>(record(point)) + header.size_per_element;
      (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_WILLNEED);
    }
  }

  const char* record(std::uint32_t point) const { return level0 + point * header.size_per_element; }
  const void* vector(std::uint32_t point) const { return record(point) + header.offset_data; }
  float distance(const void* query, std::uint32_t point) const {
    return distance_of(query, vector(point));
  }
  bool removed(std::uint32_t point) const {
    return (static_cast<unsigned char>(record(point)[2]) & kDeleteMark) != 0;
  }
  std::uint64_t label(std::uint32_t point) const {
    std::uint64_t out = 0;
    std::memcpy(&out, record(point) + header.label_offset, sizeof out);
    return out;
  }
  // The list of `point` at `level`, or null when the point has no such level.
  const char* list(std::uint32_t point, int level) const {
    if (level == 0) return record(point);
    if (level > levels[point]) return nullptr;
    return map + upper[point] + static_cast<std::size_t>(level - 1) * upper_list_bytes;
  }
  static std::uint16_t list_size(const char* list) {
    std::uint16_t n = 0;
    std::memcpy(&n, list, sizeof n);
    return n;
  }
  static std::uint32_t link(const char* list, std::size_t j) {
    std::uint32_t out = 0;
    std::memcpy(&out, list + sizeof(std::uint32_t) * (j + 1), sizeof out);
    return out;
  }
};

MappedEmbeddingIndex::MappedEmbeddingIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MappedEmbeddingIndex::~MappedEmbeddingIndex() = default;

std::size_t MappedEmbeddingIndex::max_k() { return kSearchEf; }
std::size_t MappedEmbeddingIndex::dimension() const { return impl_->saved.dimension; }
std::int64_t MappedEmbeddingIndex::log_seq() const { return impl_->saved.log_seq; }
const std::string& MappedEmbeddingIndex::log_id() const { return impl_->saved.log_id; }
const std::filesystem::path& MappedEmbeddingIndex::graph_file() const { return impl_->saved.graph_file; }

Result<std::unique_ptr<MappedEmbeddingIndex>> MappedEmbeddingIndex::open(const std::filesystem::path& file) {
  auto saved = saved_embedding::read_index_file(file);
  if (!saved) return fail(saved.error());
  auto impl = std::make_unique<Impl>(saved->dimension);
  impl->saved = std::move(*saved);
  const auto& graph_file = impl->saved.graph_file;
  const std::size_t count = impl->saved.count();

  // A walk reads a few thousand records scattered over the file: each fault reads its page alone, and the
  // walk asks ahead for the records it is about to compare (Impl::prefetch).
  auto mapping = GuardedMapping::map(graph_file, 1, GuardedMapping::Reads::scattered);
  if (!mapping) return fail(damaged(graph_file, mapping.error().to_string()));
  impl->mapping = std::move(*mapping);
  impl->map = impl->mapping->data();
  impl->map_size = impl->mapping->size();
  const std::string_view bytes(impl->map, impl->map_size);

  auto header = saved_embedding::read_graph_header(bytes, impl->map_size, graph_file, impl->saved.dimension, count);
  if (!header) return fail(header.error());
  impl->header = *header;
  impl->level0 = bytes.data() + saved_embedding::kGraphHeaderBytes;
  impl->upper_list_bytes = header->max_m * sizeof(std::uint32_t) + sizeof(std::uint32_t);

  // The upper levels' lists follow the level-0 records, each point's behind the size of all of them: a few
  // points in sixteen have any, so this reads little of the file.
  impl->upper.assign(count, 0);
  impl->levels.assign(count, 0);
  std::uint64_t at = saved_embedding::kGraphHeaderBytes + count * header->size_per_element;
  // Read below from end to end: asked of the disk as one stretch, not a page fault at a time.
  if (static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)); at < impl->map_size) {
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data() + at) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(bytes.data() + impl->map_size);
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_WILLNEED);
  }
  for (std::size_t point = 0; point < count; ++point) {
    std::uint32_t size = 0;
    if (impl->map_size - at < sizeof size) return fail(damaged(graph_file, "cut short in the upper levels"));
    std::memcpy(&size, bytes.data() + at, sizeof size);
    at += sizeof size;
    if (size == 0) continue;
    const std::uint64_t levels = size / impl->upper_list_bytes;
    if (size % impl->upper_list_bytes != 0 || levels > static_cast<std::uint64_t>(header->max_level) ||
        impl->map_size - at < size) {
      return fail(damaged(graph_file, "upper levels do not match the header"));
    }
    impl->upper[point] = at;
    impl->levels[point] = static_cast<std::uint8_t>(levels);
    at += size;
  }
  if (at != impl->map_size) return fail(damaged(graph_file, "trailing bytes"));
  if (impl->levels[header->enter_point] != header->max_level) {
    return fail(damaged(graph_file, "the entry point is not on the top level"));
  }
  return std::unique_ptr<MappedEmbeddingIndex>(new MappedEmbeddingIndex(std::move(impl)));
}

// hnswlib's searchKnn over the mapped graph, step for step: the same descent through the upper levels, the
// same walk of level 0 (its variant for graphs with removed points, which takes the same steps as the other
// when none is removed) and the same queues, so ties fall the same way.
Result<std::vector<EmbeddingIndex::Hit>> MappedEmbeddingIndex::search(std::span<const float> query, std::size_t k) const {
  const Impl& g = *impl_;
  std::vector<EmbeddingIndex::Hit> hits;
  if (k == 0 || query.size() != g.saved.dimension) return hits;
  if (k > max_k()) return fail(VelkorError::memory("the saved embedding index answers at most its search breadth"));
  const auto& file = g.saved.graph_file;
  const std::size_t count = g.saved.count();
  const void* q = query.data();
  using Pair = std::pair<float, std::uint32_t>;
  struct CompareByFirst {
    bool operator()(const Pair& a, const Pair& b) const noexcept { return a.first < b.first; }
  };
  // A queue whose first few entries (the top of its heap: the nearest candidates, roughly) can be read.
  struct Queue : std::priority_queue<Pair, std::vector<Pair>, CompareByFirst> {
    const std::vector<Pair>& heap() const { return this->c; }
  };

  std::uint64_t seed = 0;
  std::memcpy(&seed, query.data(), std::min(sizeof seed, query.size_bytes()));
  const bool prefetch = g.looks_cold(seed);
  std::uint32_t current = g.header.enter_point;
  float current_distance = g.distance(q, current);
  for (int level = g.header.max_level; level > 0; --level) {
    bool changed = true;
    while (changed) {
      changed = false;
      const char* list = g.list(current, level);
      if (!list) return fail(damaged(file, "a link leads to a point without that level"));
      const std::size_t size = Impl::list_size(list);
      if (size > g.header.max_m) return fail(damaged(file, "an upper list longer than the graph allows"));
      // Each step of the descent compares every neighbour before it moves: their reads can overlap too.
      if (prefetch) g.prefetch(list, size, nullptr, count);
      for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t candidate = Impl::link(list, i);
        if (candidate >= count) return fail(damaged(file, "a link outside the graph"));
        const float d = g.distance(q, candidate);
        if (d < current_distance) {
          current_distance = d;
          current = candidate;
          changed = true;
        }
      }
    }
  }

  const std::size_t ef = std::max(saved_embedding::search_ef(count), k);
  std::vector<std::uint8_t> visited(count, 0);
  // On a cold disk, the neighbours of the next few candidates are asked for too, not only those of the one
  // at hand: their lists are already read (each candidate's distance read its record), and most of them are
  // walked next, so the reads of several steps overlap instead of one step's reads waiting for the last's.
  std::vector<std::uint8_t> asked(prefetch ? count : 0, 0);
  Queue top, candidates;
  float lower_bound = 0;
  if (!g.removed(current)) {
    const float d = g.distance(q, current);
    lower_bound = d;
    top.emplace(d, current);
    candidates.emplace(-d, current);
  } else {
    lower_bound = std::numeric_limits<float>::max();
    candidates.emplace(-lower_bound, current);
  }
  visited[current] = 1;
  while (!candidates.empty()) {
    const Pair next = candidates.top();
    if (-next.first > lower_bound && top.size() == ef) break;
    candidates.pop();
    const char* list = g.list(next.second, 0);
    const std::size_t size = Impl::list_size(list);
    if (size > g.header.max_m0) return fail(damaged(file, "a level-0 list longer than the graph allows"));
    if (prefetch) {
      g.prefetch(list, size, visited.data(), count, asked.data());
      const auto& ahead = candidates.heap();
      for (std::size_t a = 0; a < std::min(ahead.size(), kLookahead); ++a) {
        const char* next_list = g.list(ahead[a].second, 0);
        g.prefetch(next_list, std::min<std::size_t>(Impl::list_size(next_list), g.header.max_m0), visited.data(), count,
                   asked.data());
      }
    }
    for (std::size_t j = 0; j < size; ++j) {
      const std::uint32_t candidate = Impl::link(list, j);
      if (candidate >= count) return fail(damaged(file, "a link outside the graph"));
      if (visited[candidate]) continue;
      visited[candidate] = 1;
      const float d = g.distance(q, candidate);
      if (top.size() < ef || lower_bound > d) {
        candidates.emplace(-d, candidate);
        if (!g.removed(candidate)) top.emplace(d, candidate);
        if (top.size() > ef) top.pop();
        if (!top.empty()) lower_bound = top.top().first;
      }
    }
  }
  while (top.size() > k) top.pop();
  if (g.mapping->faulted()) return fail(damaged(file, "cut short while searched"));

  // As searchKnn hands them over: by distance, then label, farthest first.
  std::priority_queue<std::pair<float, std::uint64_t>> found;
  while (!top.empty()) {
    const std::uint64_t label = g.label(top.top().second);
    if (label >= count) return fail(damaged(file, "a label without an id"));
    found.emplace(top.top().first, label);
    top.pop();
  }
  hits.resize(found.size());
  for (std::size_t i = found.size(); i-- > 0;) {
    hits[i] = EmbeddingIndex::Hit{std::string(g.saved.id(found.top().second)), found.top().first};
    found.pop();
  }
  return hits;
}

}  // namespace velkor::store
