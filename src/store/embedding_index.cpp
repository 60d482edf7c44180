#include "store/embedding_index.hpp"

#include <hnswlib/hnswlib.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <exception>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "store/embedding_saved_form.hpp"
#include "store/mapped_embedding_index.hpp"
#include "store/neighbour_pick.hpp"
#include "utils/saved_bytes.hpp"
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
// The wider graph is built at a narrower breadth, its lists being half again as long as the narrower one's:
// at a million clustered points (two cores) breadth 100 built in 106-110 s, with recall@10 0.97-0.99 at
// search breadth 203; 80 in 77 s, with 0.97 at 203 and 0.98 at 256 (search_ef's breadth there); 64 in 70 s,
// with only 0.96 at 321 (p99 1.9 ms on a loaded machine); at 48 recall stopped at 0.92 however wide the search.
// Since the build walks by 4-bit codes and links level 0 part by part, a breadth of 72 (two cores at load 2-6)
// built a million points in 36.4-39.2 s against 39.2-40.6 s at 80, with recall@10 0.960-0.973 at search
// breadth 255 against 0.976-0.986 (200 queries a run); at 64 it built in 35.7 s but found 0.940 at 255 and
// 0.957 at 340; degree 20 at 80 built in 43.8 s against 44.7-46.3 s at 24 (before this build's other
// changes), recall 0.969-0.971 against 0.969-0.981, less than breadth 72 saves. At breadth 72 (one run each,
// load 3-10, 100 queries) degree 22 built in 39.0 s and found 0.947 of the top 10, degree 20 38.8 s and 0.962,
// against 38.6-46.6 s and 0.972-0.982 at 24 in runs between them: too little margin over 0.955 for so little.
// A narrower breadth for the upper levels alone (32, two builds at once on two pairs of cores, swapped, at
// load 5-12) linked them in 1.7-2.3 s against 2.6-2.9 s, but the ways down it gave started level 0's walks
// farther from their places, which then took 35.0-37.0 s against 32.5-32.6 s.
// GCC vectorises the code makers' selects only where the comparisons may raise no floating-point flags
// (make_code); clang has no such per-function switch, and makes the same codes without it.
#if defined(__clang__)
#define VELKOR_NO_TRAPPING_MATH
#else
#define VELKOR_NO_TRAPPING_MATH [[gnu::optimize("no-trapping-math")]]
#endif
constexpr std::size_t kGraphDegree = 16;
constexpr std::size_t kWideGraphDegree = 24;
constexpr std::size_t kWideGraphPoints = 200'000;
// A build over more points walks level 0 by 4-bit codes (GraphBuild): at a million clustered points (two
// cores of a machine at load 12-20) the build took 130-146 s of processor time (67-84 s) against 159-179 s
// (81-114 s) by byte codes alone, recall@10 0.981-0.984 against 0.980-0.982 over 200 queries; at 100,000
// points, where most byte codes stay in the cache, it saved no more than the noise and found 0.996 of the
// top 10 instead of 0.998. Picking the links by the 4-bit codes too (no byte codes measured at level 0) took
// 80.8 s against 38.6 s at a million points; walking only the first 32 links of each list saved nothing
// (42.1-42.2 s against 38.6-42.3 s, two builds at once as for the upper levels' breadth above). With the 4-bit
// codes measured on AVX-512 with VNNI (vector_distance.cpp) and the vectors placed at random fetched ahead, a
// million points built in 27.1-28.7 s on two cores against 29.7-35.3 s, 100,000 in 2.3-2.7 s against 2.4-2.8 s
// (four rounds of each, interleaved, load 2-15).
constexpr std::size_t kCoarseWalkPoints = kWideGraphPoints;
// A build over more points links level 0 one part of the space at a time (GraphBuild::partitions), parts of
// about kPartitionPoints points: their codes, lists and link distances (about 1 KB a point) then stay in the
// last-level cache while their points are linked. At a million points (two cores at load 2-4, interleaved with
// the sweeps' build) it built in 44.8-44.9 s against 48.0-48.6 s, recall@10 0.969-0.974 against 0.971-0.977
// over 200 queries; parts of 5,000 and 20,000 points built in 44.0 and 44.4 s (later, run in pairs at once
// with the build of 10,000-point parts: 5,000 in 44.7-48.9 s against 40.3-42.9 s). At 100,000 points, where the
// whole graph nearly fits the cache, that order built in 3.2-3.3 s against 3.8 s but found 0.991 of the top
// 10 against 0.997 (see in_sweeps), so a smaller graph keeps the sweeps.
constexpr std::size_t kPartitionedBuildPoints = kWideGraphPoints;
constexpr std::size_t kPartitionPoints = 10'000;
constexpr std::size_t kConstructionEf = 100;
constexpr std::size_t kWideConstructionEf = 72;
constexpr std::size_t kChangeConstructionEf = 200;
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
  Impl(std::size_t dim, std::size_t capacity, std::size_t degree, std::size_t construction_ef)
      : space(dim), graph(&space, capacity, degree, construction_ef, kRandomSeed), dimension(dim) {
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

// ---- the build ----
//
// The graph is hnswlib's (its records, lists and header, so it saves, loads and follows changes as any other),
// but a build fills it here rather than point by point through addPoint, for where a build's time goes at a
// million points: waiting on memory for the vectors a walk measures.
// - The build measures byte codes of the vectors (every component in steps of one size from its dimension's
//   lowest value), a quarter of the floats' bytes; searches measure the floats as before. Neighbours chosen by
//   codes are the floats' neighbours but where two distances differ by less than a step or so.
// - A large graph's walks at level 0 rank the points they meet by 4-bit codes, half the byte codes' bytes,
//   and measure the pool they end with by the byte codes again for the pick: at a million points the walks'
//   reads of codes (a thousand a point, each a miss of every cache) were most of the build's waiting.
// - The points of the upper levels are linked first, at every level; then every other point's way down the
//   upper levels (the point of level 1 its walk at level 0 starts from) is found, and most of those points are
//   linked in the order of their ways, so that one after another walks the same part of the graph while its
//   vectors are still in the cache (see in_sweeps). Those points are also laid out in the order of their ways
//   (place_by_ways), so that the codes and lists one part of the graph holds lie together in memory. A large
//   graph takes the same idea further: its points of level 0 are laid out and linked one part of the space
//   (k-means over the upper levels' points) after another (see partitions).
// - A point is linked on every level before another walk may pass through it (no lock on the graph as a whole:
//   the entry point is only replaced by a point above it, which is linked alone).
// - The distance of every level-0 link to its point is kept while building, so a full list that takes one more
//   link chooses among its links without measuring them again; and the links it picked together the last time
//   are only checked against those added since, not against one another (at a million points this checking
//   measured 855 pairs of codes a point, 159 now, for the same lists).
// - A walk fetches the next vectors it measures while it computes the current one, and the list it is likely
//   to expand next.
namespace {

using hnswlib::tableint;

using neighbour_pick::Neighbour;
static_assert(std::is_same_v<tableint, std::uint32_t>);

// Every cache line of [p, p + bytes), which need not start on one.
inline void prefetch_bytes(const void* p, std::size_t bytes) {
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  for (std::uintptr_t line = begin & ~std::uintptr_t{63}; line < begin + bytes; line += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
  }
}

// Zeroed memory for `n` values of T, in huge pages where the system gives them: a build reads its arrays at
// random, and with small pages most of those reads would also miss the address translation cache. New memory
// is dear on a virtual machine that hands freed memory back to its host: there a first write took 0.3-0.6 GB/s,
// into memory freed a moment before 10-20 GB/s, and a million-point build spent 6-7 s of its 78-84 s of
// processor time in the system faulting pages in, about the share a 100,000-point build spent (0.6 s of 6.4 s).
template <typename T>
class HugeArray {
 public:
  explicit HugeArray(std::size_t n) : bytes_(std::max<std::size_t>(n * sizeof(T), 1)) {
    static_assert(std::is_trivially_destructible_v<T>);
    data_ = static_cast<T*>(map_aligned(bytes_));
    (void)::madvise(data_, bytes_, MADV_HUGEPAGE);  // a hint: small pages work the same
    // A new anonymous map reads as zeros, every plain T's value-initialised value, so its pages are left
    // untouched here: they are first written by the build's threads, which then share the faults and the
    // system's zeroing (writing a million points' 1 GB of arrays here took 1.3 s on one thread).
    if constexpr (!std::is_trivially_default_constructible_v<T>) std::uninitialized_value_construct_n(data_, n);
  }
  HugeArray(const HugeArray&) = delete;
  HugeArray& operator=(const HugeArray&) = delete;
  ~HugeArray() { release(); }
  // Gives the memory back before the array's end; nothing may use it after.
  void release() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
    data_ = nullptr;
  }
  T* data() const { return data_; }
  T& operator[](std::size_t i) const { return data_[i]; }

 private:
  // `bytes` of new memory, starting on a huge page's boundary where it spans one: the system places a map
  // wherever it fits, so one of 384 MB began 164 KiB into a huge page, and the stretches before the first
  // boundary and after the last one (up to 4 MiB an array) could only have small pages.
  static void* map_aligned(std::size_t bytes) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t slack = bytes >= kHugePage ? kHugePage : 0;
    void* p = ::mmap(nullptr, bytes + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (slack == 0) return p;
    // The map's whole pages before the boundary and after the array go back at once.
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t start = (begin + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
    const std::uintptr_t end = (start + bytes + page - 1) & ~std::uintptr_t{page - 1};
    if (start > begin) (void)::munmap(p, start - begin);
    if (begin + bytes + slack > end) (void)::munmap(reinterpret_cast<void*>(end), begin + bytes + slack - end);
    return reinterpret_cast<void*>(start);
  }

  std::size_t bytes_;
  T* data_;
};

// A lock of one byte per point: a build's threads hold one only while they rewrite the point's list.
class PointLocks {
 public:
  explicit PointLocks(std::size_t n) : flags_(n) {}
  void lock(tableint id) {
    while (flags_[id].exchange(true, std::memory_order_acquire)) {
      while (flags_[id].load(std::memory_order_relaxed)) __builtin_ia32_pause();
    }
  }
  void unlock(tableint id) { flags_[id].store(false, std::memory_order_release); }
  void release() { flags_.release(); }

 private:
  HugeArray<std::atomic<bool>> flags_;
};

class GraphBuild {
 public:
  // `partition_points`: the size of the parts level 0 is linked in, one after another (0: sweeps, see in_sweeps).
  GraphBuild(hnswlib::HierarchicalNSW<float>& g, std::size_t n, std::size_t dim, bool coarse_walk,
             std::size_t partition_points)
      : g_(g), n_(n), dim_(dim), partition_points_(partition_points), coarse_bytes_((dim + 1) / 2), codes_(n * dim),
        coarse_(coarse_walk ? n * coarse_bytes_ : 0), coarse_walk_(coarse_walk), list0_words_(list0_words(g)),
        lists0_(n * list0_words_), link_dist_(n * g.maxM0_),
        picked_(n), locks_(n), linked_((n + 63) / 64) {}

  // Lays out the points (vector_of(i) with label i, in an order of the build's own) and links them on
  // `threads` threads; false when stopped.
  bool run(const std::function<const float*(std::size_t)>& vector_of, unsigned threads, std::stop_token stop) {
    vector_of_ = &vector_of;
    measure(threads);
    // The first point, then those of the upper levels, are placed first; the rest by their ways down.
    std::vector<std::size_t> lower;
    const std::size_t upper = give_levels(lower);
    place(threads, 0, upper, true);
    top_.store(pack(0, g_.element_levels_[0]));
    set_linked(0);

    // The upper levels, then the ways down them, then level 0 in the ways' order.
    if (!in_parallel(threads, stop, upper - 1, [&](Walker& w, std::size_t at) { w.insert(static_cast<tableint>(at + 1)); })) {
      return false;
    }
    std::vector<Way> ways(lower.size());
    if (!in_parallel(threads, stop, lower.size(), [&](Walker& w, std::size_t at) { ways[at] = w.way_down(lower[at]); })) {
      return false;
    }
    if (partition_points_ > 0) {
      // Level 0 part by part: the parts of the ways' starts, each laid out and linked in one stretch.
      const std::vector<std::uint32_t> part = partitions(threads, upper);
      for (Way& way : ways) way.part = part[way.start];
      place_by_ways(threads, upper, ways, [](const Way& w) { return std::uint64_t{w.part} << 32 | w.start; });
      // In the order of their places, which are upper onwards, one a way.
      std::vector<Way> by_place(ways.size());
      for (const Way& way : ways) by_place[way.point - upper] = way;
      ways = std::move(by_place);
    } else {
      place_by_ways(threads, upper, ways, [](const Way& w) { return w.key; });
      ways = in_sweeps(std::move(ways));
    }
    // The graph's map of labels to places, which no walk of the build reads, is filled beside the linking
    // (a build that stops early waits for it as the future goes).
    auto lookup = std::async(std::launch::async, [this] {
      g_.label_lookup_.reserve(n_);
      for (std::size_t at = 0; at < n_; ++at) g_.label_lookup_.emplace(point_of_[at], static_cast<tableint>(at));
    });
    if (!in_parallel(threads, stop, ways.size(), [&](Walker& w, std::size_t at) { w.insert_from(ways[at]); })) return false;

    // The level-0 lists into the graph's records, where its searches read them, and the records of level 0's
    // points whole: they are first written here, once the build's own arrays but the lists are given back, so
    // that much of the records' memory is pages just freed rather than new ones. On a machine whose memory is
    // mostly cached files, a huge page the system had not handed out before took 0.5 GB/s on two threads to
    // fault in, one just freed 15-20 GB/s; at a million points (1.7 GB of records) laying out level 0 and
    // writing the records took 3.0-4.8 s on two cores so, against 4.4-5.6 s written with the codes.
    codes_.release();
    coarse_.release();
    link_dist_.release();
    picked_.release();
    locks_.release();
    linked_.release();
    in_runs(threads, n_, [&](std::size_t begin, std::size_t end) {
      for (std::size_t at = begin; at < end; ++at) {
        if (at + kVectorsAhead < end && at + kVectorsAhead >= upper) prefetch_vector(at + kVectorsAhead);
        std::memcpy(g_.get_linklist0(static_cast<tableint>(at)), lists0_.data() + at * list0_words_, g_.size_links_level0_);
        if (at >= upper) write_record(at);
      }
    });
    lists0_.release();
    lookup.get();
    const std::uint64_t top = top_.load();
    g_.enterpoint_node_ = entry_of(top);
    g_.maxlevel_ = level_of(top);
    return true;
  }

 private:
  // Points a thread takes at a time (and between two looks at the stop).
  static constexpr std::size_t kPointsPerClaim = 64;
  static constexpr std::size_t kSweeps = 4;  // see in_sweeps
  // Vectors a walk asks for ahead of the one it measures: enough to cover the memory's latency. A code is
  // measured in a few nanoseconds against a miss's hundred or so, so three ahead left most of each miss
  // waited for (one million-point build on two cores at load 18-20: 55.6 s at six, 57.8 s at three); at six
  // perf already finds the fetches themselves stalled, the misses in flight at what a core can track.
  static constexpr std::size_t kPrefetchAhead = 6;
  // Points ahead whose vectors are fetched while one is placed or written into its record.
  static constexpr std::size_t kVectorsAhead = 2;
  // Levels of a way that order it (the deepest last): enough to keep a million points' walks near.
  static constexpr int kWayLevels = 3;

  // A point of level 0 and where its walk starts: the nearest point of level 1 the way down found, and the
  // points of the levels above it on the way, as the order's key.
  struct Way {
    std::array<tableint, kWayLevels> key{};
    std::uint32_t part = 0;  // of the partitioned order (partitions)
    tableint point = 0;
    tableint start = 0;
  };

  class Walker;

  // The order of the level-0 insertions: one point in kSweeps in the order given (anywhere in the graph), then
  // the rest by their ways in kSweeps - 1 passes, each taking every (kSweeps - 1)-th. A part of the graph
  // linked in one go found none of the parts linked after it and kept few links to them once its lists filled
  // (on the bench's clustered vectors, recall@10 at 100,000 points fell from 0.998 to 0.992, and at a million
  // to 0.96 from 0.99); spread points first and passes leave every part partly filled before its neighbours
  // are begun (0.998 and 0.99 again), while one insertion still follows another through the same part.
  static std::vector<Way> in_sweeps(std::vector<Way> ways) {
    std::vector<Way> swept, rest;
    swept.reserve(ways.size());
    rest.reserve(ways.size());
    for (std::size_t at = 0; at < ways.size(); ++at) (at % kSweeps == 0 ? swept : rest).push_back(ways[at]);
    std::sort(rest.begin(), rest.end(), [](const Way& a, const Way& b) { return a.key < b.key; });
    for (std::size_t first = 0; first + 1 < kSweeps; ++first) {
      for (std::size_t at = first; at < rest.size(); at += kSweeps - 1) swept.push_back(rest[at]);
    }
    return swept;
  }

  // Calls fn(begin, end) for runs of points covering [0, count) on `threads` threads; rethrows the first error.
  template <typename Fn>
  static void in_runs(unsigned threads, std::size_t count, const Fn& fn) {
    constexpr std::size_t kRun = 1024;
    if (threads <= 1 || count < 2 * kRun) {
      fn(std::size_t{0}, count);
      return;
    }
    std::atomic<std::size_t> next{0};
    on_threads(
        threads,
        [&] {
          for (std::size_t begin; (begin = next.fetch_add(kRun, std::memory_order_relaxed)) < count;) {
            fn(begin, std::min(count, begin + kRun));
          }
        },
        [&] { next.store(count, std::memory_order_relaxed); });
  }

  // Runs work() on `threads` threads of its own and rethrows the first error any of them threw once all
  // have ended; a thread that fails calls on_error() first, so that the others can stop early.
  template <typename Work, typename OnError>
  static void on_threads(unsigned threads, const Work& work, const OnError& on_error) {
    std::exception_ptr error;
    std::mutex error_mutex;
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        try {
          work();
        } catch (...) {
          std::lock_guard lock(error_mutex);
          if (!error) error = std::current_exception();
          on_error();
        }
      });
    }
    for (auto& w : workers) w.join();
    if (error) std::rethrow_exception(error);
  }

  // The codes' scales, from every vector (read on `threads` threads).
  void measure(unsigned threads) {
    const auto& vector_of = *vector_of_;
    // The codes' origin and step: each dimension's lowest value, and the widest dimension's range in 255 steps.
    std::vector<float> low(dim_, std::numeric_limits<float>::max()), high(dim_, std::numeric_limits<float>::lowest());
    std::vector<double> sum(dim_), sum_sq(dim_);
    std::mutex bounds_mutex;
    in_runs(threads, n_, [&](std::size_t begin, std::size_t end) {
      std::vector<float> lo(dim_, std::numeric_limits<float>::max()), hi(dim_, std::numeric_limits<float>::lowest());
      std::vector<double> s(dim_), sq(dim_);
      for (std::size_t i = begin; i < end; ++i) {
        const float* v = vector_of(i);
        for (std::size_t d = 0; d < dim_; ++d) {
          lo[d] = std::min(lo[d], v[d]);
          hi[d] = std::max(hi[d], v[d]);
          s[d] += v[d];
          sq[d] += double(v[d]) * v[d];
        }
      }
      std::lock_guard lock(bounds_mutex);
      for (std::size_t d = 0; d < dim_; ++d) {
        low[d] = std::min(low[d], lo[d]);
        high[d] = std::max(high[d], hi[d]);
        sum[d] += s[d];
        sum_sq[d] += sq[d];
      }
    });
    float range = 0;
    for (std::size_t d = 0; d < dim_; ++d) range = std::max(range, high[d] - low[d]);
    per_step_ = range > 0 && std::isfinite(range) ? 255.0f / range : 0.0f;
    low_ = std::move(low);
    // The walk's 4-bit codes: 16 steps around each dimension's mean, one step for all of 0.34 of the
    // components' spread (the root mean of every dimension's variance), the best even steps for values
    // spread normally; the few beyond the ends take the end codes.
    mean_.assign(dim_, 0.0f);
    double variance = 0;
    for (std::size_t d = 0; d < dim_; ++d) {
      const double m = sum[d] / double(n_);
      mean_[d] = static_cast<float>(m);
      variance += std::max(0.0, sum_sq[d] / double(n_) - m * m);
    }
    const double spread = std::sqrt(variance / double(dim_));
    per_coarse_step_ = spread > 0 && std::isfinite(spread) ? static_cast<float>(1.0 / (0.3352 * spread)) : 0.0f;
  }

  // A vector's byte code: each component's steps from its dimension's lowest value, rounded to the nearest
  // (ties to even, as nearbyint in the default rounding mode), 0 to 255 (NaN 0). Held to [0, 255] first, a
  // value is rounded by adding and taking away 1.5 * 2^23, which leaves it no bits below the units. With no
  // call and only selects (which the compiler makes vector blends where it need not keep the order of the
  // comparisons' floating-point flags, a build's codes never looking at those), the loop runs on vector
  // instructions: see place.
  VELKOR_NO_TRAPPING_MATH void make_code(const float* v, std::uint8_t* __restrict code) const {
    constexpr float kRound = 0x1.8p23f;
    // In locals: the bytes written may alias any member, which the compiler would read again each time.
    const float* low = low_.data();
    const float per_step = per_step_;
    const std::size_t dim = dim_;
    for (std::size_t d = 0; d < dim; ++d) {
      const float steps = (v[d] - low[d]) * per_step;
      const float above = 0.0f < steps ? steps : 0.0f;
      const float held = above < 255.0f ? above : 255.0f;
      code[d] = static_cast<std::uint8_t>(static_cast<int>((held + kRound) - kRound));
    }
  }

  // A vector's 4-bit codes, two to a byte (the even dimension's in the low half): the steps of the walk's
  // scale below or above the dimension's mean, floor(steps) + 8 held to [0, 15] (NaN 0), on vector
  // instructions as make_code's.
  VELKOR_NO_TRAPPING_MATH void make_coarse_code(const float* v, std::uint8_t* coarse, std::vector<std::uint8_t>& nibbles) const {
    nibbles.resize(dim_);
    const float* mean = mean_.data();
    const float per_step = per_coarse_step_;
    const std::size_t dim = dim_;
    std::uint8_t* __restrict out = nibbles.data();
    for (std::size_t d = 0; d < dim; ++d) {
      const float steps = (v[d] - mean[d]) * per_step;
      // Past -9 or 8 the code is an end's whatever the rest: held there, the steps fit an int.
      const float above = -9.0f < steps ? steps : -9.0f;
      const float held = above < 8.0f ? above : 8.0f;
      const float whole = static_cast<float>(static_cast<int>(held));  // towards zero
      const float c = (held < whole ? whole - 1.0f : whole) + 8.0f;   // -1 to 16
      const float c_above = 0.0f < c ? c : 0.0f;
      out[d] = static_cast<std::uint8_t>(static_cast<int>(c_above < 15.0f ? c_above : 15.0f));
    }
    for (std::size_t h = 0; h < dim / 2; ++h) coarse[h] = static_cast<std::uint8_t>(out[2 * h] | out[2 * h + 1] << 4);
    if (dim % 2 != 0) coarse[dim / 2] = out[dim - 1];
  }

  // Gives every point its level, in the points' order so that a graph's levels depend on its seed alone, and
  // places point 0 and those above level 0 first (the place of each in the graph's records, in the same
  // order): the count of those, and the rest (by their numbers) in `lower`.
  std::size_t give_levels(std::vector<std::size_t>& lower) {
    std::vector<int> levels(n_);
    for (std::size_t i = 0; i < n_; ++i) levels[i] = g_.getRandomLevel(g_.mult_);
    point_of_.resize(n_);
    std::size_t upper = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      if (i == 0 || levels[i] > 0) {
        point_of_[upper++] = i;
      } else {
        lower.push_back(i);
      }
    }
    // Counted before any list is allocated, so that the graph's destructor frees what was (only the places
    // given a level have lists).
    g_.cur_element_count = n_;
    for (std::size_t at = 0; at < upper; ++at) {
      const int level = levels[point_of_[at]];
      if (level == 0) continue;
      // As hnswlib allocates them, since it frees them.
      g_.linkLists_[at] = static_cast<char*>(std::malloc(g_.size_links_per_element_ * level + 1));
      if (g_.linkLists_[at] == nullptr) throw std::bad_alloc();
      std::memset(g_.linkLists_[at], 0, g_.size_links_per_element_ * level + 1);
      g_.element_levels_[at] = level;
    }
    return upper;
  }

  // Gives the points of level 0 their places after the `upper` first, in the order of the keys `key_of` gives
  // their ways (their ways' keys, or their parts: so that points near in the graph lie near in memory, and a
  // walk through one part of a large graph touches few pages), ways of equal keys in their own order, lays
  // them out there, and names them by their places in `ways`. With the 4-bit walk a million-point build took
  // 131-146 s of processor time so against 149-151 s in the points' own order (most of its 2.6 GB on small
  // pages, a machine's memory being full of cached files); with byte codes alone the order made no difference
  // that showed. The keys are sorted beside the ways' numbers, not the numbers by the ways they name: at a
  // million points that sort read the ways at random and took 0.35-0.42 s.
  template <typename KeyOf>
  void place_by_ways(unsigned threads, std::size_t upper, std::vector<Way>& ways, const KeyOf& key_of) {
    using Key = std::invoke_result_t<const KeyOf&, const Way&>;
    std::vector<std::pair<Key, tableint>> by_way(ways.size());
    for (std::size_t j = 0; j < ways.size(); ++j) by_way[j] = {key_of(ways[j]), static_cast<tableint>(j)};
    std::sort(by_way.begin(), by_way.end());
    for (std::size_t rank = 0; rank < by_way.size(); ++rank) {
      Way& way = ways[by_way[rank].second];
      const std::size_t at = upper + rank;
      point_of_[at] = way.point;
      way.point = static_cast<tableint>(at);
    }
    place(threads, upper, n_, false);
  }

  // The part of each of the places [0, upper) (point 0 and the points above level 0, a random few percent of
  // all, linked by now): k-means over their vectors, for parts of about partition_points_ points of the whole
  // graph once every point of level 0 takes the part of its way's start. The parts are numbered in a chain
  // from each to the nearest centre left, so that consecutive parts lie near one another.
  //
  // Linked one part after another, level 0's walks touch one part's codes and lists at a time, where the
  // sweeps' walks touch the whole graph's: at a million points the time to link each tenth of level 0 grew
  // from 3.5 to 5.6 s over the build in the sweeps' order, and from 3.1 to 3.7 s part by part. The upper
  // levels, linked first over points drawn at random, are the skeleton that keeps the parts joined: each
  // part's walks start from it, and its level-0 lists hold links into every part.
  std::vector<std::uint32_t> partitions(unsigned threads, std::size_t upper) const {
    const std::size_t k = std::clamp<std::size_t>((n_ + partition_points_ / 2) / partition_points_, 1, upper);
    std::vector<std::uint32_t> part(upper, 0);
    if (k <= 1) return part;
    auto vector_at = [&](std::size_t at) {
      return reinterpret_cast<const float*>(g_.data_level0_memory_ + at * g_.size_data_per_element_ + g_.offsetData_);
    };
    std::mt19937_64 rng(kRandomSeed);
    std::vector<float> centres(k * dim_);
    {
      std::vector<std::size_t> order(upper);
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::shuffle(order.begin(), order.end(), rng);
      for (std::size_t c = 0; c < k; ++c) std::memcpy(&centres[c * dim_], vector_at(order[c]), dim_ * sizeof(float));
    }
    // The centres move over a sample (kSamplePerPart points a part, spread over the places), then every place
    // takes its nearest: 0.2 s at a million points on two cores, where all of them at every step took 1.4 s.
    constexpr std::size_t kSamplePerPart = 64;
    constexpr int kSteps = 8;
    const std::size_t sample = std::min(upper, k * kSamplePerPart);
    auto sampled = [&](std::size_t j) { return j * upper / sample; };
    std::vector<std::uint32_t> nearest(sample);
    auto nearest_centre = [&](const float* v) {
      float best = std::numeric_limits<float>::max();
      std::uint32_t at = 0;
      for (std::size_t c = 0; c < k; ++c) {
        const float d = l2_squared(v, &centres[c * dim_], dim_);
        if (d < best) {
          best = d;
          at = static_cast<std::uint32_t>(c);
        }
      }
      return at;
    };
    std::vector<double> sum(k * dim_);
    std::vector<std::size_t> members(k);
    for (int step = 0; step < kSteps; ++step) {
      in_runs(threads, sample, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) nearest[j] = nearest_centre(vector_at(sampled(j)));
      });
      std::fill(sum.begin(), sum.end(), 0.0);
      std::fill(members.begin(), members.end(), 0);
      for (std::size_t j = 0; j < sample; ++j) {
        const float* v = vector_at(sampled(j));
        double* s = &sum[nearest[j] * dim_];
        for (std::size_t d = 0; d < dim_; ++d) s[d] += v[d];
        ++members[nearest[j]];
      }
      // A centre no point chose stays where it was.
      for (std::size_t c = 0; c < k; ++c) {
        if (members[c] == 0) continue;
        for (std::size_t d = 0; d < dim_; ++d) centres[c * dim_ + d] = static_cast<float>(sum[c * dim_ + d] / double(members[c]));
      }
    }
    in_runs(threads, upper, [&](std::size_t begin, std::size_t end) {
      for (std::size_t at = begin; at < end; ++at) part[at] = nearest_centre(vector_at(at));
    });
    // The chain, from the part of point 0.
    std::vector<std::uint32_t> rank(k);
    std::vector<bool> ranked(k, false);
    std::size_t current = part[0];
    for (std::size_t r = 0; r < k; ++r) {
      rank[current] = static_cast<std::uint32_t>(r);
      ranked[current] = true;
      float best = std::numeric_limits<float>::max();
      for (std::size_t c = 0, from = current; c < k; ++c) {
        if (ranked[c]) continue;
        const float d = l2_squared(&centres[from * dim_], &centres[c * dim_], dim_);
        if (d < best) {
          best = d;
          current = c;
        }
      }
    }
    for (std::uint32_t& p : part) p = rank[p];
    return part;
  }

  // Copies the vectors of the places [begin, end) into the graph's records (labelled by their points'
  // numbers) and makes their codes, on `threads` threads (vector_of is called from all of them). With the
  // codes made on vector instructions (make_code), laying out a million points' level 0 took 1.7-2.1 s on two
  // cores, 2.6 s with a call to round each component.
  // Without `records`, only the codes are made, the records being written at the build's end (write_record).
  void place(unsigned threads, std::size_t begin, std::size_t end, bool records) {
    in_runs(threads, end - begin, [&](std::size_t from, std::size_t to) {
      std::vector<std::uint8_t> nibbles;
      for (std::size_t at = begin + from; at < begin + to; ++at) {
        if (at + kVectorsAhead < begin + to) prefetch_vector(at + kVectorsAhead);
        const float* v = (*vector_of_)(point_of_[at]);
        if (records) {
          std::memset(g_.data_level0_memory_ + at * g_.size_data_per_element_, 0, g_.size_data_per_element_);
          write_record(at);
        }
        make_code(v, codes_.data() + at * dim_);
        if (coarse_walk_) make_coarse_code(v, coarse_.data() + at * coarse_bytes_, nibbles);
      }
    });
  }

  // The vector of the point at place `at`, asked for ahead of its use: level 0's points are placed in the order
  // of their parts or ways, so their vectors are read at random from the caller's memory.
  void prefetch_vector(std::size_t at) const { prefetch_bytes((*vector_of_)(point_of_[at]), dim_ * sizeof(float)); }

  // The vector and label of the place `at` into its record.
  void write_record(std::size_t at) const {
    char* record = g_.data_level0_memory_ + at * g_.size_data_per_element_;
    const std::size_t point = point_of_[at];
    std::memcpy(record + g_.offsetData_, (*vector_of_)(point), dim_ * sizeof(float));
    const hnswlib::labeltype label = point;
    std::memcpy(record + g_.label_offset_, &label, sizeof label);
  }

  // Calls step(walker, i) for every i below `count`, the threads taking them in runs in order.
  template <typename Step>
  bool in_parallel(unsigned threads, std::stop_token stop, std::size_t count, const Step& step) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    auto work = [&] {
      Walker walker(*this);
      for (;;) {
        if (stop.stop_requested()) {
          stopped.store(true, std::memory_order_relaxed);
          return;
        }
        const std::size_t begin = next.fetch_add(kPointsPerClaim, std::memory_order_relaxed);
        if (begin >= count) return;
        const std::size_t end = std::min(count, begin + kPointsPerClaim);
        for (std::size_t at = begin; at < end; ++at) step(walker, at);
      }
    };
    if (threads <= 1 || count < 2 * kPointsPerClaim) {
      work();
    } else {
      on_threads(threads, work, [&] { stopped.store(true, std::memory_order_relaxed); });
    }
    return !stopped.load(std::memory_order_relaxed);
  }

  const std::uint8_t* code(tableint id) const { return codes_.data() + std::size_t{id} * dim_; }
  const std::uint8_t* coarse(tableint id) const { return coarse_.data() + std::size_t{id} * coarse_bytes_; }
  float coarse_distance(const std::uint8_t* a, const std::uint8_t* b) const {
    return static_cast<float>(l2_squared_nibbles(a, b, coarse_bytes_));
  }
  float distance(const std::uint8_t* a, const std::uint8_t* b) const {
    return static_cast<float>(l2_squared_codes(a, b, dim_));
  }
  // A list's words (its header, which holds its size in the low 16 bits while building, then its links) are
  // written under the point's lock and read without it: a walk that reads a list while another thread
  // rewrites it sees some mix of the old links and the new, every one a point of the graph, which a walk
  // takes as it would either list.
  // Level 0's lists are built apart from the graph's records (see lists0_) and copied there at the end.
  hnswlib::linklistsizeint* list(tableint id, int level) const {
    return level == 0 ? lists0_.data() + std::size_t{id} * list0_words_ : g_.get_linklist(id, level);
  }
  // Words of a level-0 list while building: its header and links, rounded up to whole cache lines.
  static std::size_t list0_words(const hnswlib::HierarchicalNSW<float>& g) {
    constexpr std::size_t kLineWords = 64 / sizeof(hnswlib::linklistsizeint);
    return (g.size_links_level0_ / sizeof(hnswlib::linklistsizeint) + kLineWords - 1) / kLineWords * kLineWords;
  }
  // A list's bytes at level l: its header and room for the most links it holds.
  std::size_t list_bytes(int l) const {
    return sizeof(hnswlib::linklistsizeint) + (l == 0 ? g_.maxM0_ : g_.maxM_) * sizeof(tableint);
  }
  static std::uint32_t load(const std::uint32_t& word) {
    return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(word)).load(std::memory_order_relaxed);
  }
  static void store(std::uint32_t& word, std::uint32_t v) {
    std::atomic_ref<std::uint32_t>(word).store(v, std::memory_order_relaxed);
  }
  static std::size_t count(const hnswlib::linklistsizeint* l) { return load(*l) & 0xFFFFu; }
  static void set_count(hnswlib::linklistsizeint* l, std::size_t c) { store(*l, static_cast<std::uint32_t>(c)); }
  static tableint* links(hnswlib::linklistsizeint* l) { return reinterpret_cast<tableint*>(l + 1); }
  void set_picked(tableint id, std::size_t picked) {
    picked_[id] = static_cast<std::uint8_t>(picked <= 255 ? picked : 0);
  }
  float* cached(tableint id) { return link_dist_.data() + std::size_t{id} * g_.maxM0_; }
  // Whether a point's own insertion is over. Until then its lists are its inserting thread's: another walk
  // that meets it (linked from a neighbour already) passes it by, as it would a point not yet added, rather
  // than start from or link to lists still being written.
  bool linked(tableint id) const {
    return (linked_[id / 64].load(std::memory_order_acquire) >> (id % 64) & 1u) != 0;
  }
  void set_linked(tableint id) { linked_[id / 64].fetch_or(std::uint64_t{1} << (id % 64), std::memory_order_release); }

  // Two points' distance by their codes, for the heuristic.
  struct CodeDistance {
    const GraphBuild* b;
    float operator()(tableint x, tableint y) const { return b->distance(b->code(x), b->code(y)); }
  };
  CodeDistance code_distance() const { return {this}; }
  // The heuristic's picks among `candidates` (neighbour_pick.hpp), measured by codes.
  void select(const std::vector<Neighbour>& candidates, std::size_t keep, std::vector<Neighbour>& out,
              std::vector<Neighbour>& fresh_picks) const {
    neighbour_pick::pick(candidates, keep, code_distance(), out, fresh_picks);
  }

  // One thread's insertions, with the buffers its walks reuse.
  class Walker {
   public:
    explicit Walker(GraphBuild& b) : b_(b), visited_((b.n_ + 63) / 64), touched_((b.n_ + 63) / 64 + 1) {}

    void insert(tableint p) {
      auto& g = b_.g_;
      const int level = g.element_levels_[p];
      std::uint64_t top = b_.top_.load(std::memory_order_acquire);
      // A point above the top level becomes the entry point once linked; until then, no other such point
      // is linked, so that each finds the one before it.
      std::unique_lock<std::mutex> raising;
      if (level > level_of(top)) {
        raising = std::unique_lock(b_.raise_mutex_);
        top = b_.top_.load(std::memory_order_acquire);
        if (level <= level_of(top)) raising.unlock();
      }
      const std::uint8_t* pv = b_.code(p);
      tableint cur = entry_of(top);
      float cur_dist = b_.distance(pv, b_.code(cur));
      for (int l = level_of(top); l > level; --l) greedy(pv, l, cur, cur_dist);
      link(p, std::min(level, level_of(top)), cur, cur_dist);
      if (raising.owns_lock()) b_.top_.store(pack(p, level), std::memory_order_release);
    }

    // The way down the upper levels (all linked by now) of the point of level 0 numbered `point`, which has no
    // place yet: the codes its descent measures are made here.
    Way way_down(std::size_t point) {
      const std::uint64_t top = b_.top_.load(std::memory_order_acquire);
      Way way;
      way.point = static_cast<tableint>(point);
      way.start = entry_of(top);
      // Down the upper levels by the 4-bit codes where level 0 is walked by them (at a million points the ways
      // took 1.9-2.1 s on two cores, 2.4-2.5 s by the byte codes), else by the byte codes.
      auto descend = [&](float dist, const auto& code_of, std::size_t code_bytes, const auto& distance_to) {
        for (int l = level_of(top); l > 0; --l) {
          greedy(l, way.start, dist, code_of, code_bytes, distance_to);
          if (l <= kWayLevels) way.key[kWayLevels - l] = way.start;
        }
      };
      if (b_.coarse_walk_) {
        own_coarse_.resize(b_.coarse_bytes_);
        b_.make_coarse_code((*b_.vector_of_)(point), own_coarse_.data(), nibbles_);
        const std::uint8_t* pc = own_coarse_.data();
        descend(b_.coarse_distance(pc, b_.coarse(way.start)), [&](tableint v) { return b_.coarse(v); },
                b_.coarse_bytes_, [&](tableint v) { return b_.coarse_distance(pc, b_.coarse(v)); });
      } else {
        own_code_.resize(b_.dim_);
        b_.make_code((*b_.vector_of_)(point), own_code_.data());
        const std::uint8_t* pv = own_code_.data();
        descend(b_.distance(pv, b_.code(way.start)), [&](tableint v) { return b_.code(v); }, b_.dim_,
                [&](tableint v) { return b_.distance(pv, b_.code(v)); });
      }
      return way;
    }

    // The point's walk at level 0 starts at its way's start, measured by the byte codes (made by now).
    void insert_from(const Way& way) {
      link(way.point, 0, way.start, b_.distance(b_.code(way.point), b_.code(way.start)));
    }

   private:
    // Links `p` at levels `from` down to 0, its walk at `from` starting at `cur`.
    void link(tableint p, int from, tableint cur, float cur_dist) {
      auto& g = b_.g_;
      const std::uint8_t* pv = b_.code(p);
      for (int l = from; l >= 0; --l) {
        walk(p, pv, l, cur, cur_dist);
        if (pool_.empty()) continue;
        b_.select(pool_, g.M_, chosen_, picks_);
        b_.locks_.lock(p);
        hnswlib::linklistsizeint* own = b_.list(p, l);
        set_count(own, chosen_.size());
        for (std::size_t j = 0; j < chosen_.size(); ++j) {
          store(links(own)[j], chosen_[j].id);
          if (l == 0) b_.cached(p)[j] = chosen_[j].dist;
        }
        // All of a pool no larger than the degree is taken without the heuristic's checks.
        if (l == 0) b_.set_picked(p, pool_.size() > g.M_ ? chosen_.size() : 0);
        b_.locks_.unlock(p);
        for (const Neighbour& s : chosen_) link_back(s.id, p, s.dist, l);
        cur = pool_.front().id;
        cur_dist = pool_.front().dist;
      }
      b_.set_linked(p);
    }

    // Steps at level `l` to the nearest neighbour of the current point until none is nearer.
    void greedy(const std::uint8_t* pv, int l, tableint& cur, float& cur_dist) {
      greedy(l, cur, cur_dist, [&](tableint v) { return b_.code(v); }, b_.dim_,
             [&](tableint v) { return b_.distance(pv, b_.code(v)); });
    }

    template <typename CodeOf, typename DistanceTo>
    void greedy(int l, tableint& cur, float& cur_dist, const CodeOf& code_of, std::size_t code_bytes,
                const DistanceTo& distance_to) {
      for (bool moved = true; moved;) {
        moved = false;
        copy_links(cur, l);
        std::erase_if(buffer_, [&](tableint v) { return !b_.linked(v); });
        // As far ahead as the walks at level 0 (one ahead, the ways down took 3.6-4.2 s at a million points on
        // two cores, 3.2-3.4 s so).
        for (std::size_t j = 0; j < kPrefetchAhead && j < buffer_.size(); ++j) prefetch_bytes(code_of(buffer_[j]), code_bytes);
        for (std::size_t j = 0; j < buffer_.size(); ++j) {
          if (j + kPrefetchAhead < buffer_.size()) prefetch_bytes(code_of(buffer_[j + kPrefetchAhead]), code_bytes);
          const float d = distance_to(buffer_[j]);
          if (d < cur_dist) {
            cur_dist = d;
            cur = buffer_[j];
            moved = true;
          }
        }
      }
    }

    void copy_links(tableint id, int l) {
      hnswlib::linklistsizeint* list = b_.list(id, l);
      const tableint* ids = links(list);
      const std::size_t size = std::min(count(list), l == 0 ? b_.g_.maxM0_ : b_.g_.maxM_);
      buffer_.resize(size);
      for (std::size_t j = 0; j < size; ++j) buffer_[j] = load(ids[j]);
    }

    // The construction breadth's nearest points to `p` at level `l` from `start`, nearest first, into pool_
    // (without `p`).
    void walk(tableint p, const std::uint8_t* pv, int l, tableint start, float start_dist) {
      if (l == 0 && b_.coarse_walk_) {
        const std::uint8_t* pc = b_.coarse(p);
        walk(p, l, start, b_.coarse_distance(pc, b_.coarse(start)),
             [&](tableint v) { return b_.coarse(v); }, b_.coarse_bytes_,
             [&](tableint v) { return b_.coarse_distance(pc, b_.coarse(v)); });
        // The byte codes' distances, for the pick and the lists' cached distances.
        for (std::size_t j = 0; j < kPrefetchAhead && j < pool_.size(); ++j) prefetch_bytes(b_.code(pool_[j].id), b_.dim_);
        for (std::size_t j = 0; j < pool_.size(); ++j) {
          if (j + kPrefetchAhead < pool_.size()) prefetch_bytes(b_.code(pool_[j + kPrefetchAhead].id), b_.dim_);
          pool_[j].dist = b_.distance(pv, b_.code(pool_[j].id));
        }
        std::sort(pool_.begin(), pool_.end());
        return;
      }
      walk(p, l, start, start_dist, [&](tableint v) { return b_.code(v); }, b_.dim_,
           [&](tableint v) { return b_.distance(pv, b_.code(v)); });
    }

    template <typename CodeOf, typename DistanceTo>
    void walk(tableint p, int l, tableint start, float start_dist, const CodeOf& code_of, std::size_t code_bytes,
              const DistanceTo& distance_to) {
      const std::size_t ef = b_.g_.ef_construction_;
      for (std::size_t j = 0; j < touched_count_; ++j) visited_[touched_[j] / 64] = 0;
      touched_count_ = 0;
      pool_.clear();
      expanded_.clear();
      visit(p);
      visit(start);
      pool_.push_back({start_dist, start});
      expanded_.push_back(0);
      for (std::size_t k = 0; k < pool_.size();) {
        expanded_[k] = 1;
        // The list likely expanded next (unless a nearer point turns up now) is fetched meanwhile.
        for (std::size_t next = k + 1; next < pool_.size(); ++next) {
          if (expanded_[next]) continue;
          prefetch_bytes(b_.list(pool_[next].id, l), b_.list_bytes(l));
          break;
        }
        copy_links(pool_[k].id, l);
        // Without branches: whether a link is new to the walk and linked is near even odds (at a million points
        // 13 of a list's 29 links on average), so branches on it went either way at random.
        fresh_.resize(buffer_.size());
        std::size_t fresh = 0;
        for (const tableint v : buffer_) fresh += take_if_fresh(v, fresh_.data() + fresh);
        fresh_.resize(fresh);
        for (std::size_t j = 0; j < kPrefetchAhead && j < fresh_.size(); ++j) prefetch_bytes(code_of(fresh_[j]), code_bytes);
        std::size_t lowest = pool_.size();
        for (std::size_t j = 0; j < fresh_.size(); ++j) {
          if (j + kPrefetchAhead < fresh_.size()) prefetch_bytes(code_of(fresh_[j + kPrefetchAhead]), code_bytes);
          const float d = distance_to(fresh_[j]);
          if (pool_.size() >= ef && !(d < pool_.back().dist)) continue;
          const Neighbour n{d, fresh_[j]};
          const std::size_t at = place_in_pool(n);
          if (pool_.size() >= ef) {
            pool_.pop_back();
            expanded_.pop_back();
          }
          pool_.insert(pool_.begin() + static_cast<std::ptrdiff_t>(at), n);
          expanded_.insert(expanded_.begin() + static_cast<std::ptrdiff_t>(at), 0);
          lowest = std::min(lowest, at);
        }
        k = std::min(lowest, k + 1);
        while (k < pool_.size() && expanded_[k]) ++k;
      }
    }

    // Where `n` goes in the pool (after every neighbour not after it in Neighbour's order), found with a
    // select per step rather than a branch: a pool's distances land anywhere in it, so a binary search's
    // branches went either way at random (at a million points perf found a sixth of the walk's own time in
    // that search). A code's distance is a whole number of steps, never negative, so its bits order as the
    // floats do, and with the id below them one integer compares as Neighbour's order.
    std::size_t place_in_pool(const Neighbour& n) const {
      auto key = [](const Neighbour& e) { return std::uint64_t{std::bit_cast<std::uint32_t>(e.dist)} << 32 | e.id; };
      if (pool_.empty()) return 0;
      const std::uint64_t k = key(n);
      const Neighbour* base = pool_.data();
      for (std::size_t len = pool_.size(); len > 1;) {
        const std::size_t half = len / 2;
        base = key(base[half]) <= k ? base + half : base;
        len -= half;
      }
      return static_cast<std::size_t>(base - pool_.data()) + (key(*base) <= k ? 1 : 0);
    }

    // Links `s` back to the new point `p` (at distance d) at level `l`; a full list keeps the heuristic's
    // choice among its links and `p`.
    void link_back(tableint s, tableint p, float d, int l) {
      auto& g = b_.g_;
      const std::size_t cap = l == 0 ? g.maxM0_ : g.maxM_;
      b_.locks_.lock(s);
      hnswlib::linklistsizeint* list = b_.list(s, l);
      tableint* ids = links(list);
      const std::size_t size = count(list);
      if (size < cap) {
        store(ids[size], p);
        if (l == 0) b_.cached(s)[size] = d;
        set_count(list, size + 1);
        b_.locks_.unlock(s);
        return;
      }
      around_.clear();
      if (l == 0) {
        neighbour_pick::repick(ids, b_.cached(s), size, b_.picked_[s], {d, p}, cap, b_.code_distance(), repick_, kept_);
        b_.set_picked(s, kept_.size());
      } else {
        const std::uint8_t* sv = b_.code(s);
        for (std::size_t j = 0; j < size; ++j) around_.push_back({b_.distance(sv, b_.code(ids[j])), ids[j]});
        around_.push_back({d, p});
        std::sort(around_.begin(), around_.end());
        b_.select(around_, cap, kept_, picks_);
      }
      for (std::size_t j = 0; j < kept_.size(); ++j) {
        store(ids[j], kept_[j].id);
        if (l == 0) b_.cached(s)[j] = kept_[j].dist;
      }
      set_count(list, kept_.size());
      b_.locks_.unlock(s);
    }

    // Marks `v` seen by this walk; false when it was already.
    bool visit(tableint v) {
      std::uint64_t& word = visited_[v / 64];
      const std::uint64_t bit = std::uint64_t{1} << (v % 64);
      if (word & bit) return false;
      if (word == 0) touched_[touched_count_++] = v;
      word |= bit;
      return true;
    }

    // Marks `v` seen by this walk and writes it to *out: 1 when it was not seen before and is linked, else 0
    // (the caller then writes the next one over it).
    std::size_t take_if_fresh(tableint v, tableint* out) {
      std::uint64_t& word = visited_[v / 64];
      const std::uint64_t seen = word;
      const std::uint64_t bit = std::uint64_t{1} << (v % 64);
      touched_[touched_count_] = v;
      touched_count_ += seen == 0 ? 1 : 0;
      word = seen | bit;
      *out = v;
      return static_cast<std::size_t>((seen & bit) == 0) & static_cast<std::size_t>(b_.linked(v));
    }

    GraphBuild& b_;
    HugeArray<std::uint64_t> visited_;  // a bit a point
    // A point of every word of visited_ set, in the first touched_count_; room for every word and one more,
    // which take_if_fresh writes before it knows whether to keep it.
    std::vector<tableint> touched_;
    std::size_t touched_count_ = 0;
    std::vector<Neighbour> pool_, chosen_, around_, kept_, picks_;
    neighbour_pick::RepickBuffers repick_;
    std::vector<std::uint8_t> expanded_;
    std::vector<tableint> buffer_, fresh_;
    std::vector<std::uint8_t> own_code_, own_coarse_, nibbles_;
  };

  // The entry point and the top level, together.
  static std::uint64_t pack(tableint entry, int level) { return std::uint64_t(level) << 32 | entry; }
  static tableint entry_of(std::uint64_t top) { return static_cast<tableint>(top); }
  static int level_of(std::uint64_t top) { return static_cast<int>(top >> 32); }

  hnswlib::HierarchicalNSW<float>& g_;
  const std::function<const float*(std::size_t)>* vector_of_ = nullptr;
  // The number of the point at each place of the graph's records.
  std::vector<std::size_t> point_of_;
  std::vector<float> low_, mean_;
  float per_step_ = 0, per_coarse_step_ = 0;
  std::size_t n_;
  std::size_t dim_;
  std::size_t partition_points_;
  std::size_t coarse_bytes_;
  HugeArray<std::uint8_t> codes_;
  // The 4-bit codes of the level-0 walk, when it takes them (coarse_walk_): half the byte codes' bytes. The
  // walk only ranks the points it meets by them; its pool is measured again by the byte codes before a pick.
  HugeArray<std::uint8_t> coarse_;
  bool coarse_walk_;
  // The level-0 lists while building, each on cache lines of its own, in huge pages: in the graph's records a
  // list lies beside its point's floats (1.7 KB a point at 384 dimensions), which a build never reads, so a
  // walk's reads of lists spread over all of the records' 1.7 GB at a million points, much of it on small
  // pages (the system gives huge pages to only part of so large a block on a machine whose memory is
  // mostly cached files), where this is 256 MB. With this block, six codes fetched ahead and the byte codes'
  // kernel without lane crossings, builds on two cores (load 5-26, interleaved with the build before them)
  // took 3.5-3.7 s at 100,000 points against 4.8-5.0 s, and 50.2-51.8 s at a million against 56.7-62.2 s.
  std::size_t list0_words_;
  HugeArray<hnswlib::linklistsizeint> lists0_;
  // Distance of each level-0 link to its point, in the links' order.
  HugeArray<float> link_dist_;
  // How many of each point's first level-0 links were picked together by the heuristic (nearest first), under
  // the point's lock: a full list that takes one more link checks those only against the links added since.
  HugeArray<std::uint8_t> picked_;
  PointLocks locks_;
  HugeArray<std::atomic<std::uint64_t>> linked_;  // a bit a point
  std::atomic<std::uint64_t> top_{0};
  std::mutex raise_mutex_;
};

}  // namespace

Result<std::unique_ptr<EmbeddingIndex>> EmbeddingIndex::build(std::vector<Point> points, std::stop_token stop,
                                                              BuildWalk walk, std::size_t partition_points) {
  if (points.empty() || points.front().vector.empty()) {
    return fail(VelkorError::memory("embedding index: no vectors to index"));
  }
  const std::size_t dim = points.front().vector.size();
  std::erase_if(points, [dim](const Point& p) { return p.vector.size() != dim; });
  std::vector<std::string> ids;
  ids.reserve(points.size());
  for (auto& p : points) ids.push_back(std::move(p.id));
  return build(std::move(ids), dim, [&](std::size_t i) { return points[i].vector.data(); }, stop, walk,
               partition_points);
}

Result<std::unique_ptr<EmbeddingIndex>> EmbeddingIndex::build(std::vector<std::string> ids, std::size_t dim,
                                                              const std::function<const float*(std::size_t)>& vector_of,
                                                              std::stop_token stop, BuildWalk walk,
                                                              std::size_t partition_points) {
  if (ids.empty() || dim == 0) return fail(VelkorError::memory("embedding index: no vectors to index"));
  try {
    const std::size_t n = ids.size();
    const bool wide = n > kWideGraphPoints;
    auto impl = std::make_unique<Impl>(dim, with_headroom(n), wide ? kWideGraphDegree : kGraphDegree,
                                       wide ? kWideConstructionEf : kConstructionEf);
    impl->ids = std::move(ids);
    // The map of ids to labels, which the graph's build never reads, is filled beside it: alone it took
    // 0.4-0.5 s at a million points (0.03 s at 100,000), its nodes spread over more memory than the caches.
    auto labels = std::async(std::launch::async, [&impl, n] {
      impl->labels.reserve(n);
      for (std::size_t i = 0; i < n; ++i) impl->labels.emplace(impl->ids[i], i);
    });

    const unsigned threads = n >= kParallelBuildThreshold ? build_threads() : 1;
    const bool coarse = walk == BuildWalk::coarse || (walk == BuildWalk::automatic && n > kCoarseWalkPoints);
    if (partition_points == 0 && n > kPartitionedBuildPoints) partition_points = kPartitionPoints;
    if (!GraphBuild(impl->graph, n, dim, coarse, partition_points).run(vector_of, threads, stop)) {
      return fail(VelkorError::memory("embedding index build cancelled"));
    }
    labels.get();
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

namespace {

// Gives an existing point of the graph a new vector and links it at its new place as an insert would, its level kept.
// hnswlib's own update first rebuilds the list of every old neighbour from the moved point's neighbourhood, keeping
// only the 100 candidates nearest each: a neighbour's links to anything farther (to points moved away before, whose way
// in they often were) fall out of its list, and after many moves such a point could be left with no link to it at all.
// At 20,000 clustered points with one in seven moved, one after another, to where no cluster lies, 5-12 of the 2,858
// moved points were not found at their own vectors (one of them linked from nowhere) and 17-23 of the other 17,142 not
// at theirs. Here an old neighbour's other links stay as they are: the moved point keeps its place in the list where it
// still passes the neighbour pick's test against those links (it may have moved only a little), or gives it to the
// nearest of its own old neighbours that passes it, or leaves the list shorter. That alone still missed 2 moved points
// of those (5 of 6,667 with one in three moved); see ChangeBreadth for the rest.
void move_point(hnswlib::HierarchicalNSW<float>& g, hnswlib::tableint moved, const float* vector) {
  using hnswlib::tableint;
  std::memcpy(g.getDataByInternalId(moved), vector, g.data_size_);
  if (g.cur_element_count == 1) return;
  auto distance = [&](tableint a, tableint b) {
    return g.fstdistfunc_(g.getDataByInternalId(a), g.getDataByInternalId(b), g.dist_func_param_);
  };
  auto links_of = [&](tableint point, int level) {
    hnswlib::linklistsizeint* list = g.get_linklist_at_level(point, level);
    const auto* first = reinterpret_cast<const tableint*>(list + 1);
    return std::vector<tableint>(first, first + g.getListCount(list));
  };
  // Whether `point`'s list may link `candidate` beside `others`: none of them nearer to it than `point` is.
  auto passes = [&](tableint point, tableint candidate, const std::vector<tableint>& others) {
    const float d = distance(point, candidate);
    return std::none_of(others.begin(), others.end(), [&](tableint r) { return distance(r, candidate) < d; });
  };
  const int level = g.element_levels_[moved];
  for (int l = 0; l <= level; ++l) {
    const std::vector<tableint> old = links_of(moved, l);
    for (const tableint neighbour : old) {
      if (neighbour == moved) continue;
      std::vector<tableint> others = links_of(neighbour, l);
      const auto at = std::find(others.begin(), others.end(), moved);
      if (at == others.end()) continue;
      others.erase(at);
      if (passes(neighbour, moved, others)) continue;
      std::vector<std::pair<float, tableint>> candidates;
      for (const tableint c : old) {
        if (c != neighbour && c != moved && std::find(others.begin(), others.end(), c) == others.end()) {
          candidates.emplace_back(distance(neighbour, c), c);
        }
      }
      std::sort(candidates.begin(), candidates.end());
      for (const auto& [d, c] : candidates) {
        if (passes(neighbour, c, others)) {
          others.push_back(c);
          break;
        }
      }
      hnswlib::linklistsizeint* list = g.get_linklist_at_level(neighbour, l);
      g.setListCount(list, static_cast<unsigned short>(others.size()));
      std::copy(others.begin(), others.end(), reinterpret_cast<tableint*>(list + 1));
    }
  }
  // The way in from the entry point and the links at each level, with the back links, as hnswlib links an
  // update (a moved entry point starts from its old lists, which still lead into the graph).
  g.repairConnectionsForUpdate(vector, g.enterpoint_node_, moved, level, g.maxlevel_);
}

// The graph's construction breadth widened to at least kChangeConstructionEf while one change is linked, then given
// back (it is saved with the graph, and a build's own breadth stays the graph's). A point moved or added into a sparse
// region is linked from what its walk finds there: at breadth 100 the walk of one missed move ended among points half
// again as far as a moved point next to it, which it never met, so nothing near it linked to it. At 200 (400 alike) the
// cases above missed no moved point, and new points added at the same places (1 of 2,858 and 4 of 6,667 missed at 100)
// none either; a change is a single walk.
class ChangeBreadth {
 public:
  explicit ChangeBreadth(hnswlib::HierarchicalNSW<float>& g)
      : g_(g), saved_(g.ef_construction_) {
    g_.ef_construction_ = std::max(saved_, kChangeConstructionEf);
  }
  ChangeBreadth(const ChangeBreadth&) = delete;
  ChangeBreadth& operator=(const ChangeBreadth&) = delete;
  ~ChangeBreadth() { g_.ef_construction_ = saved_; }

 private:
  hnswlib::HierarchicalNSW<float>& g_;
  std::size_t saved_;
};

}  // namespace

bool EmbeddingIndex::upsert(std::string_view id, std::span<const float> vector) {
  if (vector.size() != impl_->dimension) return false;
  std::lock_guard lock(impl_->mutex);
  auto& graph = impl_->graph;
  try {
    const ChangeBreadth breadth(graph);
    if (auto it = impl_->labels.find(std::string(id)); it != impl_->labels.end()) {
      // Moved in place (a removed point is taken back with its new vector).
      const hnswlib::tableint point = graph.label_lookup_.at(it->second);
      if (graph.isMarkedDeleted(point)) graph.unmarkDeletedInternal(point);
      move_point(graph, point, vector.data());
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

}  // namespace

namespace {

// The graph is written a slice at a time, each copied under the index's lock and written with the lock let
// go: a search or a change waits for one slice's copy at most (a fifth of a millisecond for 2 MB), never for
// the disk. Copying the whole graph at once would stall them as long (a fresh 168 MB copy took 116 ms at
// 100,000 points) and take its size again for the moment (1.7 GB at a million).
constexpr std::size_t kSaveSliceBytes = std::size_t{2} << 20;

// Drops the links of one list (hnswlib's: a 16-bit count in the header's low bytes, a removed mark beside
// it, then the links) to points at or past `count`: points added after the save began, which it leaves out.
void keep_links_below(char* list, std::size_t count) {
  unsigned short size = 0;
  std::memcpy(&size, list, sizeof size);
  auto* links = reinterpret_cast<tableint*>(list + sizeof(hnswlib::linklistsizeint));
  unsigned short kept = 0;
  for (unsigned short j = 0; j < size; ++j) {
    tableint link = 0;
    std::memcpy(&link, links + j, sizeof link);
    if (link < count) std::memcpy(links + kept++, &link, sizeof link);
  }
  std::memcpy(list, &kept, sizeof kept);
}

// The graph file being written: its descriptor, closed (and the file removed) unless kept.
class GraphWriter {
 public:
  explicit GraphWriter(std::filesystem::path path) : path_(std::move(path)) {}
  GraphWriter(const GraphWriter&) = delete;
  GraphWriter& operator=(const GraphWriter&) = delete;
  ~GraphWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  // Created for the owner only, so the graph (the user's own text, embedded) is never readable by others.
  Status open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) return failed("create", errno);
    return {};
  }
  // Each kFlushBytes written are sent to the disk at once, and the write waits for the ones before them, so
  // the file's pages not yet on the disk stay under twice that. Left to the system, a whole graph's pages go
  // to the disk in bursts, and a commit of the database (which flushes its log) waits behind them: with saves
  // back to back at 100,000 points a mark toggle's p99 was 140-200 ms so, 66-73 ms in steps of 8 MB, 37-48 ms
  // in steps of 1 MB (a save then taking about twice as long).
  static constexpr std::size_t kFlushBytes = std::size_t{1} << 20;
  Status write(std::string_view bytes) {
    if (const int err = write_all(fd_, bytes); err != 0) return failed("write", err);
    written_ += bytes.size();
    while (written_ - sent_ >= kFlushBytes) {
      // A hint to the system's writeback: a file system without it loses nothing but the smoothing.
      (void)::sync_file_range(fd_, static_cast<off_t>(sent_), kFlushBytes, SYNC_FILE_RANGE_WRITE);
      if (sent_ >= kFlushBytes) {
        (void)::sync_file_range(fd_, static_cast<off_t>(sent_ - kFlushBytes), kFlushBytes,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      }
      sent_ += kFlushBytes;
    }
    return {};
  }
  // On the disk before the index file names it, so a crash leaves no index file naming a torn graph.
  Status finish() {
    if (::fsync(fd_) != 0) return failed("flush", errno);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return failed("close", errno);
    return {};
  }
  void keep() { kept_ = true; }

 private:
  Status failed(std::string_view action, int err) const {
    return fail(VelkorError::memory(
        fmt::format("embedding index not saved: cannot {} {}: {}", action, path_.string(), std::strerror(err))));
  }
  std::filesystem::path path_;
  int fd_ = -1;
  std::size_t written_ = 0, sent_ = 0;
  bool kept_ = false;
};

}  // namespace

// The file is the graph as it stood when the save began, in hnswlib's format, with the log position of that
// moment. Changes made while it is written reach some slices and not others; each slice is copied whole
// under the lock, so every record in it is one hnswlib wrote, and links to points added meanwhile are
// dropped, so every link names a point of the file. What the file holds is then, point by point, the state
// at the recorded position or a later one, and following the log from that position (which sets each
// changed point to the table's vector, or removes it) brings it to the table whichever it holds. While
// nothing changes the file is the graph exactly, as a search of the file in place (mapped_embedding_index)
// requires: that is done only when the log has not moved past the file's position.
Status EmbeddingIndex::save(const std::filesystem::path& file, const SaveProbe& probe) const {
  namespace fs = std::filesystem;
  const std::string graph_name = file.filename().string() + std::string(kGraphSuffix) + new_uuid_v4();
  const fs::path graph_file = file.parent_path() / graph_name;
  const auto& g = impl_->graph;
  GraphWriter out(graph_file);
  if (auto st = out.open(); !st) return st;

  std::string meta, header;
  std::size_t count = 0, record_bytes = 0, upper_bytes = 0;
  {
    std::lock_guard lock(impl_->mutex);
    count = g.cur_element_count;
    record_bytes = g.size_data_per_element_;
    upper_bytes = g.size_links_per_element_;
    put_pod(header, g.offsetLevel0_);
    put_pod(header, g.max_elements_);
    put_pod(header, count);
    put_pod(header, g.size_data_per_element_);
    put_pod(header, g.label_offset_);
    put_pod(header, g.offsetData_);
    put_pod(header, g.maxlevel_);
    put_pod(header, g.enterpoint_node_);
    put_pod(header, g.maxM_);
    put_pod(header, g.maxM0_);
    put_pod(header, g.M_);
    put_pod(header, g.mult_);
    put_pod(header, g.ef_construction_);
    meta.append(kMagic);
    put_pod(meta, static_cast<std::int64_t>(log_seq()));
    put_text(meta, impl_->log_id);
    put_pod(meta, static_cast<std::uint64_t>(impl_->dimension));
    put_pod(meta, static_cast<std::uint64_t>(count));
    put_text(meta, graph_name);
  }
  if (auto st = out.write(header); !st) return st;

  // Points of each slice: the records of level 0 by their size, the upper lists and ids by a guess at theirs.
  const std::size_t per_slice =
      probe.points_per_slice > 0 ? probe.points_per_slice : std::max<std::size_t>(1, kSaveSliceBytes / record_bytes);
  const std::size_t upper_per_slice = probe.points_per_slice > 0 ? probe.points_per_slice : per_slice * 8;
  auto between_slices = [&] {
    if (probe.between_slices) probe.between_slices();
  };
  std::string slice;
  // Level 0: every point's record (its links, vector and label) in a row.
  for (std::size_t first = 0; first < count; first += per_slice) {
    const std::size_t n = std::min(per_slice, count - first);
    slice.resize(n * record_bytes);
    {
      std::lock_guard lock(impl_->mutex);
      std::memcpy(slice.data(), g.data_level0_memory_ + first * record_bytes, n * record_bytes);
    }
    for (std::size_t i = 0; i < n; ++i) keep_links_below(slice.data() + i * record_bytes + g.offsetLevel0_, count);
    if (auto st = out.write(slice); !st) return st;
    between_slices();
  }
  // The upper levels: for each point the size of its lists, then the lists.
  for (std::size_t first = 0; first < count; first += upper_per_slice) {
    const std::size_t n = std::min(upper_per_slice, count - first);
    slice.clear();
    {
      std::lock_guard lock(impl_->mutex);
      for (std::size_t i = first; i < first + n; ++i) {
        const unsigned levels = static_cast<unsigned>(std::max(g.element_levels_[i], 0));
        const unsigned size = static_cast<unsigned>(upper_bytes * levels);
        put_pod(slice, size);
        if (size > 0) slice.append(g.linkLists_[i], size);
      }
    }
    for (std::size_t at = 0; at < slice.size();) {
      unsigned size = 0;
      std::memcpy(&size, slice.data() + at, sizeof size);
      at += sizeof size;
      for (std::size_t l = 0; l * upper_bytes < size; ++l) keep_links_below(slice.data() + at + l * upper_bytes, count);
      at += size;
    }
    if (auto st = out.write(slice); !st) return st;
    between_slices();
  }
  // The ids of the labels the file holds: those of its points (labels are given in the order points come).
  for (std::size_t first = 0; first < count; first += upper_per_slice) {
    std::lock_guard lock(impl_->mutex);
    for (std::size_t label = first; label < std::min(count, first + upper_per_slice); ++label) {
      put_text(meta, impl_->ids[label]);
    }
  }
  if (auto st = out.finish(); !st) return st;
  // The index file is replaced last: a failure up to here (a full disk) leaves the last good pair.
  if (auto st = write_file_atomic(file, meta, fs::perms::owner_read | fs::perms::owner_write); !st) return st;
  out.keep();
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
