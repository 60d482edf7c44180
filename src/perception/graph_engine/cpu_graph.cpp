#include "perception/cpu_graph.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <Eigen/Core>

#include <immintrin.h>

#include <onnx/onnx_pb.h>

#include "perception/graph_engine/library_product.hpp"
#include "perception/graph_engine/portable_product.hpp"

#include <malloc.h>
#include <sys/mman.h>

// The inner loops of the convolutions (the direct and depthwise convolutions' rows; Eigen's product, in
// portable_product.cpp) go without AddressSanitizer's checks in the sanitizer test build: there a check on
// every vector load took more than half of a screen's reading. The loops read and write only inside the
// blocks their callers size and hand them, and those callers stay checked; the fuzz build and every other
// build check or run them as they are.
#ifdef VELKOR_UNCHECKED_KERNEL_LOOPS
#define VELKOR_KERNEL_LOOP __attribute__((no_sanitize("address")))
#else
#define VELKOR_KERNEL_LOOP
#endif

namespace velkor::perception {

namespace {

// One tensor during a run: 32-bit floats, or integers (the shape arithmetic's int64 and int32, and booleans)
// kept as int64.
struct Value {
  Dims dims;
  bool integer = false;
  std::vector<float> f;
  std::vector<std::int64_t> i;
  std::size_t count() const { return integer ? i.size() : f.size(); }
};

using Ref = std::shared_ptr<const Value>;
using Outcome = std::expected<Value, std::string>;

struct Attribute {
  std::vector<std::int64_t> ints;
  std::vector<float> floats;
  std::string text;
};

struct Node;
struct Step;
struct Context {
  std::int64_t opset = 13;
  unsigned threads = 1;
  // The run's value of the node's first input when no later node reads it: an element-wise kernel may
  // write its result into that value's storage instead of allocating another.
  Value* spare = nullptr;
  // The node's folded element-wise steps, for a kernel that applies them itself piece by piece while each
  // piece of its result is still in the cache; it then sets `steps_applied`, and the run does not.
  const std::vector<Step>* steps = nullptr;
  bool* steps_applied = nullptr;
};
using Kernel = Outcome (*)(const Node&, const std::vector<const Value*>&, const Context&);
using Check = std::optional<std::string> (*)(const Node&);

// One element-wise step on a node's float result, taken over from a scalar operator that alone read it
// (the exported networks follow most convolutions with a scale, a shift and a written-out hard-swish).
// Each step does exactly the arithmetic of the operator it replaces, so folding changes no value; the
// steps of a node run in one pass over its result instead of one pass each.
struct Step {
  enum class Kind { Mul, Add, Sub, Div, Clip, HardSwishWrittenOut, Relu, Sigmoid };
  Kind kind = Kind::Mul;
  float a = 0.0F, b = 0.0F;  // the operand; Clip: the bounds
};

struct Node {
  std::string op;
  std::string name;
  std::vector<int> in;  // slot numbers, -1 for an input left out
  int out = -1;
  std::map<std::string, Attribute, std::less<>> attrs;
  Kernel kernel = nullptr;
  std::vector<Step> epilogue;  // applied in order to the kernel's float result
  // A depthwise convolution that computes the pointwise one before it (whose result it alone reads) a
  // band of rows at a time: that node, whose inputs are the first `pointwise_inputs` of `in`.
  std::shared_ptr<const Node> pointwise;
  std::size_t pointwise_inputs = 0;
  // A Concat that resizes some of its parts itself, straight into its result: per part, the Resize node
  // (whose inputs stand in `in` in the part's place) or none (the part's value).
  std::vector<std::shared_ptr<const Node>> resized_parts;

  bool has(std::string_view key) const { return attrs.find(key) != attrs.end(); }
  std::int64_t int_attr(std::string_view key, std::int64_t fallback) const {
    auto it = attrs.find(key);
    return it == attrs.end() || it->second.ints.empty() ? fallback : it->second.ints.front();
  }
  float float_attr(std::string_view key, float fallback) const {
    auto it = attrs.find(key);
    return it == attrs.end() || it->second.floats.empty() ? fallback : it->second.floats.front();
  }
  std::vector<std::int64_t> ints_attr(std::string_view key) const {
    auto it = attrs.find(key);
    return it == attrs.end() ? std::vector<std::int64_t>{} : it->second.ints;
  }
  std::string text_attr(std::string_view key, std::string_view fallback) const {
    auto it = attrs.find(key);
    return it == attrs.end() ? std::string(fallback) : it->second.text;
  }
};

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Element counts are bounded so that a hostile shape cannot ask for more memory than a screen-sized
// network ever needs (the detector's largest values on a full-HD screen hold some 12.5 million).
constexpr std::size_t kMaxElements = std::size_t{1} << 27;

std::optional<std::size_t> checked_count(const Dims& dims) {
  std::size_t n = 1;
  for (auto d : dims) {
    if (d < 0) return std::nullopt;
    if (d != 0 && n > kMaxElements / static_cast<std::size_t>(d)) return std::nullopt;
    n *= static_cast<std::size_t>(d);
  }
  return n;
}

void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t, std::size_t)>& work);

// What the nodes computed at load (those reading constants only) may spend, all of them together: a few
// bytes of a file can ask a Resize for a plane of the largest tensor size and a Conv over it for minutes,
// and each folded value is kept as long as the graph. The budget of the load on this thread, if any, is
// charged as each tensor is made and before each product's work, so a node is refused before it runs.
class FoldBudget {
 public:
  FoldBudget(FoldLimits limits, FoldCost& cost) : limits_(limits), cost_(cost) {}

  static FoldBudget*& current() {
    thread_local FoldBudget* budget = nullptr;
    return budget;
  }
  // Why a tensor of `bytes` more does not fit beside the folded values kept so far, if it does not.
  std::optional<std::string> refuse_bytes(std::size_t bytes) const {
    if (bytes <= limits_.bytes - std::min(limits_.bytes, cost_.bytes)) return std::nullopt;
    return fmt::format("computing it at load would hold more than {} MiB of constants", limits_.bytes >> 20);
  }
  // Charges `multiply_adds` of work (a double: a product's sizes multiplied can pass 64 bits), or says why not.
  std::optional<std::string> refuse_work(double multiply_adds) {
    const auto left = static_cast<double>(limits_.multiply_adds - std::min(limits_.multiply_adds, cost_.multiply_adds));
    if (multiply_adds > left) {
      return fmt::format("computing it at load would take more than {} million multiply-adds",
                         limits_.multiply_adds / 1000000);
    }
    cost_.multiply_adds += static_cast<std::uint64_t>(multiply_adds);
    return std::nullopt;
  }
  void keep(std::size_t bytes) { cost_.bytes += bytes; }

 private:
  FoldLimits limits_;
  FoldCost& cost_;
};

// Makes `current` the thread's current T (a run's storage pool, a load's budget) for the life of the scope.
template <typename T>
class CurrentScope {
 public:
  explicit CurrentScope(T* current) : before_(T::current()) { T::current() = current; }
  ~CurrentScope() { T::current() = before_; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  T* before_;
};

// The multiply-adds of a loop nest of these sizes (negative sizes count as none).
double work_of(std::initializer_list<std::int64_t> sizes) {
  double work = 1;
  for (auto d : sizes) work *= static_cast<double>(std::max<std::int64_t>(d, 0));
  return work;
}

// Why a kernel may not do `multiply_adds` of work, when it runs at load and that passes the load's budget.
std::optional<std::string> fold_refusal(double multiply_adds) {
  FoldBudget* budget = FoldBudget::current();
  return budget == nullptr ? std::nullopt : budget->refuse_work(multiply_adds);
}

// Float storage a run has finished with, handed to its later values. A network's values are a few sizes
// over and over; taking freed storage again saves the allocator's fresh pages (each large allocation is
// mapped, faulted in page by page and unmapped again), which cost a full-HD detection run a sixth of its
// time. The storage lives as long as the run.
class StoragePool {
 public:
  // Storage for `n` floats, all 0 unless `zero` is false: the smallest kept one that holds them, else new.
  std::vector<float> take(std::size_t n, bool zero) {
    std::size_t best = kept_.size();
    for (std::size_t k = 0; k < kept_.size(); ++k) {
      if (kept_[k].capacity() >= n && (best == kept_.size() || kept_[k].capacity() < kept_[best].capacity())) best = k;
    }
    std::vector<float> v;
    if (best < kept_.size()) {
      v = std::move(kept_[best]);
      kept_[best] = std::move(kept_.back());
      kept_.pop_back();
      held_ -= v.capacity();
      reused_ += n;
    } else {
      fresh_ += n;
      if (n >= kPopulatedFloats) {
        // Large fresh storage is faulted in by one call before it is written: page by page, the faults of
        // a full-HD detection's first planes (some 60,000 of them) cost more than the layers' arithmetic.
        v.reserve(n);
        const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
        const std::uintptr_t first = (begin + kPage - 1) / kPage * kPage;
        const std::uintptr_t last = (begin + n * sizeof(float)) / kPage * kPage;
        // Only advice: where the kernel does not know it, the pages are faulted in as they are written.
        // In pages of 2 MiB where the system has them for the asking (transparent huge pages in "madvise"
        // mode, Debian's default): a five-hundredth of the faults, and a full-HD detection a tenth faster
        // on one core (539-583 against 608-745 ms, alternating). Refused, the pages stay small.
        if (last > first) {
          ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
          populate(first, last);
        }
      }
    }
    if (zero) {
      v.assign(n, 0.0F);
    } else {
      v.resize(n);
    }
    return v;
  }
  // Keeps `v` for a later value unless that would hold more than the bound: storage kept but never taken
  // again adds to the run's peak memory.
  void give(std::vector<float>&& v) {
    if (v.capacity() < kMinKept || v.capacity() > kMaxHeld) return;
    while (!kept_.empty() && (kept_.size() == kMaxKept || held_ + v.capacity() > kMaxHeld)) {
      // The oldest gives way.
      held_ -= kept_.front().capacity();
      kept_.erase(kept_.begin());
    }
    held_ += v.capacity();
    kept_.push_back(std::move(v));
  }

  // Threads the run may use (storage is faulted in on all of them).
  void set_threads(unsigned threads) { threads_ = std::max(1U, threads); }

  // The pool of the run on this thread, if any (kernels allocate on the run's thread; helper threads of
  // parallel_for only fill storage taken before).
  static StoragePool*& current() {
    thread_local StoragePool* pool = nullptr;
    return pool;
  }

 private:
  // At most 24 pieces of 4096 floats or more, 64 Mi floats (256 MiB) in all: at 128 MiB a full-HD detection
  // still faulted in 287 MiB of fresh storage, at 256 MiB 227 MiB, for a peak 3 MiB higher.
  static constexpr std::size_t kMinKept = 4096, kMaxKept = 24, kMaxHeld = std::size_t{64} << 20;
  static constexpr std::uintptr_t kPage = 4096;
  static constexpr std::size_t kPopulatedFloats = std::size_t{1} << 20;  // 4 MiB
 public:
  // Floats handed out in fresh storage and in storage taken again (for the profile).
  std::size_t fresh() const { return fresh_; }
  std::size_t reused() const { return reused_; }
  // Floats kept for later values.
  std::size_t held() const { return held_; }
  // Gives up kept storage, the largest first, until at most `limit` floats are kept.
  void trim(std::size_t limit) {
    while (held_ > limit && !kept_.empty()) {
      const auto largest = std::max_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
        return a.capacity() < b.capacity();
      });
      held_ -= largest->capacity();
      *largest = std::move(kept_.back());
      kept_.pop_back();
    }
  }

 private:
  // Faults in the pages [first, last), split among the run's threads: the kernel's work per page (finding,
  // clearing and mapping it) otherwise keeps the run's thread alone busy while the other cores wait for the
  // node. A full-HD screen's detection and recognition on two cores spent 110 to 130 ms so on one thread,
  // 80 to 100 ms split (the kernel's page allocator takes its share of locking).
  void populate(std::uintptr_t first, std::uintptr_t last) const {
    const std::size_t pages = (last - first) / kPage;
    parallel_for(pages, threads_, [first](std::size_t p0, std::size_t p1) {
      ::madvise(reinterpret_cast<void*>(first + p0 * kPage), (p1 - p0) * kPage, MADV_POPULATE_WRITE);
    });
  }

  std::vector<std::vector<float>> kept_;
  unsigned threads_ = 1;
  std::size_t held_ = 0;  // floats kept
  std::size_t fresh_ = 0, reused_ = 0;
};


// `n` floats, from the run's pool when there is one: zeros, or when `zero` is false whatever they held
// (for storage that is written whole before it is read).
std::vector<float> float_storage(std::size_t n, bool zero = true) {
  if (StoragePool* pool = StoragePool::current()) return pool->take(n, zero);
  return std::vector<float>(n, 0.0F);
}
void return_storage(std::vector<float>&& v) {
  if (StoragePool* pool = StoragePool::current()) pool->give(std::move(v));
}

Outcome make_value(Dims dims, bool integer, bool zero = true) {
  auto n = checked_count(dims);
  if (!n) return fail(fmt::format("a tensor of shape {} is too large or malformed", dims_text(dims)));
  if (const FoldBudget* budget = FoldBudget::current()) {
    if (auto why = budget->refuse_bytes(*n * (integer ? sizeof(std::int64_t) : sizeof(float)))) return fail(std::move(*why));
  }
  Value v;
  v.dims = std::move(dims);
  v.integer = integer;
  if (integer) {
    v.i.assign(*n, 0);
  } else {
    v.f = float_storage(*n, zero);
  }
  return v;
}

Outcome make_float(Dims dims) { return make_value(std::move(dims), false); }
// A float tensor whose storage the caller writes whole before anything reads it (not set to zeros first:
// on the detector's full-size planes the filling alone was a pass over tens of megabytes).
Outcome make_float_unset(Dims dims) { return make_value(std::move(dims), false, false); }
Outcome make_int(Dims dims) { return make_value(std::move(dims), true); }

// Towards zero, as a cast does; NaN reads as 0 and what lies beyond 64 bits as the nearest end (a plain
// conversion of those is undefined).
std::int64_t to_int(float x) {
  constexpr float kEnd = 9.2e18F;
  if (std::isnan(x)) return 0;
  if (x >= kEnd) return std::numeric_limits<std::int64_t>::max();
  if (x <= -kEnd) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::vector<std::int64_t> as_ints(const Value& v) {
  if (v.integer) return v.i;
  std::vector<std::int64_t> out;
  for (float x : v.f) out.push_back(to_int(x));
  return out;
}

std::vector<float> as_floats(const Value& v) {
  if (!v.integer) return v.f;
  std::vector<float> out;
  for (auto x : v.i) out.push_back(static_cast<float>(x));
  return out;
}

// An axis of a tensor of rank `rank`, negative ones counted from the end.
std::optional<std::size_t> axis_of(std::int64_t axis, std::size_t rank) {
  const auto r = static_cast<std::int64_t>(rank);
  if (axis < -r || axis >= r) return std::nullopt;
  return static_cast<std::size_t>(axis < 0 ? axis + r : axis);
}

std::vector<std::size_t> strides_of(const Dims& dims) {
  std::vector<std::size_t> s(dims.size(), 1);
  for (std::size_t k = dims.size(); k-- > 1;) s[k - 1] = s[k] * static_cast<std::size_t>(dims[k]);
  return s;
}

// Splits [0, n) into up to `threads` runs of `work(begin, end)`, on this thread and helpers.
void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t, std::size_t)>& work) {
  const std::size_t parts = std::min<std::size_t>(threads, n);
  if (parts <= 1) {
    if (n > 0) work(0, n);
    return;
  }
  std::vector<std::jthread> helpers;
  const std::size_t step = (n + parts - 1) / parts;
  for (std::size_t p = 1; p < parts; ++p) {
    const std::size_t b = p * step, e = std::min(n, b + step);
    if (b < e) helpers.emplace_back([&work, b, e] { work(b, e); });
  }
  work(0, std::min(n, step));
}

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMap = Eigen::Map<const RowMatrix>;
using MutMap = Eigen::Map<RowMatrix>;

// ---- the wide kernels --------------------------------------------------------------------------------
// The program is built for any x86-64. On processors with AVX2 and FMA (nearly all of the last decade) the
// direct and depthwise convolutions below run 8 wide with fused multiply-adds, and the matrix product is
// oneDNN's (library_product.hpp), which picks its own kernels for the processor; they are chosen at run
// time, so the program still runs everywhere.

#if defined(__x86_64__) && defined(__GNUC__)
#define VELKOR_WIDE_PRODUCT 1
using Wide = float __attribute__((vector_size(32)));
// Eight floats read and written where they lie, aligned or not: a copy, which the compiler makes one
// unaligned load or store (a vector type of lowered alignment is not honoured by every compiler).
VELKOR_KERNEL_LOOP __attribute__((target("avx2,fma"))) inline Wide load_wide(const float* p) {
  Wide v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
VELKOR_KERNEL_LOOP __attribute__((target("avx2,fma"))) inline void store_wide(float* p, Wide v) { std::memcpy(p, &v, sizeof v); }

#endif

bool wide_kernels_available() {
#ifdef VELKOR_WIDE_PRODUCT
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
#else
  return false;
#endif
}

bool widest_kernels_available() {
#ifdef VELKOR_WIDE_PRODUCT
  static const bool available = wide_kernels_available() && __builtin_cpu_supports("avx512f");
  return available;
#else
  return false;
#endif
}

// The best of `kernels` and below that the processor has.
CpuKernels available(CpuKernels kernels) {
  if (kernels == CpuKernels::Widest && !widest_kernels_available()) kernels = CpuKernels::Wide;
  if (kernels == CpuKernels::Wide && !wide_kernels_available()) kernels = CpuKernels::Portable;
  return kernels;
}

CpuKernels startup_kernels() {
  const char* asked = std::getenv(kCpuKernelsEnv);
  if (asked != nullptr && std::string_view(asked) == "portable") return CpuKernels::Portable;
  if (asked != nullptr && std::string_view(asked) == "avx2") return available(CpuKernels::Wide);
  return available(CpuKernels::Widest);
}

std::atomic<CpuKernels>& kernels_in_use() {
  static std::atomic<CpuKernels> kernels{interpreter_default_kernels()};
  return kernels;
}

// The 8-wide loops run with the widest kernels too; only the product has a 16-wide form.
bool wide_kernels() { return kernels_in_use().load(std::memory_order_relaxed) != CpuKernels::Portable; }
bool widest_kernels() { return kernels_in_use().load(std::memory_order_relaxed) == CpuKernels::Widest; }

}  // namespace

CpuKernels interpreter_default_kernels() {
  static const CpuKernels kernels = startup_kernels();
  return kernels;
}

CpuKernels interpreter_kernels() { return kernels_in_use().load(); }

CpuKernels set_interpreter_kernels(CpuKernels kernels) {
  kernels = available(kernels);
  kernels_in_use().store(kernels);
  return kernels;
}

namespace {

// C (m × n, row stride ldc) = A (m × k, lda) · B (k × n, ldb), row-major. With the wide kernels the
// library's product, which multiplied the recogniser's and the detector's shapes 1-24 % faster than the
// interpreter's own 6 × 16 tiles had (a full-HD screen 6-8 % faster on one core); products of fewer than
// 16 columns (the squeeze-and-excite blocks' 1 × 1 planes), and any the library refuses, are Eigen's.
void product(const float* a, std::size_t lda, const float* b, std::size_t ldb, float* c, std::size_t ldc,
             std::size_t m, std::size_t k, std::size_t n) {
  if (n >= 16 && wide_kernels() && library_product(a, lda, b, ldb, c, ldc, m, k, n)) return;
  portable_product(a, lda, b, ldb, c, ldc, m, k, n);
}

// The depthwise convolution's plane loop and
// the folded element-wise steps are plain loops the compiler vectorises; where the processor has AVX2 they
// run as 8-wide copies of the same loops (the same operations in the same order, so the same values).
struct Window;
struct DepthwisePlane;
struct ElementLoops {
  void (*depthwise)(const DepthwisePlane&, std::int64_t, std::int64_t, const float*, const float*, float, float*,
                    std::vector<float>&);
  void (*epilogue)(const Step*, std::size_t, float*, std::size_t);
  void (*exp_shifted)(float*, std::size_t, float);
  float (*max_of)(const float*, std::size_t);
};
const ElementLoops& element_loops();

// ---- element-wise ----------------------------------------------------------------------------------------

std::expected<Dims, std::string> broadcast(const Dims& a, const Dims& b) {
  const std::size_t rank = std::max(a.size(), b.size());
  Dims out(rank);
  for (std::size_t k = 0; k < rank; ++k) {
    const std::int64_t da = k + a.size() >= rank ? a[k + a.size() - rank] : 1;
    const std::int64_t db = k + b.size() >= rank ? b[k + b.size() - rank] : 1;
    if (da != db && da != 1 && db != 1) {
      return fail(fmt::format("shapes {} and {} do not broadcast", dims_text(a), dims_text(b)));
    }
    out[k] = da == 1 ? db : da;
  }
  return out;
}

// The element strides of a tensor of `dims` read as the broadcast shape `out` (0 along repeated axes).
std::vector<std::size_t> broadcast_strides(const Dims& dims, const Dims& out) {
  std::vector<std::size_t> s(out.size(), 0);
  const auto own = strides_of(dims);
  for (std::size_t k = 0; k < dims.size(); ++k) {
    const std::size_t o = k + out.size() - dims.size();
    s[o] = dims[k] == 1 ? 0 : own[k];
  }
  return s;
}

template <typename T, typename F>
void apply_broadcast(const Dims& out, const Dims& da, const T* a, const Dims& db, const T* b, T* y, std::size_t n,
                     F f) {
  if (da == db) {
    for (std::size_t k = 0; k < n; ++k) y[k] = f(a[k], b[k]);
    return;
  }
  const std::size_t na = Tensor::element_count(da), nb = Tensor::element_count(db);
  if (nb == 1) {
    const T v = b[0];
    for (std::size_t k = 0; k < n; ++k) y[k] = f(a[k], v);
    return;
  }
  if (na == 1) {
    const T v = a[0];
    for (std::size_t k = 0; k < n; ++k) y[k] = f(v, b[k]);
    return;
  }
  if (out.empty() || n == 0) return;
  // One side whole, the other repeated along a suffix of axes (a per-channel scale, a per-row mean): one
  // value of it per block of the suffix.
  const auto aligned = [&](const Dims& d) {
    Dims full(out.size() - d.size(), 1);
    full.insert(full.end(), d.begin(), d.end());
    return full;
  };
  const Dims fa = aligned(da), fb = aligned(db);
  const auto suffix_block = [&](const Dims& whole, const Dims& part) -> std::size_t {
    if (whole != out) return 0;
    std::size_t k = out.size();
    while (k > 0 && part[k - 1] == 1) --k;
    for (std::size_t j = 0; j < k; ++j) {
      if (part[j] != out[j]) return 0;
    }
    std::size_t block = 1;
    for (std::size_t j = k; j < out.size(); ++j) block *= static_cast<std::size_t>(out[j]);
    return block;
  };
  if (const std::size_t block = suffix_block(fa, fb); block > 1) {
    for (std::size_t base = 0, j = 0; base < n; base += block, ++j) {
      const T v = b[j];
      for (std::size_t x = 0; x < block; ++x) y[base + x] = f(a[base + x], v);
    }
    return;
  }
  if (const std::size_t block = suffix_block(fb, fa); block > 1) {
    for (std::size_t base = 0, j = 0; base < n; base += block, ++j) {
      const T v = a[j];
      for (std::size_t x = 0; x < block; ++x) y[base + x] = f(v, b[base + x]);
    }
    return;
  }
  const auto sa = broadcast_strides(da, out), sb = broadcast_strides(db, out);
  const std::size_t rank = out.size(), inner = static_cast<std::size_t>(out.back());
  const std::size_t ia = sa.back(), ib = sb.back();
  std::vector<std::int64_t> index(rank, 0);
  for (std::size_t base = 0; base < n; base += inner) {
    std::size_t oa = 0, ob = 0;
    for (std::size_t k = 0; k + 1 < rank; ++k) {
      oa += static_cast<std::size_t>(index[k]) * sa[k];
      ob += static_cast<std::size_t>(index[k]) * sb[k];
    }
    for (std::size_t x = 0; x < inner; ++x) y[base + x] = f(a[oa + x * ia], b[ob + x * ib]);
    for (std::size_t k = rank - 1; k-- > 0;) {
      if (++index[k] < out[k]) break;
      index[k] = 0;
    }
  }
}

// apply_broadcast on the run's threads for a large float result: the outermost axis of more than one
// element is split, each thread taking its share of it from both operands (an operand of size 1 along it
// is read whole by each).
template <typename F>
void apply_broadcast_shared(const Dims& out, const Dims& da, const float* a, const Dims& db, const float* b, float* y,
                            std::size_t n, F f, unsigned threads) {
  std::size_t axis = 0;
  while (axis < out.size() && out[axis] == 1) ++axis;
  if (threads <= 1 || n < (std::size_t{1} << 18) || axis == out.size()) {
    apply_broadcast(out, da, a, db, b, y, n, f);
    return;
  }
  const auto aligned = [&](const Dims& d) {
    Dims full(out.size() - d.size(), 1);
    full.insert(full.end(), d.begin(), d.end());
    return full;
  };
  const Dims fa = aligned(da), fb = aligned(db);
  const auto stride = [&](const Dims& d) {
    std::size_t s = 1;
    for (std::size_t k = axis + 1; k < d.size(); ++k) s *= static_cast<std::size_t>(d[k]);
    return s;
  };
  const std::size_t sa = fa[axis] == 1 ? 0 : stride(fa), sb = fb[axis] == 1 ? 0 : stride(fb), sy = stride(out);
  parallel_for(static_cast<std::size_t>(out[axis]), threads, [&](std::size_t i0, std::size_t i1) {
    Dims part = out, pa = fa, pb = fb;
    part[axis] = static_cast<std::int64_t>(i1 - i0);
    if (sa != 0) pa[axis] = part[axis];
    if (sb != 0) pb[axis] = part[axis];
    apply_broadcast(part, pa, a + i0 * sa, pb, b + i0 * sb, y + i0 * sy, (i1 - i0) * sy, f);
  });
}

template <typename FloatOp, typename IntOp>
Outcome binary(const std::vector<const Value*>& in, FloatOp ff, IntOp fi, const Context* ctx = nullptr) {
  const Value& a = *in[0];
  const Value& b = *in[1];
  auto dims = broadcast(a.dims, b.dims);
  if (!dims) return fail(dims.error());
  if (ctx != nullptr && ctx->spare == &a && &a != &b && !a.integer && !b.integer && *dims == a.dims) {
    // Each element of `a` is read just before its place is written; `b` is another value.
    Value y;
    y.dims = *dims;
    y.f = std::move(ctx->spare->f);
    apply_broadcast_shared(*dims, a.dims, y.f.data(), b.dims, b.f.data(), y.f.data(), y.f.size(), ff, ctx->threads);
    return y;
  }
  if (a.integer && b.integer) {
    auto y = make_int(*dims);
    if (!y) return y;
    apply_broadcast(*dims, a.dims, a.i.data(), b.dims, b.i.data(), y->i.data(), y->i.size(), fi);
    return y;
  }
  auto y = make_float_unset(*dims);
  if (!y) return y;
  if (a.integer || b.integer) {
    const auto fa = as_floats(a), fb = as_floats(b);
    apply_broadcast(*dims, a.dims, fa.data(), b.dims, fb.data(), y->f.data(), y->f.size(), ff);
  } else {
    apply_broadcast_shared(*dims, a.dims, a.f.data(), b.dims, b.f.data(), y->f.data(), y->f.size(), ff,
                           ctx != nullptr ? ctx->threads : 1U);
  }
  return y;
}

Outcome op_add(const Node&, const std::vector<const Value*>& in, const Context& ctx) {
  return binary(in, [](float a, float b) { return a + b; }, [](std::int64_t a, std::int64_t b) { return a + b; }, &ctx);
}
// x + x · s for inputs x and s: an Add of x and a Mul of x that only the Add reads, as one node (see fuse).
// The product is rounded before the sum, as the two nodes did; their result is written over x's storage
// when no later node reads x, where the Mul took storage of its own (a full-HD detection's 50 MB, fresh).
Outcome op_add_own_product(const Node&, const std::vector<const Value*>& in, const Context& ctx) {
  return binary(in, [](float a, float b) { return a + a * b; },
                [](std::int64_t a, std::int64_t b) { return a + a * b; }, &ctx);
}
Outcome op_sub(const Node&, const std::vector<const Value*>& in, const Context& ctx) {
  return binary(in, [](float a, float b) { return a - b; }, [](std::int64_t a, std::int64_t b) { return a - b; }, &ctx);
}
Outcome op_mul(const Node&, const std::vector<const Value*>& in, const Context& ctx) {
  return binary(in, [](float a, float b) { return a * b; }, [](std::int64_t a, std::int64_t b) { return a * b; }, &ctx);
}
Outcome op_div(const Node&, const std::vector<const Value*>& in, const Context& ctx) {
  return binary(in, [](float a, float b) { return a / b; },
                [](std::int64_t a, std::int64_t b) { return b == 0 ? std::int64_t{0} : a / b; }, &ctx);
}
Outcome op_pow(const Node&, const std::vector<const Value*>& in, const Context&) {
  if (in[0]->integer) return fail("Pow of integers is not supported");
  Value exponent = *in[1];
  if (exponent.integer) {
    exponent.f = as_floats(exponent);
    exponent.integer = false;
  }
  std::vector<const Value*> both{in[0], &exponent};
  return binary(both,
                [](float a, float b) { return b == 2.0F ? a * a : (b == 0.5F ? std::sqrt(a) : std::pow(a, b)); },
                [](std::int64_t a, std::int64_t) { return a; });
}

template <typename F>
Outcome unary(const Value& x, const Context& ctx, F f) {
  if (x.integer) return fail("a floating-point operator got an integer tensor");
  Value y;
  y.dims = x.dims;
  if (ctx.spare == &x) {
    y.f = std::move(ctx.spare->f);  // x's values are read from the same storage just before each write
    for (float& v : y.f) v = f(v);
    return y;
  }
  y.f.resize(x.f.size());
  for (std::size_t k = 0; k < x.f.size(); ++k) y.f[k] = f(x.f[k]);
  return y;
}

float relu(float v) { return v > 0.0F ? v : 0.0F; }
float sigmoid(float v) { return 1.0F / (1.0F + std::exp(-v)); }
Outcome op_relu(const Node&, const std::vector<const Value*>& in, const Context& ctx) { return unary(*in[0], ctx, relu); }
Outcome op_sigmoid(const Node&, const std::vector<const Value*>& in, const Context& ctx) {
  return unary(*in[0], ctx, sigmoid);
}
Outcome op_hard_sigmoid(const Node& n, const std::vector<const Value*>& in, const Context& ctx) {
  const float alpha = n.float_attr("alpha", 0.2F), beta = n.float_attr("beta", 0.5F);
  return unary(*in[0], ctx, [=](float v) { return std::clamp(alpha * v + beta, 0.0F, 1.0F); });
}
Outcome op_hard_swish(const Node&, const std::vector<const Value*>& in, const Context& ctx) {
  return unary(*in[0], ctx, [](float v) { return v * std::clamp(v / 6.0F + 0.5F, 0.0F, 1.0F); });
}
// x · clip(x + 3, 0, 6) / 6 written out as the exporters write it, fused into one pass (same arithmetic).
float hard_swish_written_out(float v) { return v * std::min(std::max(v + 3.0F, 0.0F), 6.0F) / 6.0F; }
Outcome op_hard_swish_written_out(const Node&, const std::vector<const Value*>& in, const Context& ctx) {
  return unary(*in[0], ctx, hard_swish_written_out);
}


// Runs the steps over `data` a block at a time: each element goes through the steps in order while its
// block stays in the first-level cache, and each step's loop over a block is a plain vector loop.
__attribute__((always_inline)) inline void epilogue_loop(const Step* steps, std::size_t count, float* data,
                                                         std::size_t n) {
  // The steps after most of the networks' convolutions: a scale and a shift, the written-out hard-swish,
  // another scale and shift, each element through all of them in registers. Step by step, each pass stored its block and the next loaded it again, which cost more
  // than the arithmetic. The same operations in the same order, so the same values.
  using Kind = Step::Kind;
  if (count == 5 && steps[0].kind == Kind::Mul && steps[1].kind == Kind::Add &&
      steps[2].kind == Kind::HardSwishWrittenOut && steps[3].kind == Kind::Mul && steps[4].kind == Kind::Add) {
    const float scale = steps[0].a, shift = steps[1].a, rescale = steps[3].a, reshift = steps[4].a;
    for (std::size_t i = 0; i < n; ++i) {
      const float v = hard_swish_written_out(data[i] * scale + shift);
      data[i] = v * rescale + reshift;
    }
    return;
  }
  constexpr std::size_t kBlock = 2048;
  for (std::size_t base = 0; base < n; base += kBlock) {
    float* const p = data + base;
    const std::size_t m = std::min(kBlock, n - base);
    for (std::size_t k = 0; k < count; ++k) {
      const Step& step = steps[k];
      const float a = step.a, b = step.b;
      // A scale followed by a shift (the networks' affine blocks) in one pass: the same two roundings.
      if (step.kind == Step::Kind::Mul && k + 1 < count && steps[k + 1].kind == Step::Kind::Add) {
        const float shift = steps[++k].a;
        for (std::size_t i = 0; i < m; ++i) p[i] = p[i] * a + shift;
        continue;
      }
      switch (step.kind) {
        case Step::Kind::Mul: for (std::size_t i = 0; i < m; ++i) p[i] = p[i] * a; break;
        case Step::Kind::Add: for (std::size_t i = 0; i < m; ++i) p[i] = p[i] + a; break;
        case Step::Kind::Sub: for (std::size_t i = 0; i < m; ++i) p[i] = p[i] - a; break;
        case Step::Kind::Div: for (std::size_t i = 0; i < m; ++i) p[i] = p[i] / a; break;
        case Step::Kind::Clip: for (std::size_t i = 0; i < m; ++i) p[i] = std::min(std::max(p[i], a), b); break;
        case Step::Kind::HardSwishWrittenOut:
          for (std::size_t i = 0; i < m; ++i) p[i] = hard_swish_written_out(p[i]);
          break;
        case Step::Kind::Relu: for (std::size_t i = 0; i < m; ++i) p[i] = relu(p[i]); break;
        case Step::Kind::Sigmoid: for (std::size_t i = 0; i < m; ++i) p[i] = sigmoid(p[i]); break;
      }
    }
  }
}

void epilogue_plain(const Step* steps, std::size_t count, float* data, std::size_t n) {
  epilogue_loop(steps, count, data, n);
}
#ifdef VELKOR_WIDE_PRODUCT
// GCC vectorises 256 bits wide unless told otherwise; clang takes the widest on its own and does not know
// the option.
#ifdef __clang__
#define VELKOR_WIDEST_LOOPS "avx512f"
#else
#define VELKOR_WIDEST_LOOPS "avx512f,prefer-vector-width=512"
#endif
__attribute__((target(VELKOR_WIDEST_LOOPS))) void epilogue_widest(const Step* steps, std::size_t count, float* data,
                                                                 std::size_t n) {
  epilogue_loop(steps, count, data, n);
}
__attribute__((target("avx2"))) void epilogue_wide(const Step* steps, std::size_t count, float* data, std::size_t n) {
  epilogue_loop(steps, count, data, n);
}
#endif

void apply_epilogue(const std::vector<Step>& steps, float* data, std::size_t n) {
  element_loops().epilogue(steps.data(), steps.size(), data, n);
}
Outcome op_sqrt(const Node&, const std::vector<const Value*>& in, const Context& ctx) {
  return unary(*in[0], ctx, [](float v) { return std::sqrt(v); });
}
Outcome op_tanh(const Node&, const std::vector<const Value*>& in, const Context& ctx) {
  return unary(*in[0], ctx, [](float v) { return std::tanh(v); });
}
Outcome op_erf(const Node&, const std::vector<const Value*>& in, const Context& ctx) {
  return unary(*in[0], ctx, [](float v) { return std::erf(v); });
}
Outcome op_exp(const Node&, const std::vector<const Value*>& in, const Context& ctx) {
  return unary(*in[0], ctx, [](float v) { return std::exp(v); });
}

std::optional<float> scalar_input(const std::vector<const Value*>& in, std::size_t k) {
  if (k >= in.size() || in[k] == nullptr || in[k]->count() == 0) return std::nullopt;
  return in[k]->integer ? static_cast<float>(in[k]->i[0]) : in[k]->f[0];
}

Outcome op_clip(const Node& n, const std::vector<const Value*>& in, const Context& ctx) {
  float lo = -std::numeric_limits<float>::infinity(), hi = std::numeric_limits<float>::infinity();
  if (ctx.opset < 11) {
    lo = n.float_attr("min", lo);
    hi = n.float_attr("max", hi);
  } else {
    lo = scalar_input(in, 1).value_or(lo);
    hi = scalar_input(in, 2).value_or(hi);
  }
  return unary(*in[0], ctx, [=](float v) { return std::min(std::max(v, lo), hi); });
}

Outcome op_batch_norm(const Node& n, const std::vector<const Value*>& in, const Context& ctx) {
  const Value& x = *in[0];
  if (x.integer || x.dims.size() < 2) return fail("BatchNormalization needs a float tensor of rank 2 or more");
  const auto channels = static_cast<std::size_t>(x.dims[1]);
  for (std::size_t k = 1; k < 5; ++k) {
    if (in[k] == nullptr || in[k]->integer || in[k]->f.size() != channels) {
      return fail(fmt::format("BatchNormalization parameter {} does not have {} values", k, channels));
    }
  }
  const float eps = n.float_attr("epsilon", 1e-5F);
  Value y;
  y.dims = x.dims;
  y.f = float_storage(x.f.size());
  const std::size_t spatial = channels == 0 ? 0 : x.f.size() / static_cast<std::size_t>(x.dims[0]) / channels;
  // Planes on all the run's threads (the detector normalises its full-size map planes).
  parallel_for(static_cast<std::size_t>(x.dims[0]) * channels, spatial >= 4096 ? ctx.threads : 1U, [&](std::size_t p0, std::size_t p1) {
    for (std::size_t p = p0; p < p1; ++p) {
      const std::size_t c = p % channels;
      const float scale = in[1]->f[c] / std::sqrt(in[4]->f[c] + eps);
      const float shift = in[2]->f[c] - in[3]->f[c] * scale;
      const std::size_t base = p * spatial;
      for (std::size_t k = 0; k < spatial; ++k) y.f[base + k] = x.f[base + k] * scale + shift;
    }
  });
  return y;
}

// ---- convolutions and pooling ----------------------------------------------------------------------------

struct Window {
  std::int64_t kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1;
  std::int64_t pt = 0, pl = 0, pb = 0, pr = 0;
};

std::expected<Window, std::string> window_of(const Node& n, std::int64_t kh, std::int64_t kw, std::int64_t h,
                                             std::int64_t w) {
  Window win;
  const auto kernel = n.ints_attr("kernel_shape");
  if (kernel.size() == 2) {
    win.kh = kernel[0];
    win.kw = kernel[1];
  } else {
    win.kh = kh;
    win.kw = kw;
  }
  const auto strides = n.ints_attr("strides");
  if (strides.size() == 2) win.sh = strides[0], win.sw = strides[1];
  const auto dil = n.ints_attr("dilations");
  if (dil.size() == 2) win.dh = dil[0], win.dw = dil[1];
  const auto pads = n.ints_attr("pads");
  if (pads.size() == 4) win.pt = pads[0], win.pl = pads[1], win.pb = pads[2], win.pr = pads[3];
  const std::string auto_pad = n.text_attr("auto_pad", "NOTSET");
  if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
    const auto same = [&](std::int64_t size, std::int64_t k, std::int64_t s, std::int64_t d, std::int64_t& lo,
                          std::int64_t& hi) {
      const std::int64_t out = (size + s - 1) / s;
      const std::int64_t total = std::max<std::int64_t>(0, (out - 1) * s + (k - 1) * d + 1 - size);
      lo = auto_pad == "SAME_UPPER" ? total / 2 : total - total / 2;
      hi = total - lo;
    };
    same(h, win.kh, win.sh, win.dh, win.pt, win.pb);
    same(w, win.kw, win.sw, win.dw, win.pl, win.pr);
  } else if (auto_pad == "VALID") {
    win.pt = win.pl = win.pb = win.pr = 0;
  }
  if (win.kh < 1 || win.kw < 1 || win.sh < 1 || win.sw < 1 || win.dh < 1 || win.dw < 1 || win.pt < 0 ||
      win.pl < 0 || win.pb < 0 || win.pr < 0 || win.kh > 4096 || win.kw > 4096 || win.sh > 4096 || win.sw > 4096 ||
      win.dh > 4096 || win.dw > 4096 || win.pt > 4096 || win.pl > 4096 || win.pb > 4096 || win.pr > 4096) {
    return fail("the kernel, stride, dilation or padding is out of range");
  }
  return win;
}

std::optional<std::string> check_window(const Node& n) {
  const std::string auto_pad = n.text_attr("auto_pad", "NOTSET");
  if (auto_pad != "NOTSET" && auto_pad != "VALID" && auto_pad != "SAME_UPPER" && auto_pad != "SAME_LOWER") {
    return "auto_pad " + auto_pad;
  }
  for (const char* key : {"kernel_shape", "strides", "dilations"}) {
    if (n.has(key) && n.ints_attr(key).size() != 2) return fmt::format("{} of other than two dimensions", key);
  }
  if (n.has("pads") && n.ints_attr("pads").size() != 4) return "pads of other than two dimensions";
  return std::nullopt;
}

std::int64_t out_size(std::int64_t size, std::int64_t pad, std::int64_t k, std::int64_t s, std::int64_t d,
                      bool ceil_mode = false) {
  const std::int64_t span = size + pad - d * (k - 1) - 1;
  if (span < 0) return 0;
  return (ceil_mode ? (span + s - 1) / s : span / s) + 1;
}

// The output columns ox of a row whose input column ox·s − pad + offset falls inside [0, width).
std::pair<std::int64_t, std::int64_t> valid_columns(std::int64_t width, std::int64_t out_w, std::int64_t s,
                                                    std::int64_t pad, std::int64_t offset) {
  const std::int64_t shift = offset - pad;  // input column = ox·s + shift
  std::int64_t lo = shift >= 0 ? 0 : (-shift + s - 1) / s;
  std::int64_t hi = width - 1 - shift < 0 ? 0 : (width - 1 - shift) / s + 1;  // one past the last
  hi = std::min(hi, out_w);
  lo = std::min(lo, hi);
  return {lo, hi};
}

// One depthwise plane: the input and output sizes and the window.
struct DepthwisePlane {
  std::int64_t H, W, OH, OW;
  Window w;
};

// Eight floats, as one AVX register where the function is built for AVX2 and as two SSE registers else.
// The helpers are always inlined, so the warning that passing such a vector by value differs between the
// two builds does not concern them.
#pragma GCC diagnostic ignored "-Wpsabi"
using Lanes = float __attribute__((vector_size(32)));
__attribute__((always_inline)) inline Lanes load_lanes(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
__attribute__((always_inline)) inline void store_lanes(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// Writes kernel `kernel` (kh × kw) applied to input plane `src`, plus `bias`, into output plane `dst`.
// Each output is summed tap by tap in kernel order and the bias added last, as the plain definition
// reads; taps that fall outside the picture read zeros. The input is copied a band of rows at a time into
// `scratch`, zero-padded, with its columns split by the horizontal stride into phases (phase p holds
// columns p, p + stride, ...), so that every tap reads a run of consecutive floats for eight outputs side
// by side, which stay in registers over all taps.
struct DepthwiseBand {
  const float* scratch;          // the band's padded rows
  std::int64_t first_row;        // the padded row the scratch starts at
  std::int64_t row;              // floats a padded row
  const std::int64_t* offsets;   // per tap, where it reads output column 0 of a band row
  std::int64_t taps;
};
void depthwise_band_widest(const DepthwisePlane& s, const DepthwiseBand& band, const float* kernel, float bias,
                           float* dst, std::int64_t oy0, std::int64_t oy1);

template <bool Widest>
VELKOR_KERNEL_LOOP __attribute__((always_inline)) inline void depthwise_loop(const DepthwisePlane& s, std::int64_t row_begin,
                                                          std::int64_t row_end, const float* __restrict src,
                                                          const float* kernel, float bias, float* __restrict dst,
                                                          std::vector<float>& scratch) {
  const Window& w = s.w;
  const std::int64_t sw = w.sw;
  const std::int64_t span = (s.OW - 1) * sw + (w.kw - 1) * w.dw + 1;  // padded columns read
  const std::int64_t phase = (span + sw - 1) / sw + 8;                // slack for a last full vector
  const std::int64_t row = phase * sw;
  const std::int64_t band = std::max<std::int64_t>(1, 16384 / row);   // output rows per band
  const std::int64_t taps = w.kh * w.kw;
  for (std::int64_t oy0 = row_begin; oy0 < row_end; oy0 += band) {
    const std::int64_t oy1 = std::min(row_end, oy0 + band);
    const std::int64_t r0 = oy0 * w.sh, r1 = (oy1 - 1) * w.sh + (w.kh - 1) * w.dh + 1;
    scratch.resize(static_cast<std::size_t>((r1 - r0) * row));
    for (std::int64_t r = r0; r < r1; ++r) {
      float* prow = scratch.data() + (r - r0) * row;
      const std::int64_t iy = r - w.pt;
      if (iy < 0 || iy >= s.H) {
        std::fill(prow, prow + row, 0.0F);
        continue;
      }
      const float* irow = src + iy * s.W;
      if (sw == 1) {
        const std::int64_t lo = std::min<std::int64_t>(w.pl, row), hi = std::min<std::int64_t>(w.pl + s.W, row);
        std::fill(prow, prow + lo, 0.0F);
        if (hi > lo) std::copy(irow + (lo - w.pl), irow + (hi - w.pl), prow + lo);
        std::fill(prow + std::max(lo, hi), prow + row, 0.0F);
        continue;
      }
      // Phase p holds input columns j·sw + p − pl, zeros where they fall outside the row: the columns
      // inside are a plain strided copy (checked column by column, the copy was a scalar loop over the
      // detector's largest planes).
      for (std::int64_t p = 0; p < sw; ++p) {
        float* ph = prow + p * phase;
        const std::int64_t first = p - w.pl;  // the input column of j = 0
        const std::int64_t lo = std::min<std::int64_t>(first >= 0 ? 0 : (sw - 1 - first) / sw, phase);
        const std::int64_t hi = std::clamp<std::int64_t>(s.W > first ? (s.W - first + sw - 1) / sw : 0, lo, phase);
        std::fill(ph, ph + lo, 0.0F);
        if (sw == 2) {
          for (std::int64_t j = lo; j < hi; ++j) ph[j] = irow[2 * j + first];
        } else {
          for (std::int64_t j = lo; j < hi; ++j) ph[j] = irow[j * sw + first];
        }
        std::fill(ph + hi, ph + phase, 0.0F);
      }
    }
    // Where tap (ky, kx) of output column 0 of a band row starts in the scratch.
    std::int64_t offsets[64];
    const bool few_taps = taps <= 64;
    const auto offset = [&](std::int64_t t) {
      const std::int64_t ky = t / w.kw, kx = t % w.kw, c = kx * w.dw;
      return ky * w.dh * row + (c % sw) * phase + c / sw;
    };
    if (few_taps) {
      for (std::int64_t t = 0; t < taps; ++t) offsets[t] = offset(t);
    }
    if constexpr (Widest) {
      if (few_taps) {
        depthwise_band_widest(s, {scratch.data(), r0, row, offsets, taps}, kernel, bias, dst, oy0, oy1);
        continue;
      }
    }
    for (std::int64_t oy = oy0; oy < oy1; ++oy) {
      const float* base = scratch.data() + (oy * w.sh - r0) * row;
      float* out = dst + oy * s.OW;
      std::int64_t ox = 0;
      for (; ox + 32 <= s.OW; ox += 32) {
        Lanes a0{}, a1{}, a2{}, a3{};
        for (std::int64_t t = 0; t < taps; ++t) {
          const float* p = base + (few_taps ? offsets[t] : offset(t)) + ox;
          const float kv = kernel[t];
          const Lanes k = {kv, kv, kv, kv, kv, kv, kv, kv};
          a0 += k * load_lanes(p);
          a1 += k * load_lanes(p + 8);
          a2 += k * load_lanes(p + 16);
          a3 += k * load_lanes(p + 24);
        }
        store_lanes(out + ox, a0 + bias);
        store_lanes(out + ox + 8, a1 + bias);
        store_lanes(out + ox + 16, a2 + bias);
        store_lanes(out + ox + 24, a3 + bias);
      }
      // The last columns, fewer than 32, as up to four vectors summed side by side. A vector at a time,
      // each waited on its own chain of additions tap after tap: the 28 columns a recogniser's plane of 124
      // left took longer than the 96 before them.
      const std::int64_t left = s.OW - ox;
      if (left > 0) {
        const std::int64_t vectors = (left + 7) / 8;
        Lanes a[4] = {};
        for (std::int64_t t = 0; t < taps; ++t) {
          const float* p = base + (few_taps ? offsets[t] : offset(t)) + ox;
          const float kv = kernel[t];
          const Lanes k = {kv, kv, kv, kv, kv, kv, kv, kv};
          a[0] += k * load_lanes(p);
          if (vectors > 1) a[1] += k * load_lanes(p + 8);
          if (vectors > 2) a[2] += k * load_lanes(p + 16);
          if (vectors > 3) a[3] += k * load_lanes(p + 24);
        }
        float last[32];
        for (std::int64_t v = 0; v < vectors; ++v) store_lanes(last + 8 * v, a[v] + bias);
        std::copy(last, last + left, out + ox);
      }
    }
  }
}

void depthwise_plain(const DepthwisePlane& shape, std::int64_t row_begin, std::int64_t row_end, const float* src,
                     const float* kernel, float bias, float* dst, std::vector<float>& scratch) {
  depthwise_loop<false>(shape, row_begin, row_end, src, kernel, bias, dst, scratch);
}
#ifdef VELKOR_WIDE_PRODUCT
VELKOR_KERNEL_LOOP __attribute__((target("avx2"))) void depthwise_wide(const DepthwisePlane& shape, std::int64_t row_begin,
                                                    std::int64_t row_end, const float* src, const float* kernel,
                                                    float bias, float* dst, std::vector<float>& scratch) {
  depthwise_loop<false>(shape, row_begin, row_end, src, kernel, bias, dst, scratch);
}
VELKOR_KERNEL_LOOP __attribute__((target("avx2"))) void depthwise_widest(const DepthwisePlane& shape, std::int64_t row_begin,
                                                      std::int64_t row_end, const float* src, const float* kernel,
                                                      float bias, float* dst, std::vector<float>& scratch) {
  depthwise_loop<true>(shape, row_begin, row_end, src, kernel, bias, dst, scratch);
}

// Output rows [oy, oy + R) of a band whose window moves one row at a time and reads consecutive rows
// (no vertical stride or dilation), 64 columns at a time, the last ones under masks: each input row's
// vectors are loaded once for all the R output rows that read them. Row by row, every tap loaded its own
// vectors, and the loads, not the multiply-adds, set the pace. The taps of each output are still summed
// in kernel order (down the rows, along each row), so the values are those of one row at a time.
template <int R>
VELKOR_KERNEL_LOOP __attribute__((target("avx512f"), always_inline)) inline void depthwise_rows_widest(
    const DepthwisePlane& s, const DepthwiseBand& band, const float* kernel, __m512 b, float* dst, std::int64_t oy) {
  const std::int64_t kh = s.w.kh, kw = s.w.kw;
  const float* base = band.scratch + (oy - band.first_row) * band.row;
  for (std::int64_t ox = 0; ox < s.OW; ox += 64) {
    __mmask16 mask[4];
    for (int v = 0; v < 4; ++v) {
      const std::int64_t count = std::clamp<std::int64_t>(s.OW - ox - 16 * v, 0, 16);
      mask[v] = static_cast<__mmask16>(count == 16 ? 0xFFFFU : (1U << count) - 1U);
    }
    __m512 acc[R][4];
#pragma GCC unroll 4
    for (int j = 0; j < R; ++j) {
#pragma GCC unroll 4
      for (int v = 0; v < 4; ++v) acc[j][v] = _mm512_setzero_ps();
    }
    // Input row i of the block is row i − j of output row j's window.
    for (std::int64_t i = 0; i < kh + R - 1; ++i) {
      const float* line = base + i * band.row + ox;
      for (std::int64_t kx = 0; kx < kw; ++kx) {
        // band.offsets[kx] is where tap (0, kx) reads.
        const float* p = line + band.offsets[kx];
        __m512 in[4];
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) in[v] = _mm512_maskz_loadu_ps(mask[v], p + 16 * v);
#pragma GCC unroll 4
        for (int j = 0; j < R; ++j) {
          const std::int64_t ky = i - j;
          if (ky < 0 || ky >= kh) continue;
          const __m512 k = _mm512_set1_ps(kernel[ky * kw + kx]);
#pragma GCC unroll 4
          for (int v = 0; v < 4; ++v) acc[j][v] = _mm512_fmadd_ps(k, in[v], acc[j][v]);
        }
      }
    }
#pragma GCC unroll 4
    for (int j = 0; j < R; ++j) {
      float* out = dst + (oy + j) * s.OW + ox;
#pragma GCC unroll 4
      for (int v = 0; v < 4; ++v) _mm512_mask_storeu_ps(out + 16 * v, mask[v], _mm512_add_ps(acc[j][v], b));
    }
  }
}

// The rows [oy0, oy1) of a band with AVX-512: 64 outputs of a row in four registers over all taps, with
// fused multiply-adds, the last ones of a row under a mask.
VELKOR_KERNEL_LOOP __attribute__((target("avx512f"))) void depthwise_band_widest(const DepthwisePlane& s, const DepthwiseBand& band,
                                                              const float* kernel, float bias, float* dst,
                                                              std::int64_t oy0, std::int64_t oy1) {
  const __m512 b = _mm512_set1_ps(bias);
  if (s.w.sh == 1 && s.w.dh == 1) {
    for (std::int64_t oy = oy0; oy < oy1;) {
      switch (std::min<std::int64_t>(oy1 - oy, 4)) {
        case 4: depthwise_rows_widest<4>(s, band, kernel, b, dst, oy), oy += 4; break;
        case 3: depthwise_rows_widest<3>(s, band, kernel, b, dst, oy), oy += 3; break;
        case 2: depthwise_rows_widest<2>(s, band, kernel, b, dst, oy), oy += 2; break;
        default: depthwise_rows_widest<1>(s, band, kernel, b, dst, oy), oy += 1; break;
      }
    }
    return;
  }
  for (std::int64_t oy = oy0; oy < oy1; ++oy) {
    const float* base = band.scratch + (oy * s.w.sh - band.first_row) * band.row;
    float* out = dst + oy * s.OW;
    std::int64_t ox = 0;
    for (; ox + 64 <= s.OW; ox += 64) {
      __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      for (std::int64_t t = 0; t < band.taps; ++t) {
        const float* p = base + band.offsets[t] + ox;
        const __m512 k = _mm512_set1_ps(kernel[t]);
        a0 = _mm512_fmadd_ps(k, _mm512_loadu_ps(p), a0);
        a1 = _mm512_fmadd_ps(k, _mm512_loadu_ps(p + 16), a1);
        a2 = _mm512_fmadd_ps(k, _mm512_loadu_ps(p + 32), a2);
        a3 = _mm512_fmadd_ps(k, _mm512_loadu_ps(p + 48), a3);
      }
      _mm512_storeu_ps(out + ox, _mm512_add_ps(a0, b));
      _mm512_storeu_ps(out + ox + 16, _mm512_add_ps(a1, b));
      _mm512_storeu_ps(out + ox + 32, _mm512_add_ps(a2, b));
      _mm512_storeu_ps(out + ox + 48, _mm512_add_ps(a3, b));
    }
    for (; ox < s.OW; ox += 16) {
      const auto count = static_cast<unsigned>(std::min<std::int64_t>(16, s.OW - ox));
      const auto mask = static_cast<__mmask16>(count == 16 ? 0xFFFFU : (1U << count) - 1U);
      __m512 a = _mm512_setzero_ps();
      // The scratch rows hold at least 8 floats of slack; the lanes past the row's end read under the mask.
      for (std::int64_t t = 0; t < band.taps; ++t) {
        a = _mm512_fmadd_ps(_mm512_set1_ps(kernel[t]), _mm512_maskz_loadu_ps(mask, base + band.offsets[t] + ox), a);
      }
      _mm512_mask_storeu_ps(out + ox, mask, _mm512_add_ps(a, b));
    }
  }
}
#endif

// e^x for eight floats at once (Cephes' expf: x = n ln 2 + r, a polynomial for e^r, 2^n put into the
// exponent), within two units in the last place of the library's expf; NaN stays NaN. Large arguments are
// held to ±88, where e^x is still finite or already 0 to float precision.
using LaneInts = std::int32_t __attribute__((vector_size(32)));
__attribute__((always_inline)) inline Lanes exp_lanes(Lanes x) {
  const auto all = [](float v) { return Lanes{v, v, v, v, v, v, v, v}; };
  Lanes v = x < all(-88.0F) ? all(-88.0F) : x;
  v = v > all(88.0F) ? all(88.0F) : v;
  const Lanes fx = v * all(1.44269504088896341F) + all(0.5F);
  Lanes fn = __builtin_convertvector(__builtin_convertvector(fx, LaneInts), Lanes);
  fn = fn > fx ? fn - all(1.0F) : fn;  // floor
  Lanes r = v - fn * all(0.693359375F);
  r = r - fn * all(-2.12194440e-4F);
  Lanes y = all(1.9875691500E-4F);
  y = y * r + all(1.3981999507E-3F);
  y = y * r + all(8.3334519073E-3F);
  y = y * r + all(4.1665795894E-2F);
  y = y * r + all(1.6666665459E-1F);
  y = y * r + all(5.0000001201E-1F);
  y = y * (r * r) + r + all(1.0F);
  const LaneInts bits = (__builtin_convertvector(fn, LaneInts) + 127) << 23;
  Lanes scale;
  std::memcpy(&scale, &bits, sizeof scale);
  const Lanes out = y * scale;
  return x == x ? out : x;
}

// data[k] = e^(data[k] − shift), eight at a time (the last ones through a padded copy, the same way).
__attribute__((always_inline)) inline void exp_shifted_loop(float* data, std::size_t n, float shift) {
  const Lanes s = {shift, shift, shift, shift, shift, shift, shift, shift};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) store_lanes(data + k, exp_lanes(load_lanes(data + k) - s));
  if (k == n) return;
  float last[8] = {};
  std::copy(data + k, data + n, last);
  store_lanes(last, exp_lanes(load_lanes(last) - s));
  std::copy(last, last + (n - k), data + k);
}
// The largest of `n` values, −∞ for none; NaNs are passed over (a comparison with one is false).
__attribute__((always_inline)) inline float max_of_loop(const float* data, std::size_t n) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  Lanes top = {-inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const Lanes v = load_lanes(data + k);
    top = top < v ? v : top;
  }
  float best = -inf;
  for (int j = 0; j < 8; ++j) best = best < top[j] ? top[j] : best;
  for (; k < n; ++k) best = best < data[k] ? data[k] : best;
  return best;
}
float max_of_plain(const float* data, std::size_t n) { return max_of_loop(data, n); }
void exp_shifted_plain(float* data, std::size_t n, float shift) { exp_shifted_loop(data, n, shift); }
#ifdef VELKOR_WIDE_PRODUCT
__attribute__((target("avx2"))) void exp_shifted_wide(float* data, std::size_t n, float shift) {
  exp_shifted_loop(data, n, shift);
}
__attribute__((target("avx2"))) float max_of_wide(const float* data, std::size_t n) { return max_of_loop(data, n); }
#endif

const ElementLoops& element_loops() {
  static const ElementLoops plain{depthwise_plain, epilogue_plain, exp_shifted_plain, max_of_plain};
#ifdef VELKOR_WIDE_PRODUCT
  static const ElementLoops wide{depthwise_wide, epilogue_wide, exp_shifted_wide, max_of_wide};
  static const ElementLoops widest{depthwise_widest, epilogue_widest, exp_shifted_wide, max_of_wide};
  if (widest_kernels()) return widest;
  if (wide_kernels()) return wide;
#endif
  return plain;
}


#ifdef VELKOR_WIDE_PRODUCT
// A convolution with few output channels (at most 48, a multiple of 8) and a spatial kernel, computed
// straight from the input planes: the detector's 3 × 3 convolutions down to 24 channels over a quarter of
// a full-HD screen, and the 3-channel stems. Through the unfolded input and the matrix product they spent
// most of their time copying (each input value written out nine times, then packed again for a product
// that has only 24 rows to reuse it), not computing. Here P output positions of a row are held in
// registers for up to 24 channels at once (8 channels a register), and each tap adds one broadcast input
// value times a register of its packed weights.
struct DirectConv {
  const float* x;        // the image's C planes of H × W
  const float* weights;  // packed: [C · kh · kw][ldw], tap (c, ky, kx) a row of M weights (zeros after them)
  const float* bias;     // M values or null
  float* y;              // M planes of OH × OW
  std::int64_t C, H, W, M, OH, OW;
  Window w;
  bool widest;       // AVX-512: 16 channels a register
  std::int64_t ldw;  // floats a row of weights: M, or with AVX-512 M rounded up to 16
  const float* paired = nullptr;  // with AVX-512 where pairs_positions: the weights of paired_block_widest
};

// With AVX-512, 24 channels (the detector's 3 × 3 layers over a quarter of the screen) fill two 16-wide
// registers only three quarters: two neighbouring positions' 48 sums fill three, channels 0-15 of each
// position and channels 16-23 of both side by side. Their weights: per tap channels 0-15, then 16-23 each
// twice (`paired`, 32 floats a tap).
constexpr std::int64_t kPairedChannels = 24;
bool pairs_positions(const Window& w, std::int64_t M) {
  return M == kPairedChannels && w.kw == 3 && w.sw == 1 && w.dw == 1;
}

// Channels [m0, m0 + 8 MV) at positions ox .. ox + P − 1 of row oy; taps outside the picture skipped
// when `Checked` (the border), all inside otherwise.
template <int MV, int P, bool Checked>
VELKOR_KERNEL_LOOP __attribute__((target("avx2,fma"), always_inline)) inline void direct_block(const DirectConv& d, std::int64_t m0,
                                                                          std::int64_t oy, std::int64_t ox) {
  const Window& w = d.w;
  Wide acc[P][MV];
  for (int p = 0; p < P; ++p) {
    for (int v = 0; v < MV; ++v) acc[p][v] = Wide{};
  }
  const std::size_t plane = static_cast<std::size_t>(d.H * d.W);
  for (std::int64_t c = 0; c < d.C; ++c) {
    const float* xc = d.x + static_cast<std::size_t>(c) * plane;
    for (std::int64_t ky = 0; ky < w.kh; ++ky) {
      const std::int64_t iy = oy * w.sh - w.pt + ky * w.dh;
      if (Checked && (iy < 0 || iy >= d.H)) continue;
      const float* row = xc + iy * d.W;
      const float* wk = d.weights + static_cast<std::size_t>((c * w.kh + ky) * w.kw) * static_cast<std::size_t>(d.ldw) +
                        static_cast<std::size_t>(m0);
      for (std::int64_t kx = 0; kx < w.kw; ++kx, wk += d.ldw) {
        const std::int64_t ix = ox * w.sw - w.pl + kx * w.dw;
        Wide wv[MV];
        for (int v = 0; v < MV; ++v) wv[v] = load_wide(wk + 8 * v);
        for (int p = 0; p < P; ++p) {
          const std::int64_t at = ix + p * w.sw;
          if (Checked && (at < 0 || at >= d.W)) continue;
          const float xv = row[at];
          const Wide b = {xv, xv, xv, xv, xv, xv, xv, xv};
          for (int v = 0; v < MV; ++v) acc[p][v] = __builtin_ia32_vfmaddps256(wv[v], b, acc[p][v]);
        }
      }
    }
  }
  const std::size_t oplane = static_cast<std::size_t>(d.OH * d.OW);
  for (int v = 0; v < MV; ++v) {
    float lanes[P][8];
    for (int p = 0; p < P; ++p) store_wide(lanes[p], acc[p][v]);
    for (int j = 0; j < 8; ++j) {
      const std::int64_t m = m0 + 8 * v + j;
      const float bias = d.bias != nullptr ? d.bias[m] : 0.0F;
      float* out = d.y + static_cast<std::size_t>(m) * oplane + static_cast<std::size_t>(oy * d.OW + ox);
      for (int p = 0; p < P; ++p) out[p] = lanes[p][j] + bias;
    }
  }
}

// Rows [oy0, oy1) of every output channel.
// The output positions of a row whose taps all fall inside the picture's columns, [lo, hi), and whether
// all taps of row oy fall inside its rows: there the blocks need no checks.
struct InsideSpan {
  std::int64_t lo, hi;
};
InsideSpan inside_columns(const DirectConv& d) {
  const Window& w = d.w;
  const std::int64_t lo = std::min(d.OW, (w.pl + w.sw - 1) / w.sw);
  const std::int64_t last = d.W - 1 + w.pl - (w.kw - 1) * w.dw;  // the last ox·sw that stays inside
  return {lo, std::max(lo, std::min(d.OW, last < 0 ? 0 : last / w.sw + 1))};
}
bool inside_rows(const DirectConv& d, std::int64_t oy) {
  return oy * d.w.sh - d.w.pt >= 0 && oy * d.w.sh - d.w.pt + (d.w.kh - 1) * d.w.dh < d.H;
}

template <int MV, int P>
VELKOR_KERNEL_LOOP __attribute__((target("avx2,fma"))) void direct_rows(const DirectConv& d, std::int64_t m0, std::int64_t oy0,
                                                     std::int64_t oy1) {
  const InsideSpan span = inside_columns(d);
  for (std::int64_t oy = oy0; oy < oy1; ++oy) {
    std::int64_t ox = 0;
    if (inside_rows(d, oy)) {
      for (; ox < span.lo; ++ox) direct_block<MV, 1, true>(d, m0, oy, ox);
      for (; ox + P <= span.hi; ox += P) direct_block<MV, P, false>(d, m0, oy, ox);
    }
    for (; ox < d.OW; ++ox) direct_block<MV, 1, true>(d, m0, oy, ox);
  }
}

// The same with AVX-512: 16 channels a register, MV registers for P positions.
template <int MV, int P, bool Checked>
VELKOR_KERNEL_LOOP __attribute__((target("avx512f"), always_inline)) inline void direct_block_widest(const DirectConv& d, std::int64_t m0,
                                                                                std::int64_t oy, std::int64_t ox) {
  const Window& w = d.w;
  __m512 acc[P][MV];
  for (int p = 0; p < P; ++p) {
    for (int v = 0; v < MV; ++v) acc[p][v] = _mm512_setzero_ps();
  }
  const std::size_t plane = static_cast<std::size_t>(d.H * d.W);
  for (std::int64_t c = 0; c < d.C; ++c) {
    const float* xc = d.x + static_cast<std::size_t>(c) * plane;
    for (std::int64_t ky = 0; ky < w.kh; ++ky) {
      const std::int64_t iy = oy * w.sh - w.pt + ky * w.dh;
      if (Checked && (iy < 0 || iy >= d.H)) continue;
      const float* row = xc + iy * d.W;
      const float* wk = d.weights + static_cast<std::size_t>((c * w.kh + ky) * w.kw) * static_cast<std::size_t>(d.ldw) +
                        static_cast<std::size_t>(m0);
      for (std::int64_t kx = 0; kx < w.kw; ++kx, wk += d.ldw) {
        const std::int64_t ix = ox * w.sw - w.pl + kx * w.dw;
        __m512 wv[MV];
        for (int v = 0; v < MV; ++v) wv[v] = _mm512_loadu_ps(wk + 16 * v);
        for (int p = 0; p < P; ++p) {
          const std::int64_t at = ix + p * w.sw;
          if (Checked && (at < 0 || at >= d.W)) continue;
          const __m512 b = _mm512_set1_ps(row[at]);
          for (int v = 0; v < MV; ++v) acc[p][v] = _mm512_fmadd_ps(wv[v], b, acc[p][v]);
        }
      }
    }
  }
  const std::size_t oplane = static_cast<std::size_t>(d.OH * d.OW);
  for (int v = 0; v < MV; ++v) {
    float lanes[P][16];
    for (int p = 0; p < P; ++p) _mm512_storeu_ps(lanes[p], acc[p][v]);
    for (int j = 0; j < 16 && m0 + 16 * v + j < d.M; ++j) {
      const std::int64_t m = m0 + 16 * v + j;
      const float bias = d.bias != nullptr ? d.bias[m] : 0.0F;
      float* out = d.y + static_cast<std::size_t>(m) * oplane + static_cast<std::size_t>(oy * d.OW + ox);
      for (int p = 0; p < P; ++p) out[p] = lanes[p][j] + bias;
    }
  }
}

template <int MV, int P>
VELKOR_KERNEL_LOOP __attribute__((target("avx512f"))) void direct_rows_widest(const DirectConv& d, std::int64_t m0, std::int64_t oy0,
                                                           std::int64_t oy1) {
  const InsideSpan span = inside_columns(d);
  for (std::int64_t oy = oy0; oy < oy1; ++oy) {
    std::int64_t ox = 0;
    if (inside_rows(d, oy)) {
      for (; ox < span.lo; ++ox) direct_block_widest<MV, 1, true>(d, m0, oy, ox);
      for (; ox + P <= span.hi; ox += P) direct_block_widest<MV, P, false>(d, m0, oy, ox);
    }
    for (; ox < d.OW; ++ox) direct_block_widest<MV, 1, true>(d, m0, oy, ox);
  }
}

// 24 channels at positions ox .. ox + 2 P − 1 of row oy, all taps inside, a kernel three columns wide
// moving one column at a time: each input value of a row is loaded once for the three taps that read it
// (loaded per tap, the three registers' loads and not their products set the pace). Every sum still takes
// its taps in the order direct_block_widest's do, so the values are the same. The detector's two layers
// over 272 × 480 positions: 39 to 28 ms each a screen on one core.
template <int P>
VELKOR_KERNEL_LOOP __attribute__((target("avx512f"), always_inline)) inline void paired_block_widest(const DirectConv& d,
                                                                                    std::int64_t oy, std::int64_t ox) {
  const Window& w = d.w;
  // Per pair: channels 0-15 of the first position, 16-23 of both interleaved, 0-15 of the second.
  __m512 acc[P][3];
  for (int p = 0; p < P; ++p) {
    for (int v = 0; v < 3; ++v) acc[p][v] = _mm512_setzero_ps();
  }
  const std::size_t plane = static_cast<std::size_t>(d.H * d.W);
  for (std::int64_t c = 0; c < d.C; ++c) {
    const float* xc = d.x + static_cast<std::size_t>(c) * plane;
    for (std::int64_t ky = 0; ky < w.kh; ++ky) {
      const float* row = xc + (oy * w.sh - w.pt + ky * w.dh) * d.W + (ox - w.pl);
      const float* wk = d.paired + static_cast<std::size_t>((c * w.kh + ky) * 3) * 32;
      __m512 low[3], high[3];
      for (int kx = 0; kx < 3; ++kx) {
        low[kx] = _mm512_loadu_ps(wk + 32 * kx);
        high[kx] = _mm512_loadu_ps(wk + 32 * kx + 16);
      }
      for (int p = 0; p < P; ++p) {
        for (int kx = 0; kx < 3; ++kx) {
          const float* at = row + 2 * p + kx;
          double both;
          std::memcpy(&both, at, sizeof both);
          acc[p][0] = _mm512_fmadd_ps(low[kx], _mm512_set1_ps(at[0]), acc[p][0]);
          acc[p][1] = _mm512_fmadd_ps(high[kx], _mm512_castpd_ps(_mm512_set1_pd(both)), acc[p][1]);
          acc[p][2] = _mm512_fmadd_ps(low[kx], _mm512_set1_ps(at[1]), acc[p][2]);
        }
      }
    }
  }
  float lanes[P][48];
  for (int p = 0; p < P; ++p) {
    for (int v = 0; v < 3; ++v) _mm512_storeu_ps(lanes[p] + 16 * v, acc[p][v]);
  }
  const std::size_t oplane = static_cast<std::size_t>(d.OH * d.OW);
  for (std::int64_t m = 0; m < kPairedChannels; ++m) {
    const float bias = d.bias != nullptr ? d.bias[m] : 0.0F;
    float* out = d.y + static_cast<std::size_t>(m) * oplane + static_cast<std::size_t>(oy * d.OW + ox);
    const std::size_t first = m < 16 ? static_cast<std::size_t>(m) : static_cast<std::size_t>(16 + 2 * (m - 16));
    const std::size_t second = m < 16 ? static_cast<std::size_t>(32 + m) : first + 1;
    for (int p = 0; p < P; ++p) {
      out[2 * p] = lanes[p][first] + bias;
      out[2 * p + 1] = lanes[p][second] + bias;
    }
  }
}

// Rows [oy0, oy1) of 24 channels, the border positions as direct_rows_widest computes them.
template <int P>
VELKOR_KERNEL_LOOP __attribute__((target("avx512f"))) void paired_rows_widest(const DirectConv& d, std::int64_t oy0,
                                                                              std::int64_t oy1) {
  const InsideSpan span = inside_columns(d);
  for (std::int64_t oy = oy0; oy < oy1; ++oy) {
    std::int64_t ox = 0;
    if (inside_rows(d, oy)) {
      for (; ox < span.lo; ++ox) direct_block_widest<2, 1, true>(d, 0, oy, ox);
      for (; ox + 2 * P <= span.hi; ox += 2 * P) paired_block_widest<P>(d, oy, ox);
      for (; ox + 2 <= span.hi; ox += 2) paired_block_widest<1>(d, oy, ox);
    }
    for (; ox < d.OW; ++ox) direct_block_widest<2, 1, true>(d, 0, oy, ox);
  }
}

// Each thread takes a band of rows, a few rows at a time, and hands each piece of rows to `done` (oy0, oy1)
// once all its channels are written.
template <typename Done>
void direct_conv(const DirectConv& d, unsigned threads, const Done& done) {
  constexpr std::int64_t kPieceRows = 4;
  parallel_for(static_cast<std::size_t>(d.OH), threads, [&](std::size_t r0, std::size_t r1) {
    for (auto oy0 = static_cast<std::int64_t>(r0); oy0 < static_cast<std::int64_t>(r1); oy0 += kPieceRows) {
      const std::int64_t oy1 = std::min(static_cast<std::int64_t>(r1), oy0 + kPieceRows);
      if (d.paired != nullptr) {
        paired_rows_widest<4>(d, oy0, oy1);
        done(oy0, oy1);
        continue;
      }
      if (d.widest) {
        // 16-wide registers: 32 channels at a time, the last ones of a register's 16 left unused.
        for (std::int64_t m0 = 0; m0 < d.M; m0 += 32) {
          if (d.M - m0 > 16) {
            direct_rows_widest<2, 12>(d, m0, oy0, oy1);
          } else {
            direct_rows_widest<1, 16>(d, m0, oy0, oy1);
          }
        }
        done(oy0, oy1);
        continue;
      }
      for (std::int64_t m0 = 0; m0 < d.M; m0 += 24) {
        switch (std::min<std::int64_t>(3, (d.M - m0) / 8)) {
          case 3: direct_rows<3, 4>(d, m0, oy0, oy1); break;
          case 2: direct_rows<2, 6>(d, m0, oy0, oy1); break;
          default: direct_rows<1, 8>(d, m0, oy0, oy1); break;
        }
      }
      done(oy0, oy1);
    }
  });
}
#endif

Outcome op_conv(const Node& n, const std::vector<const Value*>& in, const Context& ctx) {
  const Value& x = *in[0];
  const Value& wt = *in[1];
  if (x.integer || wt.integer || x.dims.size() != 4 || wt.dims.size() != 4) {
    return fail(fmt::format("Conv needs 2-D float images and kernels, got {} and {}", dims_text(x.dims),
                            dims_text(wt.dims)));
  }
  const std::int64_t N = x.dims[0], C = x.dims[1], H = x.dims[2], W = x.dims[3];
  const std::int64_t M = wt.dims[0], G = n.int_attr("group", 1);
  if (G < 1 || C % G != 0 || M % G != 0 || wt.dims[1] != C / G) {
    return fail(fmt::format("Conv of input {} with kernels {} in {} groups does not fit", dims_text(x.dims),
                            dims_text(wt.dims), G));
  }
  auto win = window_of(n, wt.dims[2], wt.dims[3], H, W);
  if (!win) return fail(win.error());
  if (win->kh != wt.dims[2] || win->kw != wt.dims[3]) return fail("kernel_shape differs from the kernels");
  const bool has_bias = in.size() > 2 && in[2] != nullptr;
  if (has_bias && (in[2]->integer || in[2]->f.size() != static_cast<std::size_t>(M))) {
    return fail("Conv bias does not have one value per output channel");
  }
  const std::int64_t OH = out_size(H, win->pt + win->pb, win->kh, win->sh, win->dh);
  const std::int64_t OW = out_size(W, win->pl + win->pr, win->kw, win->sw, win->dw);
  if (auto why = fold_refusal(work_of({N, M, OH, OW, C / G, win->kh, win->kw}))) return fail(std::move(*why));
  // Every path below writes each output element (an empty kernel sums to zeros).
  const bool empty_kernel = C == 0 || win->kh * win->kw == 0;
  // A large depthwise convolution that keeps the plane's size writes over its input when no later node
  // reads that (the detector's first, 31 MB at full HD, was fresh storage on every screen): each plane is
  // copied aside and read from there.
  const bool in_place = ctx.spare == &x && G == C && M == C && wt.dims[1] == 1 && OH == H && OW == W &&
                        !empty_kernel && x.f.size() >= (std::size_t{1} << 20);
  auto out = [&]() -> Outcome {
    if (!in_place) return empty_kernel ? make_float({N, M, OH, OW}) : make_float_unset({N, M, OH, OW});
    Value y;
    y.dims = {N, M, OH, OW};
    y.f = std::move(ctx.spare->f);
    return y;
  }();
  if (!out) return out;
  Value& y = *out;
  const std::int64_t Cg = C / G, Mg = M / G, K = Cg * win->kh * win->kw, cols = OH * OW;
  const std::size_t plane = static_cast<std::size_t>(H * W), oplane = static_cast<std::size_t>(cols);
  if (cols == 0) return out;

  const Window w = *win;
  const float* wdata = wt.f.data();
  const DepthwisePlane shape{H, W, OH, OW, w};
  // The bias and the node's element-wise steps are applied to each piece of the result as soon as it is
  // computed (`n` values of output channel `m` at `p`), while it is still in the cache.
  const bool own_steps = ctx.steps != nullptr && !ctx.steps->empty() && ctx.steps_applied != nullptr;
  const auto finish = [&](float* p, std::size_t n, std::size_t m, bool add_bias) {
    if (add_bias && has_bias) {
      const float bias = in[2]->f[m];
      for (std::size_t k = 0; k < n; ++k) p[k] += bias;
    }
    if (own_steps) apply_epilogue(*ctx.steps, p, n);
  };
  if (own_steps) *ctx.steps_applied = true;

  for (std::int64_t b = 0; b < N; ++b) {
    const float* xb = (in_place ? y.f.data() : x.f.data()) + static_cast<std::size_t>(b * C) * plane;
    float* yb = y.f.data() + static_cast<std::size_t>(b * M) * oplane;
    if (Cg == 1 && Mg == 1) {
      // Where the result is written over the input, each thread's copy of a plane is storage of the run's,
      // taken here on the run's thread and given back after.
      std::mutex aside_mutex;
      const std::size_t copies = in_place ? std::min<std::size_t>(ctx.threads, static_cast<std::size_t>(M)) : 0;
      std::vector<std::vector<float>> aside(copies);
      for (auto& a : aside) a = float_storage(plane, false);
      // The bias is added inside the plane loop.
      parallel_for(static_cast<std::size_t>(M), ctx.threads, [&](std::size_t c0, std::size_t c1) {
        std::vector<float> scratch, copy;
        if (in_place) {
          const std::lock_guard lock(aside_mutex);
          copy = std::move(aside.back());
          aside.pop_back();
        }
        // A large plane (the detector's) a piece of rows at a time, each finished while in the cache.
        const std::int64_t piece = std::max<std::int64_t>(1, 16384 / OW);
        for (std::size_t c = c0; c < c1; ++c) {
          const float* src = xb + c * plane;
          if (in_place) {
            std::copy(src, src + plane, copy.data());
            src = copy.data();
          }
          for (std::int64_t oy0 = 0; oy0 < OH; oy0 += piece) {
            const std::int64_t oy1 = std::min(OH, oy0 + piece);
            element_loops().depthwise(shape, oy0, oy1, src, wdata + c * static_cast<std::size_t>(w.kh * w.kw),
                                      has_bias ? in[2]->f[c] : 0.0F, yb + c * oplane, scratch);
            finish(yb + c * oplane + static_cast<std::size_t>(oy0 * OW), static_cast<std::size_t>((oy1 - oy0) * OW), c,
                   false);
          }
        }
        if (in_place) {
          const std::lock_guard lock(aside_mutex);
          aside.push_back(std::move(copy));
        }
      });
      for (auto& a : aside) return_storage(std::move(a));
      continue;
    } else {
      const bool pointwise = w.kh == 1 && w.kw == 1 && w.sh == 1 && w.sw == 1 && w.pt == 0 && w.pl == 0 &&
                             w.pb == 0 && w.pr == 0;
#ifdef VELKOR_WIDE_PRODUCT
      if (G == 1 && !pointwise && M % 8 == 0 && M <= 48 && wide_kernels()) {
        // With AVX-512 each row of weights is padded with zeros to whole 16-wide registers.
        const bool widest = widest_kernels();
        const std::int64_t ldw = widest ? (M + 15) / 16 * 16 : M;
        std::vector<float> packed(static_cast<std::size_t>(K * ldw));
        for (std::int64_t m = 0; m < M; ++m) {
          for (std::int64_t r = 0; r < K; ++r) packed[static_cast<std::size_t>(r * ldw + m)] = wdata[m * K + r];
        }
        std::vector<float> paired;
        if (widest && pairs_positions(w, M)) {
          paired.resize(static_cast<std::size_t>(K * 32));
          for (std::int64_t r = 0; r < K; ++r) {
            float* tap = paired.data() + r * 32;
            for (std::int64_t m = 0; m < 16; ++m) tap[m] = wdata[m * K + r];
            for (std::int64_t m = 16; m < kPairedChannels; ++m) tap[16 + 2 * (m - 16)] = tap[17 + 2 * (m - 16)] = wdata[m * K + r];
          }
        }
        // The bias is added inside.
        direct_conv({xb, packed.data(), has_bias ? in[2]->f.data() : nullptr, yb, C, H, W, M, OH, OW, w, widest, ldw,
                     paired.empty() ? nullptr : paired.data()},
                    ctx.threads,
                    [&](std::int64_t oy0, std::int64_t oy1) {
                      for (std::int64_t m = 0; m < M; ++m) {
                        finish(yb + static_cast<std::size_t>(m) * oplane + static_cast<std::size_t>(oy0 * OW),
                               static_cast<std::size_t>((oy1 - oy0) * OW), static_cast<std::size_t>(m), false);
                      }
                    });
        continue;
      }
#endif
      const auto ucols = static_cast<std::size_t>(cols), uk = static_cast<std::size_t>(K);
      for (std::int64_t g = 0; g < G; ++g) {
        const float* xg = xb + static_cast<std::size_t>(g * Cg) * plane;
        const float* weights = wdata + static_cast<std::size_t>(g * Mg * K);
        float* yg = yb + static_cast<std::size_t>(g * Mg) * oplane;
        if (pointwise) {
          // Each thread computes a band of output columns straight from the input planes, a piece of
          // columns at a time.
          constexpr std::size_t kPiece = 512;
          parallel_for(ucols, ctx.threads, [&](std::size_t j0, std::size_t j1) {
            for (std::size_t c0 = j0; c0 < j1; c0 += kPiece) {
              const std::size_t c1 = std::min(j1, c0 + kPiece);
              product(weights, uk, xg + c0, ucols, yg + c0, ucols, static_cast<std::size_t>(Mg), uk, c1 - c0);
              for (std::size_t m = 0; m < static_cast<std::size_t>(Mg); ++m) {
                finish(yg + m * ucols + c0, c1 - c0, static_cast<std::size_t>(g * Mg) + m, true);
              }
            }
          });
          continue;
        }
        // The input is unfolded a band of output rows at a time (about kBandColumns positions), each
        // thread its own bands: unfolded whole, a full-HD detection's 3 × 3 convolutions would write and
        // read back nearly half a gigabyte for one product.
        // A band is no taller than the plane: the recogniser's last convolutions (one row of 62 positions,
        // 2,880 taps) had each unfolded 16 rows' worth, 11 MiB set to zeros and faulted in per line, for
        // one row's 0.7.
        constexpr std::int64_t kBandColumns = 1024;
        const std::int64_t band = std::clamp<std::int64_t>(kBandColumns / OW, 1, OH);
        auto n_cols = checked_count({K, band * OW});
        if (!n_cols) return fail("the unfolded input is too large");
        const auto bands = static_cast<std::size_t>((OH + band - 1) / band);
        // Each thread's unfolded band is storage of the run's, taken here on the run's thread (the pool is
        // its alone) and given back after: fresh, it was mapped, faulted in and unmapped for every node.
        // Every element of a band is written before the product reads it.
        std::mutex unfolded_mutex;
        std::vector<std::vector<float>> unfolded(std::min<std::size_t>(ctx.threads, bands));
        for (auto& u : unfolded) u = float_storage(*n_cols, false);
        parallel_for(bands, ctx.threads, [&](std::size_t b0, std::size_t b1) {
          std::vector<float> columns;
          {
            const std::lock_guard lock(unfolded_mutex);
            if (!unfolded.empty()) {
              columns = std::move(unfolded.back());
              unfolded.pop_back();
            }
          }
          if (columns.size() < *n_cols) columns.resize(*n_cols);
          for (std::size_t bi = b0; bi < b1; ++bi) {
            const std::int64_t oy0 = static_cast<std::int64_t>(bi) * band, oy1 = std::min(OH, oy0 + band);
            const auto positions = static_cast<std::size_t>((oy1 - oy0) * OW);
            // Row (c, ky, kx) holds, per output position of the band, the input value under that tap.
            for (std::size_t r = 0; r < uk; ++r) {
              const auto rr = static_cast<std::int64_t>(r);
              const std::int64_t c = rr / (w.kh * w.kw), ky = (rr / w.kw) % w.kh, kx = rr % w.kw;
              float* dst = columns.data() + r * positions;
              const float* src = xg + static_cast<std::size_t>(c) * plane;
              const auto [lo, hi] = valid_columns(W, OW, w.sw, w.pl, kx * w.dw);
              const std::int64_t shift = kx * w.dw - w.pl;
              for (std::int64_t oy = oy0; oy < oy1; ++oy) {
                const std::int64_t iy = oy * w.sh - w.pt + ky * w.dh;
                float* orow = dst + (oy - oy0) * OW;
                if (iy < 0 || iy >= H) {
                  std::fill(orow, orow + OW, 0.0F);
                  continue;
                }
                // Only the columns the kernel tap reads outside the image are zeros.
                std::fill(orow, orow + lo, 0.0F);
                std::fill(orow + hi, orow + OW, 0.0F);
                const float* irow = src + iy * W;
                if (w.sw == 1) {
                  if (hi > lo) std::copy(irow + lo + shift, irow + hi + shift, orow + lo);
                } else {
                  for (std::int64_t ox = lo; ox < hi; ++ox) orow[ox] = irow[ox * w.sw + shift];
                }
              }
            }
            product(weights, uk, columns.data(), positions, yg + static_cast<std::size_t>(oy0 * OW), ucols,
                    static_cast<std::size_t>(Mg), uk, positions);
            for (std::size_t m = 0; m < static_cast<std::size_t>(Mg); ++m) {
              finish(yg + m * ucols + static_cast<std::size_t>(oy0 * OW), positions, static_cast<std::size_t>(g * Mg) + m, true);
            }
          }
          const std::lock_guard lock(unfolded_mutex);
          unfolded.push_back(std::move(columns));
        });
        for (auto& u : unfolded) return_storage(std::move(u));
      }
    }
  }
  return out;
}

// A pointwise convolution (1 × 1, no stride or padding) and the depthwise one that alone reads its
// result, as one node (see fuse). On the detector's full-size planes the pointwise result (64 MiB for
// its first 32 channels) was storage faulted in fresh on every screen and a pass over memory each way;
// here it is computed a band of rows at a time into storage that stays in the cache, and the depthwise
// convolution reads it from there. Each value is computed as by the two nodes one after the other: the
// pointwise product in pieces of up to 512 columns, its bias and steps, then the depthwise taps in kernel
// order over the band's rows (the rows above and below the band that the window reaches are in the band,
// computed once and moved up for the next band); every value of the detector and the recogniser on the
// OCR benchmark's screen came out the same. Smaller planes, and shapes other than these, run as the two
// nodes.
Outcome op_conv_after_pointwise(const Node& n, const std::vector<const Value*>& in, const Context& ctx) {
  const Node& pw = *n.pointwise;
  const std::size_t split = n.pointwise_inputs;
  if (split == 0 || in.size() <= split) return fail("a fused convolution lacks its inputs");
  const std::vector<const Value*> first(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(split));
  const auto separately = [&]() -> Outcome {
    Context inner = ctx;
    bool applied = false;
    inner.spare = nullptr;
    inner.steps = &pw.epilogue;
    inner.steps_applied = &applied;
    auto mid = op_conv(pw, first, inner);
    if (!mid) return mid;
    if (!applied && !pw.epilogue.empty()) apply_epilogue(pw.epilogue, mid->f.data(), mid->f.size());
    std::vector<const Value*> second(in.begin() + static_cast<std::ptrdiff_t>(split) - 1, in.end());
    second[0] = &*mid;
    auto out = op_conv(n, second, ctx);
    return_storage(std::move(mid->f));
    return out;
  };
  const Value& x = *in[0];
  const Value& w1 = *in[1];
  const Value* b1 = split > 2 ? in[2] : nullptr;
  const Value& w2 = *in[split];
  const Value* b2 = in.size() > split + 1 ? in[split + 1] : nullptr;
  if (x.integer || w1.integer || w2.integer || x.dims.size() != 4 || w1.dims.size() != 4 || w2.dims.size() != 4) {
    return separately();
  }
  const std::int64_t N = x.dims[0], C = x.dims[1], H = x.dims[2], W = x.dims[3], M = w1.dims[0];
  const std::int64_t kh = w2.dims[2], kw = w2.dims[3];
  if (w1.dims != Dims{M, C, 1, 1} || w2.dims != Dims{M, 1, kh, kw} || pw.int_attr("group", 1) != 1 ||
      n.int_attr("group", 1) != M || (b1 != nullptr && (b1->integer || b1->f.size() != static_cast<std::size_t>(M))) ||
      (b2 != nullptr && (b2->integer || b2->f.size() != static_cast<std::size_t>(M)))) {
    return separately();
  }
  const auto win1 = window_of(pw, 1, 1, H, W);
  const auto win2 = window_of(n, kh, kw, H, W);
  if (!win1 || !win2 || win1->kh != 1 || win1->kw != 1 || win1->sh != 1 || win1->sw != 1 || win1->pt != 0 ||
      win1->pl != 0 || win1->pb != 0 || win1->pr != 0 || win2->kh != kh || win2->kw != kw) {
    return separately();
  }
  const Window w = *win2;
  const std::int64_t OH = out_size(H, w.pt + w.pb, kh, w.sh, w.dh), OW = out_size(W, w.pl + w.pr, kw, w.sw, w.dw);
  // Rows of the pointwise result a band of output rows reads, and the bands' size in output rows.
  constexpr std::int64_t kFusedFromFloats = std::int64_t{1} << 20, kBandFloats = std::int64_t{1} << 19;
  if (N < 1 || C < 1 || OH < 1 || OW < 1 || M * H * W < kFusedFromFloats) return separately();
  if (auto why = fold_refusal(work_of({N, M, H, W, C}) + work_of({N, M, OH, OW, kh, kw}))) return fail(std::move(*why));
  auto out = make_float_unset({N, M, OH, OW});
  if (!out) return out;
  const std::int64_t band = std::clamp<std::int64_t>(kBandFloats / (M * W * w.sh), 1, OH);
  const std::int64_t rows = (band - 1) * w.sh + (kh - 1) * w.dh + 1;  // pointwise rows a band holds at most
  const auto bands = static_cast<std::size_t>((OH + band - 1) / band);
  const std::size_t plane = static_cast<std::size_t>(H * W), oplane = static_cast<std::size_t>(OH * OW);
  const std::size_t held = static_cast<std::size_t>(rows * W);  // floats a channel's band holds
  const bool own_steps = ctx.steps != nullptr && !ctx.steps->empty() && ctx.steps_applied != nullptr;
  if (own_steps) *ctx.steps_applied = true;
  // Each thread's band is storage of the run's, taken here on the run's thread and given back after.
  std::mutex held_mutex;
  std::vector<std::vector<float>> buffers(std::min<std::size_t>(ctx.threads, bands));
  for (auto& b : buffers) b = float_storage(static_cast<std::size_t>(M) * held, false);
  const float* weights = w1.f.data();
  for (std::int64_t b = 0; b < N; ++b) {
    const float* xb = x.f.data() + static_cast<std::size_t>(b * C) * plane;
    float* yb = out->f.data() + static_cast<std::size_t>(b * M) * oplane;
    parallel_for(bands, ctx.threads, [&](std::size_t k0, std::size_t k1) {
      std::vector<float> buffer;
      {
        const std::lock_guard lock(held_mutex);
        buffer = std::move(buffers.back());
        buffers.pop_back();
      }
      std::vector<float> scratch;
      std::int64_t lo = 0, hi = 0;  // the pointwise rows the band holds, from its start
      for (std::size_t k = k0; k < k1; ++k) {
        const std::int64_t o0 = static_cast<std::int64_t>(k) * band, o1 = std::min(OH, o0 + band);
        const std::int64_t r0 = std::clamp<std::int64_t>(o0 * w.sh - w.pt, 0, H);
        const std::int64_t r1 = std::clamp<std::int64_t>((o1 - 1) * w.sh - w.pt + (kh - 1) * w.dh + 1, r0, H);
        // Rows the last band computed that this one reads move to its start.
        std::int64_t from = r0;
        if (hi > r0 && lo <= r0) {
          for (std::int64_t m = 0; m < M; ++m) {
            float* p = buffer.data() + static_cast<std::size_t>(m) * held;
            std::copy(p + (r0 - lo) * W, p + (std::min(hi, r1) - lo) * W, p);
          }
          from = std::min(hi, r1);
        }
        // The rest computed as the pointwise node does: pieces of its columns, each finished at once.
        constexpr std::int64_t kPiece = 512;
        for (std::int64_t c0 = from * W; c0 < r1 * W; c0 += kPiece) {
          const std::int64_t c1 = std::min(r1 * W, c0 + kPiece);
          float* dst = buffer.data() + (c0 - r0 * W);
          product(weights, static_cast<std::size_t>(C), xb + c0, plane, dst, held, static_cast<std::size_t>(M),
                  static_cast<std::size_t>(C), static_cast<std::size_t>(c1 - c0));
          for (std::int64_t m = 0; m < M; ++m) {
            float* p = dst + static_cast<std::size_t>(m) * held;
            const auto len = static_cast<std::size_t>(c1 - c0);
            if (b1 != nullptr) {
              const float bias = b1->f[static_cast<std::size_t>(m)];
              for (std::size_t e = 0; e < len; ++e) p[e] += bias;
            }
            if (!pw.epilogue.empty()) apply_epilogue(pw.epilogue, p, len);
          }
        }
        lo = r0;
        hi = r1;
        // The band's rows as a plane of their own: its first row is row r0, and the window's top padding
        // reaches above it only in the first band.
        Window bw = w;
        bw.pt = w.pt + r0 - o0 * w.sh;
        const DepthwisePlane shape{r1 - r0, W, o1 - o0, OW, bw};
        for (std::int64_t m = 0; m < M; ++m) {
          float* dst = yb + static_cast<std::size_t>(m) * oplane + static_cast<std::size_t>(o0 * OW);
          element_loops().depthwise(shape, 0, o1 - o0, buffer.data() + static_cast<std::size_t>(m) * held,
                                    w2.f.data() + static_cast<std::size_t>(m * kh * kw),
                                    b2 != nullptr ? b2->f[static_cast<std::size_t>(m)] : 0.0F, dst, scratch);
          if (own_steps) apply_epilogue(*ctx.steps, dst, static_cast<std::size_t>((o1 - o0) * OW));
        }
      }
      const std::lock_guard lock(held_mutex);
      buffers.push_back(std::move(buffer));
    });
  }
  for (auto& b : buffers) return_storage(std::move(b));
  return out;
}

std::optional<std::string> check_conv_transpose(const Node& n) {
  if (auto w = check_window(n)) return w;
  if (n.has("output_shape")) return "output_shape";
  return std::nullopt;
}

// ConvTranspose with a stride as large as the kernel and neither padding nor dilation (the detector's
// up-sampling head): every output receives exactly one tap. The products are taken a band of input rows
// at a time, each output written once from the band's as 0 + tap + bias (the order in which the general
// path sums into zeros and adds the bias after), and the node's steps applied to each output row at once.
// Through the general path the head's first layer unfolded 50 MB of taps, summed them into a plane set to
// zeros and passed over it again for the bias and the steps.
Outcome conv_transpose_disjoint(const Value& x, const Value& wt, const Value* bias, const Window& w, std::int64_t G,
                                Value out, const Context& ctx, bool own_steps) {
  const std::int64_t N = x.dims[0], C = x.dims[1], H = x.dims[2], W = x.dims[3];
  const std::int64_t Cg = C / G, Mg = wt.dims[1], M = Mg * G, OH = H * w.sh, OW = W * w.sw;
  const auto ucg = static_cast<std::size_t>(Cg), utaps = static_cast<std::size_t>(Mg * w.kh * w.kw);
  const auto upixels = static_cast<std::size_t>(H * W), taps_per_channel = static_cast<std::size_t>(w.kh * w.kw);
  constexpr std::int64_t kBandPixels = 4096;
  const std::int64_t band = std::clamp<std::int64_t>(kBandPixels / std::max<std::int64_t>(W, 1), 1,
                                                     std::max<std::int64_t>(H, 1));
  const auto bands = static_cast<std::size_t>((H + band - 1) / band);
  // Each thread's band of taps is storage of the run's, taken here on the run's thread and given back after.
  std::mutex held_mutex;
  std::vector<std::vector<float>> held(std::min<std::size_t>(ctx.threads, std::max<std::size_t>(bands, 1)));
  for (auto& h : held) h = float_storage(utaps * static_cast<std::size_t>(band * W), false);
  std::vector<float> kernels(utaps * ucg);
  for (std::int64_t b = 0; b < N; ++b) {
    for (std::int64_t g = 0; g < G; ++g) {
      const float* xs = x.f.data() + static_cast<std::size_t>((b * C + g * Cg) * H * W);
      const float* ws = wt.f.data() + static_cast<std::size_t>(g * Cg) * utaps;
      for (std::size_t c = 0; c < ucg; ++c) {
        for (std::size_t r = 0; r < utaps; ++r) kernels[r * ucg + c] = ws[c * utaps + r];
      }
      parallel_for(bands, ctx.threads, [&](std::size_t k0, std::size_t k1) {
        std::vector<float> columns;
        {
          const std::lock_guard lock(held_mutex);
          columns = std::move(held.back());
          held.pop_back();
        }
        for (std::size_t k = k0; k < k1; ++k) {
          const std::int64_t iy0 = static_cast<std::int64_t>(k) * band, iy1 = std::min(H, iy0 + band);
          const auto n = static_cast<std::size_t>((iy1 - iy0) * W);
          product(kernels.data(), ucg, xs + static_cast<std::size_t>(iy0 * W), upixels, columns.data(), n, utaps,
                  ucg, n);
          for (std::size_t m = 0; m < static_cast<std::size_t>(Mg); ++m) {
            const std::int64_t channel = g * Mg + static_cast<std::int64_t>(m);
            float* dst = out.f.data() + static_cast<std::size_t>((b * M + channel) * OH * OW);
            const float add = bias != nullptr ? bias->f[static_cast<std::size_t>(channel)] : 0.0F;
            for (std::int64_t oy = iy0 * w.sh; oy < iy1 * w.sh; ++oy) {
              float* orow = dst + oy * OW;
              const std::int64_t iy = oy / w.sh - iy0, ky = oy % w.sh;
              for (std::int64_t kx = 0; kx < w.kw; ++kx) {
                const std::size_t tap = m * taps_per_channel + static_cast<std::size_t>(ky * w.kw + kx);
                const float* irow = columns.data() + tap * n + static_cast<std::size_t>(iy * W);
                if (bias != nullptr) {
                  for (std::int64_t ix = 0; ix < W; ++ix) orow[ix * w.sw + kx] = (0.0F + irow[ix]) + add;
                } else {
                  for (std::int64_t ix = 0; ix < W; ++ix) orow[ix * w.sw + kx] = 0.0F + irow[ix];
                }
              }
              if (own_steps) apply_epilogue(*ctx.steps, orow, static_cast<std::size_t>(OW));
            }
          }
        }
        const std::lock_guard lock(held_mutex);
        held.push_back(std::move(columns));
      });
    }
  }
  for (auto& h : held) return_storage(std::move(h));
  return out;
}

Outcome op_conv_transpose(const Node& n, const std::vector<const Value*>& in, const Context& ctx) {
  const Value& x = *in[0];
  const Value& wt = *in[1];
  if (x.integer || wt.integer || x.dims.size() != 4 || wt.dims.size() != 4) {
    return fail("ConvTranspose needs 2-D float images and kernels");
  }
  const std::int64_t N = x.dims[0], C = x.dims[1], H = x.dims[2], W = x.dims[3];
  const std::int64_t G = n.int_attr("group", 1);
  if (G < 1 || C % G != 0 || wt.dims[0] != C) return fail("ConvTranspose kernels do not fit the input");
  const std::int64_t Cg = C / G, Mg = wt.dims[1], M = Mg * G;
  auto win = window_of(n, wt.dims[2], wt.dims[3], H, W);
  if (!win) return fail(win.error());
  if (win->kh != wt.dims[2] || win->kw != wt.dims[3]) return fail("kernel_shape differs from the kernels");
  const auto extra = n.ints_attr("output_padding");
  const std::int64_t eh = extra.size() == 2 ? extra[0] : 0, ew = extra.size() == 2 ? extra[1] : 0;
  const Window w = *win;
  const std::int64_t OH = w.sh * (H - 1) + eh + (w.kh - 1) * w.dh + 1 - w.pt - w.pb;
  const std::int64_t OW = w.sw * (W - 1) + ew + (w.kw - 1) * w.dw + 1 - w.pl - w.pr;
  if (OH < 0 || OW < 0) return fail("ConvTranspose output would be empty");
  const bool has_bias = in.size() > 2 && in[2] != nullptr;
  if (has_bias && (in[2]->integer || in[2]->f.size() != static_cast<std::size_t>(M))) {
    return fail("ConvTranspose bias does not have one value per output channel");
  }
  if (auto why = fold_refusal(work_of({N, C, H, W, Mg, w.kh, w.kw}))) return fail(std::move(*why));
  // A stride as large as the kernel, without padding or dilation: conv_transpose_disjoint.
  const bool disjoint = w.sh == w.kh && w.sw == w.kw && w.dh == 1 && w.dw == 1 && w.pt == 0 && w.pl == 0 &&
                        w.pb == 0 && w.pr == 0 && eh == 0 && ew == 0;
  const bool own_steps = disjoint && ctx.steps != nullptr && !ctx.steps->empty() && ctx.steps_applied != nullptr;
  if (own_steps) *ctx.steps_applied = true;
  auto out = disjoint ? make_float_unset({N, M, OH, OW}) : make_float({N, M, OH, OW});
  if (!out) return out;
  const std::int64_t taps = Mg * w.kh * w.kw, pixels = H * W;
  if (disjoint) {
    return conv_transpose_disjoint(x, wt, has_bias ? in[2] : nullptr, w, G, std::move(*out), ctx, own_steps);
  }
  auto n_cols = checked_count({taps, pixels});
  if (!n_cols) return fail("the unfolded output is too large");
  std::vector<float> columns = float_storage(*n_cols, false);  // every element is written by the product
  const auto ucg = static_cast<std::size_t>(Cg), utaps = static_cast<std::size_t>(taps), upixels = static_cast<std::size_t>(pixels);
  // The kernels of a group as rows (tap × input channel), for the product on the run's threads.
  std::vector<float> kernels(utaps * ucg);
  for (std::int64_t b = 0; b < N; ++b) {
    for (std::int64_t g = 0; g < G; ++g) {
      const float* xs = x.f.data() + static_cast<std::size_t>((b * C + g * Cg) * pixels);
      const float* ws = wt.f.data() + static_cast<std::size_t>(g * Cg * taps);
      for (std::size_t c = 0; c < ucg; ++c) {
        for (std::size_t r = 0; r < utaps; ++r) kernels[r * ucg + c] = ws[c * utaps + r];
      }
      // Row r of the columns: tap r's contribution at every input pixel; each thread a band of pixels.
      parallel_for(upixels, ctx.threads, [&](std::size_t p0, std::size_t p1) {
        product(kernels.data(), ucg, xs + p0, upixels, columns.data() + p0, upixels, utaps, ucg, p1 - p0);
      });
      // Scattered into the output planes, each thread its own output channels.
      const auto taps_per_channel = static_cast<std::size_t>(w.kh * w.kw);
      parallel_for(static_cast<std::size_t>(Mg), ctx.threads, [&](std::size_t m0, std::size_t m1) {
        for (std::size_t r = m0 * taps_per_channel; r < m1 * taps_per_channel; ++r) {
          const auto rr = static_cast<std::int64_t>(r);
          const std::int64_t m = rr / (w.kh * w.kw), ky = (rr / w.kw) % w.kh, kx = rr % w.kw;
          float* dst = out->f.data() + static_cast<std::size_t>((b * M + g * Mg + m) * OH * OW);
          const float* src = columns.data() + r * upixels;
          // The input columns whose output column lies inside: ox = ix · sw − pl + kx · dw in [0, OW).
          const std::int64_t shift = kx * w.dw - w.pl;
          const std::int64_t lo = std::min(W, shift >= 0 ? 0 : (-shift + w.sw - 1) / w.sw);
          const std::int64_t hi = std::max(lo, std::min(W, OW - 1 - shift < 0 ? 0 : (OW - 1 - shift) / w.sw + 1));
          for (std::int64_t iy = 0; iy < H; ++iy) {
            const std::int64_t oy = iy * w.sh - w.pt + ky * w.dh;
            if (oy < 0 || oy >= OH) continue;
            float* orow = dst + oy * OW + shift;
            const float* irow = src + iy * W;
            for (std::int64_t ix = lo; ix < hi; ++ix) orow[ix * w.sw] += irow[ix];
          }
        }
      });
    }
    if (has_bias) {
      for (std::int64_t m = 0; m < M; ++m) {
        float* p = out->f.data() + static_cast<std::size_t>((b * M + m) * OH * OW);
        for (std::int64_t k = 0; k < OH * OW; ++k) p[k] += in[2]->f[static_cast<std::size_t>(m)];
      }
    }
  }
  return_storage(std::move(columns));
  return out;
}

Outcome op_global_average_pool(const Node&, const std::vector<const Value*>& in, const Context& ctx) {
  const Value& x = *in[0];
  if (x.integer || x.dims.size() < 3) return fail("GlobalAveragePool needs a float tensor of rank 3 or more");
  Dims dims = {x.dims[0], x.dims[1]};
  for (std::size_t k = 2; k < x.dims.size(); ++k) dims.push_back(1);
  auto out = make_float(dims);
  if (!out) return out;
  const std::size_t maps = static_cast<std::size_t>(x.dims[0] * x.dims[1]);
  const std::size_t spatial = maps == 0 ? 0 : x.f.size() / maps;
  parallel_for(maps, spatial >= 16384 ? ctx.threads : 1U, [&](std::size_t m0, std::size_t m1) {
    for (std::size_t m = m0; m < m1; ++m) {
      // Eight sums side by side: one chain of dependent additions waited on each add in turn, longer than
      // the pointwise convolution beside it took on the same plane.
      const float* plane = x.f.data() + m * spatial;
      double parts[8] = {};
      std::size_t k = 0;
      for (; k + 8 <= spatial; k += 8) {
        for (std::size_t j = 0; j < 8; ++j) parts[j] += plane[k + j];
      }
      double sum = ((parts[0] + parts[1]) + (parts[2] + parts[3])) + ((parts[4] + parts[5]) + (parts[6] + parts[7]));
      for (; k < spatial; ++k) sum += plane[k];
      out->f[m] = spatial == 0 ? 0.0F : static_cast<float>(sum / static_cast<double>(spatial));
    }
  });
  return out;
}

template <bool Max>
Outcome pool(const Node& n, const std::vector<const Value*>& in) {
  const Value& x = *in[0];
  if (x.integer || x.dims.size() != 4) return fail("pooling needs a float tensor of rank 4");
  const std::int64_t N = x.dims[0], C = x.dims[1], H = x.dims[2], W = x.dims[3];
  if (n.ints_attr("kernel_shape").size() != 2) return fail("pooling needs a two-dimensional kernel_shape");
  auto win = window_of(n, 1, 1, H, W);
  if (!win) return fail(win.error());
  const Window w = *win;
  const bool ceil_mode = n.int_attr("ceil_mode", 0) != 0;
  const bool include_pad = n.int_attr("count_include_pad", 0) != 0;
  const std::int64_t OH = out_size(H, w.pt + w.pb, w.kh, w.sh, w.dh, ceil_mode);
  const std::int64_t OW = out_size(W, w.pl + w.pr, w.kw, w.sw, w.dw, ceil_mode);
  if (auto why = fold_refusal(work_of({N, C, OH, OW, w.kh, w.kw}))) return fail(std::move(*why));
  auto out = make_float({N, C, OH, OW});
  if (!out) return out;
  for (std::int64_t m = 0; m < N * C; ++m) {
    const float* src = x.f.data() + static_cast<std::size_t>(m * H * W);
    float* dst = out->f.data() + static_cast<std::size_t>(m * OH * OW);
    for (std::int64_t oy = 0; oy < OH; ++oy) {
      for (std::int64_t ox = 0; ox < OW; ++ox) {
        float acc = Max ? -std::numeric_limits<float>::infinity() : 0.0F;
        std::int64_t used = 0, padded = 0;
        for (std::int64_t ky = 0; ky < w.kh; ++ky) {
          const std::int64_t iy = oy * w.sh - w.pt + ky * w.dh;
          for (std::int64_t kx = 0; kx < w.kw; ++kx) {
            const std::int64_t ix = ox * w.sw - w.pl + kx * w.dw;
            // Positions in the declared padding count for count_include_pad; those past it (ceil_mode) never.
            if (iy >= -w.pt && iy < H + w.pb && ix >= -w.pl && ix < W + w.pr) ++padded;
            if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
            const float v = src[iy * W + ix];
            acc = Max ? std::max(acc, v) : acc + v;
            ++used;
          }
        }
        if (!Max) {
          const std::int64_t divisor = include_pad ? padded : used;
          acc = divisor == 0 ? 0.0F : acc / static_cast<float>(divisor);
        }
        dst[oy * OW + ox] = acc;
      }
    }
  }
  return out;
}

Outcome op_average_pool(const Node& n, const std::vector<const Value*>& in, const Context&) { return pool<false>(n, in); }
Outcome op_max_pool(const Node& n, const std::vector<const Value*>& in, const Context&) { return pool<true>(n, in); }

std::optional<std::string> check_pool(const Node& n) {
  if (auto w = check_window(n)) return w;
  if (n.ints_attr("kernel_shape").size() != 2) return "a kernel_shape of other than two dimensions";
  if (n.op == "MaxPool" && n.int_attr("storage_order", 0) != 0) return "storage_order";
  return std::nullopt;
}

// ---- resizing --------------------------------------------------------------------------------------------

std::optional<std::string> check_resize(const Node& n) {
  const std::string mode = n.text_attr("mode", "nearest");
  if (mode != "nearest" && mode != "linear") return "mode " + mode;
  const std::string ct = n.text_attr("coordinate_transformation_mode", "half_pixel");
  static const std::set<std::string> transforms = {"half_pixel", "asymmetric", "align_corners", "pytorch_half_pixel",
                                                   "tf_half_pixel_for_nearest"};
  if (!transforms.contains(ct)) return "coordinate_transformation_mode " + ct;
  const std::string nm = n.text_attr("nearest_mode", "round_prefer_floor");
  static const std::set<std::string> nearest = {"round_prefer_floor", "round_prefer_ceil", "floor", "ceil"};
  if (!nearest.contains(nm)) return "nearest_mode " + nm;
  if (n.int_attr("exclude_outside", 0) != 0) return "exclude_outside";
  if (n.has("antialias") && n.int_attr("antialias", 0) != 0) return "antialias";
  return std::nullopt;
}

// A Resize's result shape and its scale along each axis.
struct ResizeShape {
  Dims dims;
  std::vector<float> scale;
};
std::expected<ResizeShape, std::string> resize_shape(const std::vector<const Value*>& in, const Context& ctx) {
  const Value& x = *in[0];
  if (x.integer || x.dims.size() != 4) return fail("Resize needs a float tensor of rank 4");
  const Value* scales = ctx.opset >= 11 ? (in.size() > 2 ? in[2] : nullptr) : (in.size() > 1 ? in[1] : nullptr);
  const Value* sizes = ctx.opset >= 11 && in.size() > 3 ? in[3] : nullptr;
  std::vector<float> scale(4, 1.0F);
  Dims dims = x.dims;
  if (sizes != nullptr && sizes->count() > 0) {
    const auto s = as_ints(*sizes);
    if (s.size() != 4) return fail("Resize sizes do not have four values");
    for (std::size_t k = 0; k < 4; ++k) {
      dims[k] = s[k];
      scale[k] = x.dims[k] == 0 ? 1.0F : static_cast<float>(s[k]) / static_cast<float>(x.dims[k]);
    }
  } else if (scales != nullptr && scales->count() > 0) {
    const auto s = as_floats(*scales);
    if (s.size() != 4) return fail("Resize scales do not have four values");
    for (std::size_t k = 0; k < 4; ++k) {
      if (!(s[k] > 0.0F) || s[k] > 4096.0F) return fail("a Resize scale is out of range");
      scale[k] = s[k];
      dims[k] = static_cast<std::int64_t>(std::floor(static_cast<float>(x.dims[k]) * s[k]));
    }
  } else {
    return fail("Resize has neither scales nor sizes");
  }
  if (dims[0] != x.dims[0] || dims[1] != x.dims[1]) return fail("Resize over the batch or channel axis");
  return ResizeShape{std::move(dims), std::move(scale)};
}

// Resize, and with `added` the sum added + Resize(...) in its place (see op_resize_added); with `into`,
// the resized planes are written there (storage the caller sized) and the value returned holds the shape
// alone.
Outcome resize(const Node& n, const std::vector<const Value*>& in, const Context& ctx, const Value* added,
               float* into = nullptr) {
  auto shape = resize_shape(in, ctx);
  if (!shape) return fail(std::move(shape.error()));
  const Value& x = *in[0];
  const Dims& dims = shape->dims;
  const std::vector<float>& scale = shape->scale;
  if (added != nullptr && (added->integer || added->dims != dims || x.dims[2] == 0 || x.dims[3] == 0)) {
    // Other shapes as the two nodes: the resized planes, then the sum with its broadcasting.
    auto resized = resize(n, in, ctx, nullptr);
    if (!resized) return resized;
    const std::vector<const Value*> both{added, &*resized};
    Context plain = ctx;
    if (ctx.spare != added) plain.spare = nullptr;
    auto sum = op_add(n, both, plain);
    return_storage(std::move(resized->f));
    return sum;
  }
  Outcome out = [&]() -> Outcome {
    if (into != nullptr) {
      Value shaped;
      shaped.dims = dims;
      return shaped;
    }
    if (added == nullptr) return x.dims[2] == 0 || x.dims[3] == 0 ? make_float(dims) : make_float_unset(dims);
    if (ctx.spare != added) return make_float_unset(dims);
    // The sum is written over the added value's storage, each element read just before its place is written.
    Value y;
    y.dims = dims;
    y.f = std::move(ctx.spare->f);
    return y;
  }();
  if (!out) return out;
  float* const planes = into != nullptr ? into : out->f.data();
  const float* base = added == nullptr ? nullptr : (ctx.spare == added ? planes : added->f.data());
  const std::string mode = n.text_attr("mode", "nearest");
  const std::string ct = n.text_attr("coordinate_transformation_mode", "half_pixel");
  const std::string nm = n.text_attr("nearest_mode", "round_prefer_floor");
  const auto source = [&](std::int64_t o, std::int64_t in_size, std::int64_t out_size, float s) -> float {
    const auto fo = static_cast<float>(o);
    if (ct == "asymmetric") return fo / s;
    if (ct == "align_corners") {
      return out_size <= 1 ? 0.0F : fo * static_cast<float>(in_size - 1) / static_cast<float>(out_size - 1);
    }
    if (ct == "pytorch_half_pixel") return out_size > 1 ? (fo + 0.5F) / s - 0.5F : 0.0F;
    if (ct == "tf_half_pixel_for_nearest") return (fo + 0.5F) / s;
    return (fo + 0.5F) / s - 0.5F;
  };
  const auto nearest_index = [&](float v, std::int64_t size) {
    float r;
    if (nm == "floor") {
      r = std::floor(v);
    } else if (nm == "ceil") {
      r = std::ceil(v);
    } else if (nm == "round_prefer_ceil") {
      r = std::floor(v + 0.5F);
    } else {
      r = v == std::floor(v) + 0.5F ? std::floor(v) : std::round(v);
    }
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(r), 0, size - 1);
  };
  const std::int64_t H = x.dims[2], W = x.dims[3], OH = dims[2], OW = dims[3];
  if (H == 0 || W == 0) {
    if (into != nullptr) std::fill(into, into + Tensor::element_count(dims), 0.0F);
    return out;
  }
  // Where each output row and column reads from is the same on every plane: worked out once per axis.
  struct Tap {
    std::int64_t lo = 0, hi = 0;  // nearest: lo alone
    float f = 0.0F;               // linear: the weight of hi
  };
  const bool nearest = mode == "nearest";
  const auto taps = [&](std::int64_t out_size, std::int64_t in_size, float s) {
    std::vector<Tap> t(static_cast<std::size_t>(out_size));
    for (std::int64_t o = 0; o < out_size; ++o) {
      const float at = source(o, in_size, out_size, s);
      Tap& tap = t[static_cast<std::size_t>(o)];
      if (nearest) {
        tap.lo = nearest_index(at, in_size);
      } else {
        const float c = std::clamp(at, 0.0F, static_cast<float>(in_size - 1));
        tap.lo = static_cast<std::int64_t>(c);
        tap.hi = std::min(tap.lo + 1, in_size - 1);
        tap.f = c - static_cast<float>(tap.lo);
      }
    }
    return t;
  };
  const std::vector<Tap> rows = taps(OH, H, scale[2]), columns = taps(OW, W, scale[3]);
  // Planes are resized on all the run's threads.
  parallel_for(static_cast<std::size_t>(dims[0] * dims[1]), ctx.threads, [&](std::size_t m0, std::size_t m1) {
    for (auto m = static_cast<std::int64_t>(m0); m < static_cast<std::int64_t>(m1); ++m) {
      const float* src = x.f.data() + static_cast<std::size_t>(m * H * W);
      float* dst = planes + static_cast<std::size_t>(m * OH * OW);
      for (std::int64_t oy = 0; oy < OH; ++oy) {
        const Tap& ty = rows[static_cast<std::size_t>(oy)];
        float* row = dst + oy * OW;
        if (nearest && base != nullptr) {
          const float* from = src + ty.lo * W;
          const float* sum = base + static_cast<std::size_t>(m * OH * OW + oy * OW);
          for (std::int64_t ox = 0; ox < OW; ++ox) row[ox] = sum[ox] + from[columns[static_cast<std::size_t>(ox)].lo];
          continue;
        }
        if (nearest) {
          const float* from = src + ty.lo * W;
          for (std::int64_t ox = 0; ox < OW; ++ox) row[ox] = from[columns[static_cast<std::size_t>(ox)].lo];
          continue;
        }
        const float* r0 = src + ty.lo * W;
        const float* r1 = src + ty.hi * W;
        const float fy = ty.f;
        for (std::int64_t ox = 0; ox < OW; ++ox) {
          const Tap& tx = columns[static_cast<std::size_t>(ox)];
          const float fx = tx.f;
          const float top = r0[tx.lo] * (1 - fx) + r0[tx.hi] * fx;
          const float bottom = r1[tx.lo] * (1 - fx) + r1[tx.hi] * fx;
          const float v = top * (1 - fy) + bottom * fy;
          row[ox] = base != nullptr ? base[static_cast<std::size_t>(m * OH * OW + oy * OW + ox)] + v : v;
        }
      }
    }
  });
  return out;
}

Outcome op_resize(const Node& n, const std::vector<const Value*>& in, const Context& ctx) {
  return resize(n, in, ctx, nullptr);
}

// Add(a, Resize(...)), the feature pyramid's sum of a level and the next one up-sampled, as one node (see
// fuse) whose inputs are a, then the Resize's: the resized value is added to a's as it is computed, over
// a's storage when no later node reads a, where the Resize's result took storage of its own (a full-HD
// detection's largest, 50 MB, fresh). Each sum is the one the Add computed.
Outcome op_resize_added(const Node& n, const std::vector<const Value*>& in, const Context& ctx) {
  if (in.size() < 2 || in[0] == nullptr || in[1] == nullptr) return fail("a fused Resize lacks its inputs");
  const std::vector<const Value*> resized(in.begin() + 1, in.end());
  return resize(n, resized, ctx, in[0]);
}

// ---- products, normalisation ------------------------------------------------------------------------------

Outcome op_matmul(const Node&, const std::vector<const Value*>& in, const Context& ctx) {
  const Value& a = *in[0];
  const Value& b = *in[1];
  if (a.integer || b.integer || a.dims.empty() || b.dims.empty()) return fail("MatMul needs float tensors");
  Dims da = a.dims, db = b.dims;
  const bool a_vector = da.size() == 1, b_vector = db.size() == 1;
  if (a_vector) da.insert(da.begin(), 1);
  if (b_vector) db.push_back(1);
  const std::int64_t M = da[da.size() - 2], K = da.back(), N = db.back();
  if (db[db.size() - 2] != K) {
    return fail(fmt::format("MatMul of {} and {}: inner sizes differ", dims_text(a.dims), dims_text(b.dims)));
  }
  const Dims batch_a(da.begin(), da.end() - 2), batch_b(db.begin(), db.end() - 2);
  auto batch = broadcast(batch_a, batch_b);
  if (!batch) return fail(batch.error());
  Dims dims = *batch;
  dims.push_back(M);
  dims.push_back(N);
  if (auto why = fold_refusal(work_of({static_cast<std::int64_t>(Tensor::element_count(*batch)), M, N, K}))) {
    return fail(std::move(*why));
  }
  auto out = make_float(dims);
  if (!out) return out;
  const std::size_t batches = Tensor::element_count(*batch);
  const std::size_t size_a = static_cast<std::size_t>(M * K), size_b = static_cast<std::size_t>(K * N);
  const std::size_t size_y = static_cast<std::size_t>(M * N);
  const bool shared_right = Tensor::element_count(batch_b) == 1 && Tensor::element_count(batch_a) == batches;
  if (shared_right) {
    {
      // One right-hand matrix for every row of every batch: a single product.
      const auto rows = static_cast<std::size_t>(batches * static_cast<std::size_t>(M));
      const auto uk = static_cast<std::size_t>(K), un = static_cast<std::size_t>(N);
      parallel_for(rows, ctx.threads, [&](std::size_t r0, std::size_t r1) {
        product(a.f.data() + r0 * uk, uk, b.f.data(), un, out->f.data() + r0 * un, un, r1 - r0, uk, un);
      });
    }
  } else {
    const auto sa = broadcast_strides(batch_a, *batch), sb = broadcast_strides(batch_b, *batch);
    const auto so = strides_of(*batch);
    for (std::size_t t = 0; t < batches; ++t) {
      std::size_t oa = 0, ob = 0, rest = t;
      for (std::size_t k = 0; k < batch->size(); ++k) {
        const std::size_t idx = rest / so[k];
        rest %= so[k];
        oa += idx * sa[k];
        ob += idx * sb[k];
      }
      const auto uk = static_cast<std::size_t>(K), un = static_cast<std::size_t>(N);
      product(a.f.data() + oa * size_a, uk, b.f.data() + ob * size_b, un, out->f.data() + t * size_y, un,
              static_cast<std::size_t>(M), uk, un);
    }
  }
  if (a_vector) out->dims.erase(out->dims.end() - 2);
  if (b_vector) out->dims.pop_back();
  return out;
}

Outcome op_gemm(const Node& n, const std::vector<const Value*>& in, const Context&) {
  const Value& a = *in[0];
  const Value& b = *in[1];
  if (a.integer || b.integer || a.dims.size() != 2 || b.dims.size() != 2) return fail("Gemm needs float matrices");
  const bool ta = n.int_attr("transA", 0) != 0, tb = n.int_attr("transB", 0) != 0;
  const float alpha = n.float_attr("alpha", 1.0F), beta = n.float_attr("beta", 1.0F);
  const ConstMap am(a.f.data(), a.dims[0], a.dims[1]);
  const ConstMap bm(b.f.data(), b.dims[0], b.dims[1]);
  const std::int64_t M = ta ? a.dims[1] : a.dims[0], K = ta ? a.dims[0] : a.dims[1];
  const std::int64_t KB = tb ? b.dims[1] : b.dims[0], N = tb ? b.dims[0] : b.dims[1];
  if (K != KB) return fail("Gemm inner sizes differ");
  if (auto why = fold_refusal(work_of({M, N, K}))) return fail(std::move(*why));
  auto out = make_float({M, N});
  if (!out) return out;
  MutMap ym(out->f.data(), M, N);
  if (ta && tb) {
    ym.noalias() = alpha * (am.transpose() * bm.transpose());
  } else if (ta) {
    ym.noalias() = alpha * (am.transpose() * bm);
  } else if (tb) {
    ym.noalias() = alpha * (am * bm.transpose());
  } else {
    ym.noalias() = alpha * (am * bm);
  }
  if (in.size() > 2 && in[2] != nullptr) {
    const Value c = *in[2];
    auto dims = broadcast(c.dims, out->dims);
    if (!dims || *dims != out->dims || c.integer) return fail("Gemm's C does not broadcast to the product");
    Value scaled = c;
    for (auto& v : scaled.f) v *= beta;
    std::vector<const Value*> both{&*out, &scaled};
    return binary(both, [](float p, float q) { return p + q; }, [](std::int64_t p, std::int64_t) { return p; });
  }
  return out;
}

Outcome op_softmax(const Node& n, const std::vector<const Value*>& in, const Context& ctx) {
  const Value& x = *in[0];
  if (x.integer || x.dims.empty()) return fail("Softmax needs a float tensor");
  const auto axis = axis_of(n.int_attr("axis", ctx.opset >= 13 ? -1 : 1), x.dims.size());
  if (!axis) return fail("Softmax axis out of range");
  // Before opset 13 the input is read as a matrix split at the axis; from 13 on only the axis is reduced.
  std::size_t outer = 1, length = 1, inner = 1;
  for (std::size_t k = 0; k < x.dims.size(); ++k) {
    const auto d = static_cast<std::size_t>(x.dims[k]);
    if (k < *axis) {
      outer *= d;
    } else if (k == *axis || ctx.opset < 13) {
      length *= d;
    } else {
      inner *= d;
    }
  }
  // The result in storage of the run's (a copy of the input made fresh was faulted in for every line read).
  auto made = make_float_unset(x.dims);
  if (!made) return made;
  Value& y = *made;
  std::copy(x.f.begin(), x.f.end(), y.f.begin());
  for (std::size_t o = 0; o < outer; ++o) {
    for (std::size_t i = 0; i < inner; ++i) {
      float* base = y.f.data() + o * length * inner + i;
      float sum = 0;
      if (inner == 1) {
        // A row of consecutive values (the recogniser's classes): the largest and the exponentials eight
        // at a time, and their sum in eight parts (one chain of 6,625 dependent additions a step took
        // most of the node's time).
        const float top = element_loops().max_of(base, length);
        element_loops().exp_shifted(base, length, top);
        float parts[8] = {};
        std::size_t k = 0;
        for (; k + 8 <= length; k += 8) {
          for (std::size_t j = 0; j < 8; ++j) parts[j] += base[k + j];
        }
        sum = ((parts[0] + parts[1]) + (parts[2] + parts[3])) + ((parts[4] + parts[5]) + (parts[6] + parts[7]));
        for (; k < length; ++k) sum += base[k];
        for (k = 0; k < length; ++k) base[k] /= sum;
        continue;
      }
      float top = -std::numeric_limits<float>::infinity();
      for (std::size_t k = 0; k < length; ++k) top = std::max(top, base[k * inner]);
      for (std::size_t k = 0; k < length; ++k) {
        base[k * inner] = std::exp(base[k * inner] - top);
        sum += base[k * inner];
      }
      for (std::size_t k = 0; k < length; ++k) base[k * inner] /= sum;
    }
  }
  return made;
}

Outcome op_reduce_mean(const Node& n, const std::vector<const Value*>& in, const Context& ctx) {
  const Value& x = *in[0];
  if (x.integer) return fail("ReduceMean needs a float tensor");
  std::vector<std::int64_t> axes = ctx.opset >= 18 && in.size() > 1 && in[1] != nullptr ? as_ints(*in[1])
                                                                                          : n.ints_attr("axes");
  const bool keep = n.int_attr("keepdims", 1) != 0;
  std::vector<bool> reduced(x.dims.size(), axes.empty());
  for (auto a : axes) {
    auto ax = axis_of(a, x.dims.size());
    if (!ax) return fail("ReduceMean axis out of range");
    reduced[*ax] = true;
  }
  Dims kept_dims;
  for (std::size_t k = 0; k < x.dims.size(); ++k) kept_dims.push_back(reduced[k] ? 1 : x.dims[k]);
  auto out = make_float(kept_dims);
  if (!out) return out;
  const auto so = broadcast_strides(kept_dims, x.dims);
  const auto si = strides_of(x.dims);
  std::vector<double> sums(out->f.size(), 0.0);
  // Reduced axes at the end (a layer normalisation's mean over each row): each sum is a run of
  // consecutive elements, added in the same order as below.
  std::size_t kept_axes = x.dims.size();
  while (kept_axes > 0 && reduced[kept_axes - 1]) --kept_axes;
  const bool suffix = std::none_of(reduced.begin(), reduced.begin() + static_cast<std::ptrdiff_t>(kept_axes),
                                   [](bool r) { return r; });
  if (suffix && !sums.empty()) {
    const std::size_t run = x.f.size() / sums.size();
    for (std::size_t o = 0; o < sums.size(); ++o) {
      double sum = 0.0;
      for (std::size_t k = 0; k < run; ++k) sum += x.f[o * run + k];
      sums[o] = sum;
    }
  }
  for (std::size_t e = 0; e < (suffix ? 0 : x.f.size()); ++e) {
    std::size_t rest = e, o = 0;
    for (std::size_t k = 0; k < x.dims.size(); ++k) {
      o += rest / si[k] * so[k];
      rest %= si[k];
    }
    sums[o] += x.f[e];
  }
  const std::size_t per = out->f.empty() ? 0 : x.f.size() / out->f.size();
  for (std::size_t k = 0; k < sums.size(); ++k) {
    out->f[k] = per == 0 ? 0.0F : static_cast<float>(sums[k] / static_cast<double>(per));
  }
  if (!keep) {
    Dims dims;
    for (std::size_t k = 0; k < x.dims.size(); ++k) {
      if (!reduced[k]) dims.push_back(x.dims[k]);
    }
    out->dims = dims;
  }
  return out;
}

// ---- shapes ----------------------------------------------------------------------------------------------

Outcome op_shape(const Node& n, const std::vector<const Value*>& in, const Context&) {
  const auto rank = static_cast<std::int64_t>(in[0]->dims.size());
  std::int64_t start = n.int_attr("start", 0), end = n.int_attr("end", rank);
  if (start < 0) start += rank;
  if (end < 0) end += rank;
  start = std::clamp<std::int64_t>(start, 0, rank);
  end = std::clamp<std::int64_t>(end, start, rank);
  auto out = make_int({end - start});
  if (!out) return out;
  std::copy(in[0]->dims.begin() + start, in[0]->dims.begin() + end, out->i.begin());
  return out;
}

std::optional<std::string> check_cast(const Node& n) {
  static const std::set<std::int64_t> known = {onnx::TensorProto::FLOAT, onnx::TensorProto::DOUBLE,
                                               onnx::TensorProto::INT32, onnx::TensorProto::INT64,
                                               onnx::TensorProto::BOOL};
  if (!known.contains(n.int_attr("to", -1))) return fmt::format("a cast to type {}", n.int_attr("to", -1));
  return std::nullopt;
}

Outcome op_cast(const Node& n, const std::vector<const Value*>& in, const Context&) {
  const std::int64_t to = n.int_attr("to", -1);
  const Value& x = *in[0];
  Value y;
  y.dims = x.dims;
  if (to == onnx::TensorProto::FLOAT || to == onnx::TensorProto::DOUBLE) {
    y.f = as_floats(x);
  } else {
    y.integer = true;
    y.i = as_ints(x);
    if (to == onnx::TensorProto::BOOL) {
      for (auto& v : y.i) v = v != 0 ? 1 : 0;
    } else if (to == onnx::TensorProto::INT32) {
      for (auto& v : y.i) v = static_cast<std::int32_t>(v);
    }
  }
  return y;
}

Value with_dims(const Value& x, Dims dims) {
  Value y = x;
  y.dims = std::move(dims);
  return y;
}

Outcome op_reshape(const Node& n, const std::vector<const Value*>& in, const Context&) {
  const Value& x = *in[0];
  const auto shape = as_ints(*in[1]);
  const bool allow_zero = n.int_attr("allowzero", 0) != 0;
  Dims dims;
  std::optional<std::size_t> open;
  std::size_t known = 1;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    std::int64_t d = shape[k];
    if (d == 0 && !allow_zero) {
      if (k >= x.dims.size()) return fail("Reshape copies a dimension the input does not have");
      d = x.dims[k];
    }
    if (d == -1) {
      if (open) return fail("Reshape leaves more than one dimension open");
      open = k;
      dims.push_back(-1);
      continue;
    }
    if (d < 0) return fail(fmt::format("Reshape to {}", dims_text(Dims(shape.begin(), shape.end()))));
    dims.push_back(d);
    known *= static_cast<std::size_t>(d);
  }
  const std::size_t total = x.count();
  if (open) {
    if (known == 0 || total % known != 0) return fail("Reshape cannot infer the open dimension");
    dims[*open] = static_cast<std::int64_t>(total / known);
  }
  if (Tensor::element_count(dims) != total) {
    return fail(fmt::format("Reshape of {} to {}", dims_text(x.dims), dims_text(dims)));
  }
  return with_dims(x, dims);
}

Outcome op_flatten(const Node& n, const std::vector<const Value*>& in, const Context&) {
  const Value& x = *in[0];
  const std::int64_t axis = n.int_attr("axis", 1);
  const auto rank = static_cast<std::int64_t>(x.dims.size());
  if (axis < -rank || axis > rank) return fail("Flatten axis out of range");
  const std::size_t split = static_cast<std::size_t>(axis < 0 ? axis + rank : axis);
  std::int64_t outer = 1, inner = 1;
  for (std::size_t k = 0; k < x.dims.size(); ++k) (k < split ? outer : inner) *= x.dims[k];
  return with_dims(x, {outer, inner});
}

std::vector<std::int64_t> axes_from(const Node& n, const std::vector<const Value*>& in, const Context& ctx) {
  if (ctx.opset >= 13) return in.size() > 1 && in[1] != nullptr ? as_ints(*in[1]) : std::vector<std::int64_t>{};
  return n.ints_attr("axes");
}

Outcome op_squeeze(const Node& n, const std::vector<const Value*>& in, const Context& ctx) {
  const Value& x = *in[0];
  const auto axes = axes_from(n, in, ctx);
  std::vector<bool> drop(x.dims.size(), false);
  for (auto a : axes) {
    auto ax = axis_of(a, x.dims.size());
    if (!ax || x.dims[*ax] != 1) return fail("Squeeze of an axis that is not of size 1");
    drop[*ax] = true;
  }
  Dims dims;
  for (std::size_t k = 0; k < x.dims.size(); ++k) {
    if (axes.empty() ? x.dims[k] != 1 : !drop[k]) dims.push_back(x.dims[k]);
  }
  return with_dims(x, dims);
}

Outcome op_unsqueeze(const Node& n, const std::vector<const Value*>& in, const Context& ctx) {
  const Value& x = *in[0];
  const auto axes = axes_from(n, in, ctx);
  const std::size_t rank = x.dims.size() + axes.size();
  std::vector<bool> added(rank, false);
  for (auto a : axes) {
    auto ax = axis_of(a, rank);
    if (!ax || added[*ax]) return fail("Unsqueeze axes out of range or repeated");
    added[*ax] = true;
  }
  Dims dims;
  std::size_t next = 0;
  for (std::size_t k = 0; k < rank; ++k) dims.push_back(added[k] ? 1 : x.dims[next++]);
  return with_dims(x, dims);
}

// Copies the elements of `x` picked by per-axis start and step into a tensor of `dims`.
Value gather_strided(const Value& x, const Dims& dims, const std::vector<std::int64_t>& start,
                     const std::vector<std::int64_t>& step) {
  Value y;
  y.dims = dims;
  y.integer = x.integer;
  const std::size_t n = Tensor::element_count(dims);
  (x.integer ? y.i.resize(n) : y.f.resize(n));
  if (n == 0) return y;
  const auto si = strides_of(x.dims);
  std::vector<std::int64_t> index(dims.size(), 0);
  for (std::size_t e = 0; e < n; ++e) {
    std::size_t o = 0;
    for (std::size_t k = 0; k < dims.size(); ++k) o += static_cast<std::size_t>(start[k] + index[k] * step[k]) * si[k];
    if (x.integer) {
      y.i[e] = x.i[o];
    } else {
      y.f[e] = x.f[o];
    }
    for (std::size_t k = dims.size(); k-- > 0;) {
      if (++index[k] < dims[k]) break;
      index[k] = 0;
    }
  }
  return y;
}

Outcome op_slice(const Node& n, const std::vector<const Value*>& in, const Context& ctx) {
  const Value& x = *in[0];
  std::vector<std::int64_t> starts, ends, axes, steps;
  if (ctx.opset < 10) {
    starts = n.ints_attr("starts");
    ends = n.ints_attr("ends");
    axes = n.ints_attr("axes");
  } else {
    if (in.size() < 3 || in[1] == nullptr || in[2] == nullptr) return fail("Slice without starts and ends");
    starts = as_ints(*in[1]);
    ends = as_ints(*in[2]);
    if (in.size() > 3 && in[3] != nullptr) axes = as_ints(*in[3]);
    if (in.size() > 4 && in[4] != nullptr) steps = as_ints(*in[4]);
  }
  if (axes.empty()) {
    for (std::size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<std::int64_t>(k));
  }
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size()) {
    return fail("Slice starts, ends, axes and steps differ in length");
  }
  Dims dims = x.dims;
  std::vector<std::int64_t> start(x.dims.size(), 0), step(x.dims.size(), 1);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    auto ax = axis_of(axes[k], x.dims.size());
    if (!ax) return fail("Slice axis out of range");
    const std::int64_t size = x.dims[*ax], s = steps[k];
    if (s == 0) return fail("Slice step of 0");
    std::int64_t b = starts[k], e = ends[k];
    if (b < 0) b += size;
    if (e < 0 && e > std::numeric_limits<std::int64_t>::min() / 2) e += size;
    if (s > 0) {
      b = std::clamp<std::int64_t>(b, 0, size);
      e = std::clamp<std::int64_t>(e, 0, size);
      dims[*ax] = e > b ? (e - b + s - 1) / s : 0;
    } else {
      b = std::clamp<std::int64_t>(b, -1, size - 1);
      e = std::clamp<std::int64_t>(e, -1, size - 1);
      dims[*ax] = b > e ? (b - e - s - 1) / -s : 0;
    }
    start[*ax] = b;
    step[*ax] = s;
  }
  return gather_strided(x, dims, start, step);
}

Outcome op_transpose(const Node& n, const std::vector<const Value*>& in, const Context&) {
  const Value& x = *in[0];
  auto perm = n.ints_attr("perm");
  if (perm.empty()) {
    for (std::size_t k = x.dims.size(); k-- > 0;) perm.push_back(static_cast<std::int64_t>(k));
  }
  if (perm.size() != x.dims.size()) return fail("Transpose perm does not match the rank");
  std::vector<bool> seen(perm.size(), false);
  Dims dims;
  const auto si = strides_of(x.dims);
  std::vector<std::size_t> stride;
  for (auto p : perm) {
    if (p < 0 || static_cast<std::size_t>(p) >= perm.size() || seen[static_cast<std::size_t>(p)]) {
      return fail("Transpose perm is not a permutation");
    }
    seen[static_cast<std::size_t>(p)] = true;
    dims.push_back(x.dims[static_cast<std::size_t>(p)]);
    stride.push_back(si[static_cast<std::size_t>(p)]);
  }
  Value y;
  y.dims = dims;
  y.integer = x.integer;
  const std::size_t count = x.count();
  (x.integer ? y.i.resize(count) : y.f.resize(count));
  if (count == 0) return y;
  std::vector<std::int64_t> index(dims.size(), 0);
  std::size_t offset = 0;
  for (std::size_t e = 0; e < count; ++e) {
    if (x.integer) {
      y.i[e] = x.i[offset];
    } else {
      y.f[e] = x.f[offset];
    }
    for (std::size_t k = dims.size(); k-- > 0;) {
      offset += stride[k];
      if (++index[k] < dims[k]) break;
      offset -= stride[k] * static_cast<std::size_t>(dims[k]);
      index[k] = 0;
    }
  }
  return y;
}

Outcome op_concat(const Node& n, const std::vector<const Value*>& in, const Context& ctx) {
  std::vector<const Value*> parts;
  for (auto* v : in) {
    if (v != nullptr) parts.push_back(v);
  }
  if (parts.empty()) return fail("Concat of nothing");
  const Value& first = *parts[0];
  const auto axis = axis_of(n.int_attr("axis", 0), first.dims.size());
  if (!axis) return fail("Concat axis out of range");
  Dims dims = first.dims;
  dims[*axis] = 0;
  bool integer = true;
  for (auto* p : parts) integer = integer && p->integer;
  for (auto* p : parts) {
    if (p->dims.size() != first.dims.size()) return fail("Concat of tensors of different ranks");
    for (std::size_t k = 0; k < dims.size(); ++k) {
      if (k != *axis && p->dims[k] != first.dims[k]) {
        return fail(fmt::format("Concat of {} and {}", dims_text(first.dims), dims_text(p->dims)));
      }
    }
    dims[*axis] += p->dims[*axis];
  }
  auto out = integer ? make_int(dims) : make_float_unset(dims);
  if (!out) return out;
  std::size_t outer = 1, inner = 1;
  for (std::size_t k = 0; k < dims.size(); ++k) {
    if (k < *axis) outer *= static_cast<std::size_t>(dims[k]);
    if (k > *axis) inner *= static_cast<std::size_t>(dims[k]);
  }
  const std::size_t row = static_cast<std::size_t>(dims[*axis]) * inner;
  std::size_t at = 0;
  for (auto* p : parts) {
    const std::size_t chunk = static_cast<std::size_t>(p->dims[*axis]) * inner;
    std::vector<float> floats;
    if (!integer && p->integer) floats = as_floats(*p);
    const float* fsrc = p->integer ? floats.data() : p->f.data();
    if (!integer && outer == 1 && chunk >= (std::size_t{1} << 18)) {
      // One large piece (the detector's maps side by side): copied on the run's threads.
      parallel_for(chunk, ctx.threads, [&](std::size_t e0, std::size_t e1) {
        std::copy(fsrc + e0, fsrc + e1, out->f.data() + at + e0);
      });
      at += chunk;
      continue;
    }
    for (std::size_t o = 0; o < outer; ++o) {
      if (integer) {
        std::copy_n(p->i.data() + o * chunk, chunk, out->i.data() + o * row + at);
      } else {
        std::copy_n(fsrc + o * chunk, chunk, out->f.data() + o * row + at);
      }
    }
    at += chunk;
  }
  return out;
}

// A Concat of Resize results that only it reads, as one node (see fuse): each resized part is written
// straight into its place in the result, where it had been storage of its own, then copied (the
// detector's three up-sampled levels, 12.5 MB each on a full-HD screen, beside their 50 MB sum). The
// values are those of the two steps. Other than along a leading axis, the parts are resized first and
// concatenated as by Concat.
Outcome op_concat_resized(const Node& n, const std::vector<const Value*>& in, const Context& ctx) {
  struct Part {
    std::vector<const Value*> in;  // the Resize's inputs, or the value alone
    const Node* resize = nullptr;
    Dims dims;
  };
  std::vector<Part> parts;
  std::size_t at = 0;
  for (const auto& r : n.resized_parts) {
    Part part;
    part.resize = r.get();
    const std::size_t count = r ? r->in.size() : 1;
    if (at + count > in.size()) return fail("a fused Concat lacks its inputs");
    part.in.assign(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + count));
    at += count;
    if (part.in[0] == nullptr) return fail("a fused Concat lacks its inputs");
    if (r) {
      auto shape = resize_shape(part.in, ctx);
      if (!shape) return fail(std::move(shape.error()));
      part.dims = shape->dims;
    } else {
      part.dims = part.in[0]->dims;
    }
    parts.push_back(std::move(part));
  }
  if (parts.empty() || at != in.size()) return fail("a fused Concat lacks its inputs");
  Context inner = ctx;
  inner.spare = nullptr;
  const auto axis = axis_of(n.int_attr("axis", 0), parts[0].dims.size());
  bool direct = axis.has_value();
  Dims dims = parts[0].dims;
  if (direct) {
    dims[*axis] = 0;
    for (std::size_t k = 0; k < *axis; ++k) direct = direct && dims[k] == 1;
    for (const Part& p : parts) {
      direct = direct && p.dims.size() == dims.size() && !(p.resize == nullptr && p.in[0]->integer);
      for (std::size_t k = 0; direct && k < dims.size(); ++k) direct = k == *axis || p.dims[k] == parts[0].dims[k];
      if (direct) dims[*axis] += p.dims[*axis];
    }
  }
  if (!direct) {
    std::vector<Value> resized;
    resized.reserve(parts.size());
    std::vector<const Value*> values;
    for (const Part& p : parts) {
      if (p.resize == nullptr) {
        values.push_back(p.in[0]);
        continue;
      }
      auto v = resize(*p.resize, p.in, inner, nullptr);
      if (!v) return v;
      resized.push_back(std::move(*v));
      values.push_back(&resized.back());
    }
    auto out = op_concat(n, values, inner);
    for (Value& v : resized) return_storage(std::move(v.f));
    return out;
  }
  auto out = make_float_unset(dims);
  if (!out) return out;
  float* dst = out->f.data();
  for (const Part& p : parts) {
    const std::size_t chunk = Tensor::element_count(p.dims);
    if (p.resize != nullptr) {
      auto v = resize(*p.resize, p.in, inner, nullptr, dst);
      if (!v) return v;
    } else {
      const float* src = p.in[0]->f.data();
      parallel_for(chunk, chunk >= (std::size_t{1} << 18) ? ctx.threads : 1U,
                   [&](std::size_t e0, std::size_t e1) { std::copy(src + e0, src + e1, dst + e0); });
    }
    dst += chunk;
  }
  return out;
}

Outcome op_gather(const Node& n, const std::vector<const Value*>& in, const Context&) {
  const Value& x = *in[0];
  const Value& idx = *in[1];
  if (!idx.integer) return fail("Gather indices are not integers");
  const auto axis = axis_of(n.int_attr("axis", 0), x.dims.size());
  if (!axis) return fail("Gather axis out of range");
  Dims dims(x.dims.begin(), x.dims.begin() + static_cast<std::ptrdiff_t>(*axis));
  dims.insert(dims.end(), idx.dims.begin(), idx.dims.end());
  dims.insert(dims.end(), x.dims.begin() + static_cast<std::ptrdiff_t>(*axis) + 1, x.dims.end());
  auto out = x.integer ? make_int(dims) : make_float(dims);
  if (!out) return out;
  std::size_t outer = 1, inner = 1;
  for (std::size_t k = 0; k < x.dims.size(); ++k) {
    if (k < *axis) outer *= static_cast<std::size_t>(x.dims[k]);
    if (k > *axis) inner *= static_cast<std::size_t>(x.dims[k]);
  }
  const std::int64_t size = x.dims[*axis];
  std::size_t at = 0;
  for (std::size_t o = 0; o < outer; ++o) {
    for (auto raw : idx.i) {
      const std::int64_t j = raw < 0 ? raw + size : raw;
      if (j < 0 || j >= size) return fail("Gather index out of range");
      const std::size_t from = (o * static_cast<std::size_t>(size) + static_cast<std::size_t>(j)) * inner;
      if (x.integer) {
        std::copy_n(x.i.data() + from, inner, out->i.data() + at);
      } else {
        std::copy_n(x.f.data() + from, inner, out->f.data() + at);
      }
      at += inner;
    }
  }
  return out;
}

struct OpEntry {
  Kernel kernel;
  Check check;
  std::size_t min_inputs;
};

const std::unordered_map<std::string, OpEntry>& operators() {
  static const std::unordered_map<std::string, OpEntry> table = {
      {"Add", {op_add, nullptr, 2}},
      {"Sub", {op_sub, nullptr, 2}},
      {"Mul", {op_mul, nullptr, 2}},
      {"Div", {op_div, nullptr, 2}},
      {"Pow", {op_pow, nullptr, 2}},
      {"Relu", {op_relu, nullptr, 1}},
      {"Sigmoid", {op_sigmoid, nullptr, 1}},
      {"HardSigmoid", {op_hard_sigmoid, nullptr, 1}},
      {"HardSwish", {op_hard_swish, nullptr, 1}},
      {"Sqrt", {op_sqrt, nullptr, 1}},
      {"Tanh", {op_tanh, nullptr, 1}},
      {"Erf", {op_erf, nullptr, 1}},
      {"Exp", {op_exp, nullptr, 1}},
      {"Clip", {op_clip, nullptr, 1}},
      {"BatchNormalization", {op_batch_norm, nullptr, 5}},
      {"Conv", {op_conv, check_window, 2}},
      {"ConvTranspose", {op_conv_transpose, check_conv_transpose, 2}},
      {"GlobalAveragePool", {op_global_average_pool, nullptr, 1}},
      {"AveragePool", {op_average_pool, check_pool, 1}},
      {"MaxPool", {op_max_pool, check_pool, 1}},
      {"Resize", {op_resize, check_resize, 1}},
      {"MatMul", {op_matmul, nullptr, 2}},
      {"Gemm", {op_gemm, nullptr, 2}},
      {"Softmax", {op_softmax, nullptr, 1}},
      {"ReduceMean", {op_reduce_mean, nullptr, 1}},
      {"Shape", {op_shape, nullptr, 1}},
      {"Cast", {op_cast, check_cast, 1}},
      {"Reshape", {op_reshape, nullptr, 2}},
      {"Flatten", {op_flatten, nullptr, 1}},
      {"Squeeze", {op_squeeze, nullptr, 1}},
      {"Unsqueeze", {op_unsqueeze, nullptr, 1}},
      {"Slice", {op_slice, nullptr, 1}},
      {"Transpose", {op_transpose, nullptr, 1}},
      {"Concat", {op_concat, nullptr, 1}},
      {"Gather", {op_gather, nullptr, 2}},
  };
  return table;
}

// ---- reading the model file --------------------------------------------------------------------------------

template <typename T>
bool read_raw(const std::string& raw, std::size_t n, std::vector<T>& out) {
  if (raw.size() != n * sizeof(T)) return false;
  out.resize(n);
  if (n > 0) std::memcpy(out.data(), raw.data(), raw.size());
  return true;
}

std::expected<Value, std::string> tensor_value(const onnx::TensorProto& t) {
  if (t.data_location() == onnx::TensorProto::EXTERNAL) return fail("its data is stored outside the model file");
  Dims dims(t.dims().begin(), t.dims().end());
  const auto n = checked_count(dims);
  if (!n) return fail(fmt::format("the shape {} is malformed or too large", dims_text(dims)));
  Value v;
  v.dims = dims;
  const bool raw = t.has_raw_data();
  bool ok = true;
  switch (t.data_type()) {
    case onnx::TensorProto::FLOAT:
      if (raw) {
        ok = read_raw(t.raw_data(), *n, v.f);
      } else {
        v.f.assign(t.float_data().begin(), t.float_data().end());
        ok = v.f.size() == *n;
      }
      break;
    case onnx::TensorProto::DOUBLE: {
      std::vector<double> d;
      if (raw) {
        ok = read_raw(t.raw_data(), *n, d);
      } else {
        d.assign(t.double_data().begin(), t.double_data().end());
        ok = d.size() == *n;
      }
      v.f.assign(d.begin(), d.end());
      break;
    }
    case onnx::TensorProto::INT64:
      v.integer = true;
      if (raw) {
        ok = read_raw(t.raw_data(), *n, v.i);
      } else {
        v.i.assign(t.int64_data().begin(), t.int64_data().end());
        ok = v.i.size() == *n;
      }
      break;
    case onnx::TensorProto::INT32:
    case onnx::TensorProto::BOOL: {
      v.integer = true;
      if (raw && t.data_type() == onnx::TensorProto::INT32) {
        std::vector<std::int32_t> d;
        ok = read_raw(t.raw_data(), *n, d);
        v.i.assign(d.begin(), d.end());
      } else if (raw) {
        std::vector<std::uint8_t> d;
        ok = read_raw(t.raw_data(), *n, d);
        v.i.assign(d.begin(), d.end());
      } else {
        v.i.assign(t.int32_data().begin(), t.int32_data().end());
        ok = v.i.size() == *n;
      }
      break;
    }
    default:
      return fail(fmt::format("its element type {} is not supported", t.data_type()));
  }
  if (!ok) return fail(fmt::format("its data does not fill the shape {}", dims_text(dims)));
  return v;
}

std::expected<Value, std::string> constant_value(const onnx::NodeProto& node) {
  for (const auto& a : node.attribute()) {
    if (a.name() == "value") return tensor_value(a.t());
    if (a.name() == "value_float") {
      Value v;
      v.f = {a.f()};
      return v;
    }
    if (a.name() == "value_floats") {
      Value v;
      v.f.assign(a.floats().begin(), a.floats().end());
      v.dims = {static_cast<std::int64_t>(v.f.size())};
      return v;
    }
    if (a.name() == "value_int") {
      Value v;
      v.integer = true;
      v.i = {a.i()};
      return v;
    }
    if (a.name() == "value_ints") {
      Value v;
      v.integer = true;
      v.i.assign(a.ints().begin(), a.ints().end());
      v.dims = {static_cast<std::int64_t>(v.i.size())};
      return v;
    }
  }
  return fail("a Constant without a value");
}

Attribute attribute_of(const onnx::AttributeProto& a) {
  Attribute out;
  switch (a.type()) {
    case onnx::AttributeProto::INT: out.ints = {a.i()}; break;
    case onnx::AttributeProto::INTS: out.ints.assign(a.ints().begin(), a.ints().end()); break;
    case onnx::AttributeProto::FLOAT: out.floats = {a.f()}; break;
    case onnx::AttributeProto::FLOATS: out.floats.assign(a.floats().begin(), a.floats().end()); break;
    case onnx::AttributeProto::STRING: out.text = a.s(); break;
    default: break;
  }
  return out;
}

Tensor to_tensor(const Value& v) {
  Tensor t;
  t.dims = v.dims;
  t.data = as_floats(v);
  return t;
}



// The scalar a constant slot holds, when it holds exactly one float.
std::optional<float> constant_scalar(const std::vector<Ref>& constants, int slot) {
  if (slot < 0 || !constants[static_cast<std::size_t>(slot)]) return std::nullopt;
  const Value& v = *constants[static_cast<std::size_t>(slot)];
  if (v.integer || v.f.size() != 1) return std::nullopt;
  return v.f[0];
}

// A Clip's bounds when they are constants: its inputs from opset 11 on (a left-out one unbounded), its
// attributes before.
std::optional<std::pair<float, float>> clip_bounds(const Node& clip, const std::vector<Ref>& constants, std::int64_t opset) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  if (opset < 11) return std::pair{clip.float_attr("min", -inf), clip.float_attr("max", inf)};
  float bound[2] = {-inf, inf};
  for (std::size_t k = 1; k < 3; ++k) {
    if (k >= clip.in.size() || clip.in[k] < 0) continue;
    const auto v = constant_scalar(constants, clip.in[k]);
    if (!v) return std::nullopt;
    bound[k - 1] = *v;
  }
  return std::pair{bound[0], bound[1]};
}

// The step a node applies to the value in `slot` when it is a scalar operator on that value alone: Mul
// or Add with a one-element constant on either side, Sub or Div by one, Clip with constant bounds, the
// written-out hard-swish.
std::optional<Step> step_of(const Node& n, int slot, const std::vector<Ref>& constants, std::int64_t opset) {
  const auto scalar = [&](int s) -> std::optional<float> {
    if (s < 0 || !constants[static_cast<std::size_t>(s)]) return std::nullopt;
    const Value& v = *constants[static_cast<std::size_t>(s)];
    if (v.count() != 1 || v.dims.size() > 1) return std::nullopt;
    return v.integer ? static_cast<float>(v.i[0]) : v.f[0];
  };
  if (n.in.empty() || std::count(n.in.begin(), n.in.end(), slot) != 1) return std::nullopt;
  if ((n.op == "Mul" || n.op == "Add") && n.in.size() == 2) {
    const auto c = scalar(n.in[0] == slot ? n.in[1] : n.in[0]);
    if (!c) return std::nullopt;
    return Step{n.op == "Mul" ? Step::Kind::Mul : Step::Kind::Add, *c, 0.0F};
  }
  if ((n.op == "Sub" || n.op == "Div") && n.in.size() == 2 && n.in[0] == slot) {
    const auto c = scalar(n.in[1]);
    if (!c) return std::nullopt;
    return Step{n.op == "Sub" ? Step::Kind::Sub : Step::Kind::Div, *c, 0.0F};
  }
  if (n.op == "Clip" && n.in[0] == slot) {
    const auto bounds = clip_bounds(n, constants, opset);
    if (!bounds) return std::nullopt;
    return Step{Step::Kind::Clip, bounds->first, bounds->second};
  }
  if (n.kernel == op_hard_swish_written_out && n.in.size() == 1) return Step{Step::Kind::HardSwishWrittenOut, 0.0F, 0.0F};
  if (n.op == "Relu" && n.in.size() == 1) return Step{Step::Kind::Relu, 0.0F, 0.0F};
  if (n.op == "Sigmoid" && n.in.size() == 1) return Step{Step::Kind::Sigmoid, 0.0F, 0.0F};
  return std::nullopt;
}

// Operators whose result is always a float tensor, so that element-wise steps may follow them.
bool float_result(const Node& n) {
  static const std::set<std::string, std::less<>> floats = {
      "Conv", "ConvTranspose", "BatchNormalization", "MatMul", "Gemm", "HardSwish", "Relu", "Sigmoid",
      "HardSigmoid", "Resize", "GlobalAveragePool", "AveragePool", "MaxPool", "Softmax", "Tanh", "Erf", "Exp", "Sqrt"};
  return floats.contains(n.op);
}

// The output channels of a Conv (kernels [M, C/G, kh, kw]) or an ungrouped ConvTranspose (kernels
// [C, M, kh, kw]); none for a grouped ConvTranspose, whose channels the folds below do not lay out.
std::optional<std::int64_t> output_channels(const Node& conv, const Value& weights) {
  if (conv.op == "Conv") return weights.dims[0];
  if (conv.int_attr("group", 1) != 1) return std::nullopt;
  return weights.dims[1];
}

// Rewrites patterns of the exported networks into single passes, which changes no value (but for the
// batch normalisation folded into the kernels, which is rounded once less): a Conv or ConvTranspose
// without bias whose only reader adds a per-channel constant takes it as its bias,
// Div(Mul(x, Clip(Add(x, 3), 0, 6)), 6) becomes one hard-swish, and scalar operators that alone read a
// float result become steps of the node that computed it. `outputs` are the graph's output slots.
void fuse(std::vector<Node>& nodes, std::vector<Ref>& constants, const std::set<int>& outputs, std::int64_t opset) {
  std::unordered_map<int, int> readers, producer;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    producer[nodes[k].out] = static_cast<int>(k);
    for (int s : nodes[k].in) {
      if (s >= 0) ++readers[s];
    }
  }
  const auto only_reader = [&](int slot) { return readers[slot] == 1 && !outputs.contains(slot); };
  const auto is_constant = [&](int slot) { return slot >= 0 && constants[static_cast<std::size_t>(slot)] != nullptr; };
  std::vector<bool> dropped(nodes.size(), false);
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    Node& add = nodes[k];
    // Conv + per-channel Add.
    if (add.op == "Add" && add.in.size() == 2) {
      for (int side = 0; side < 2; ++side) {
        const int from = add.in[static_cast<std::size_t>(side)], other = add.in[static_cast<std::size_t>(1 - side)];
        auto p = producer.find(from);
        if (p == producer.end() || !is_constant(other) || !only_reader(from)) continue;
        Node& conv = nodes[static_cast<std::size_t>(p->second)];
        if ((conv.op != "Conv" && conv.op != "ConvTranspose") || conv.in.size() != 2 || !is_constant(conv.in[1])) continue;
        const Value& weights = *constants[static_cast<std::size_t>(conv.in[1])];
        const Value& bias = *constants[static_cast<std::size_t>(other)];
        if (weights.dims.size() != 4 || bias.integer) continue;
        const auto m = output_channels(conv, weights);
        if (!m) continue;
        const bool per_channel = (bias.dims == Dims{1, *m, 1, 1} || bias.dims == Dims{*m, 1, 1}) &&
                                 bias.f.size() == static_cast<std::size_t>(*m);
        if (!per_channel) continue;
        auto flat = std::make_shared<Value>();
        flat->dims = {*m};
        flat->f = bias.f;
        constants.push_back(std::move(flat));
        conv.in.push_back(static_cast<int>(constants.size() - 1));
        conv.out = add.out;
        dropped[k] = true;
        break;
      }
    }
  }
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    if (!dropped[k]) producer[nodes[k].out] = static_cast<int>(k);
  }
  // Conv or ConvTranspose + BatchNormalization of constant statistics: the normalisation's scale goes
  // into the kernels of each output channel and its shift into the bias (rounded once instead of twice,
  // as other runtimes fold it).
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    Node& bn = nodes[k];
    if (dropped[k] || bn.op != "BatchNormalization" || bn.in.size() != 5) continue;
    if (!std::all_of(bn.in.begin() + 1, bn.in.end(), is_constant)) continue;
    auto p = producer.find(bn.in[0]);
    if (p == producer.end() || !only_reader(bn.in[0])) continue;
    Node& conv = nodes[static_cast<std::size_t>(p->second)];
    if ((conv.op != "Conv" && conv.op != "ConvTranspose") || conv.in.size() < 2 || conv.in.size() > 3 ||
        !std::all_of(conv.in.begin() + 1, conv.in.end(), is_constant)) {
      continue;
    }
    const Value& weights = *constants[static_cast<std::size_t>(conv.in[1])];
    const auto m = weights.integer || weights.dims.size() != 4 ? std::nullopt : output_channels(conv, weights);
    if (!m) continue;
    const auto channels = static_cast<std::size_t>(*m);
    const Value* bias = conv.in.size() == 3 ? constants[static_cast<std::size_t>(conv.in[2])].get() : nullptr;
    if (bias != nullptr && (bias->integer || bias->f.size() != channels)) continue;
    const auto param = [&](std::size_t j) -> const Value& { return *constants[static_cast<std::size_t>(bn.in[j])]; };
    if (!std::all_of(bn.in.begin() + 1, bn.in.end(), [&](int s) {
          const Value& v = *constants[static_cast<std::size_t>(s)];
          return !v.integer && v.f.size() == channels;
        })) {
      continue;
    }
    const float eps = bn.float_attr("epsilon", 1e-5F);
    auto folded_weights = std::make_shared<Value>(weights);
    auto folded_bias = std::make_shared<Value>();
    folded_bias->dims = {*m};
    folded_bias->f.resize(channels);
    // Kernels of output channel j: Conv [M, C/G, kh, kw] holds them together, ConvTranspose [C, M, kh, kw]
    // a run of kh · kw per input channel.
    const std::size_t taps = static_cast<std::size_t>(weights.dims[2] * weights.dims[3]);
    const std::size_t per_channel = folded_weights->f.size() / channels;
    for (std::size_t j = 0; j < channels; ++j) {
      const float scale = param(1).f[j] / std::sqrt(param(4).f[j] + eps);
      const float shift = param(2).f[j] - param(3).f[j] * scale;
      folded_bias->f[j] = (bias != nullptr ? bias->f[j] : 0.0F) * scale + shift;
      if (conv.op == "Conv") {
        for (std::size_t e = 0; e < per_channel; ++e) folded_weights->f[j * per_channel + e] *= scale;
      } else {
        for (std::size_t c = 0; c < static_cast<std::size_t>(weights.dims[0]); ++c) {
          for (std::size_t t = 0; t < taps; ++t) folded_weights->f[(c * channels + j) * taps + t] *= scale;
        }
      }
    }
    constants.push_back(std::move(folded_weights));
    conv.in[1] = static_cast<int>(constants.size() - 1);
    constants.push_back(std::move(folded_bias));
    conv.in.resize(3);
    conv.in[2] = static_cast<int>(constants.size() - 1);
    conv.out = bn.out;
    dropped[k] = true;
  }
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    if (dropped[k]) continue;
    Node& div = nodes[k];
    if (div.op != "Div" || div.in.size() != 2 || constant_scalar(constants, div.in[1]) != 6.0F) continue;
    auto pm = producer.find(div.in[0]);
    if (pm == producer.end() || !only_reader(div.in[0])) continue;
    Node& mul = nodes[static_cast<std::size_t>(pm->second)];
    if (mul.op != "Mul" || mul.in.size() != 2) continue;
    for (int side = 0; side < 2; ++side) {
      const int x = mul.in[static_cast<std::size_t>(side)], clipped = mul.in[static_cast<std::size_t>(1 - side)];
      auto pc = producer.find(clipped);
      if (pc == producer.end() || !only_reader(clipped)) continue;
      Node& clip = nodes[static_cast<std::size_t>(pc->second)];
      if (clip.op != "Clip" || clip_bounds(clip, constants, opset) != std::pair{0.0F, 6.0F}) continue;
      auto pa = producer.find(clip.in[0]);
      if (pa == producer.end() || !only_reader(clip.in[0])) continue;
      Node& add = nodes[static_cast<std::size_t>(pa->second)];
      if (add.op != "Add" || add.in.size() != 2 || add.in[0] != x || constant_scalar(constants, add.in[1]) != 3.0F) continue;
      // The chain's last node becomes the fused one; the other three are dropped.
      div.op = "HardSwish";
      div.kernel = op_hard_swish_written_out;
      div.in = {x};
      div.attrs.clear();
      dropped[static_cast<std::size_t>(pm->second)] = dropped[static_cast<std::size_t>(pc->second)] =
          dropped[static_cast<std::size_t>(pa->second)] = true;
      break;
    }
  }
  // Add(x, Mul(x, s)), the squeeze-and-excite blocks' residual, and Add(a, Resize(b)), the feature
  // pyramid's sum of levels: the Add computes the product or the resized value itself.
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    Node& add = nodes[k];
    if (dropped[k] || add.op != "Add" || add.in.size() != 2) continue;
    for (int side = 0; side < 2; ++side) {
      const int a = add.in[static_cast<std::size_t>(side)], made = add.in[static_cast<std::size_t>(1 - side)];
      auto p = producer.find(made);
      if (a < 0 || a == made || p == producer.end() || !only_reader(made)) continue;
      if (dropped[static_cast<std::size_t>(p->second)]) continue;
      const Node& inner = nodes[static_cast<std::size_t>(p->second)];
      if (inner.op == "Mul" && inner.in.size() == 2 && (inner.in[0] == a) != (inner.in[1] == a)) {
        add.op = "AddOwnProduct";
        add.in = {a, inner.in[0] == a ? inner.in[1] : inner.in[0]};
        add.kernel = op_add_own_product;
      } else if (inner.kernel == op_resize && !inner.in.empty() && inner.in[0] >= 0 &&
                 std::find(inner.in.begin(), inner.in.end(), a) == inner.in.end()) {
        add.op = "ResizeAdded";
        add.in = {a};
        add.in.insert(add.in.end(), inner.in.begin(), inner.in.end());
        add.attrs = inner.attrs;
        add.kernel = op_resize_added;
      } else {
        continue;
      }
      dropped[static_cast<std::size_t>(p->second)] = true;
      break;
    }
  }
  std::vector<Node> kept;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    if (!dropped[k]) kept.push_back(std::move(nodes[k]));
  }
  nodes = std::move(kept);

  // Scalar steps after a float result: the reader's output becomes the producer's.
  std::unordered_map<int, std::size_t> reader;
  std::unordered_map<int, int> count;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    for (int s : nodes[k].in) {
      if (s < 0) continue;
      ++count[s];
      reader[s] = k;
    }
  }
  std::vector<bool> folded(nodes.size(), false);
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    Node& producer = nodes[k];
    if (folded[k] || !float_result(producer)) continue;
    while (count[producer.out] == 1 && !outputs.contains(producer.out)) {
      const std::size_t r = reader[producer.out];
      const auto step = step_of(nodes[r], producer.out, constants, opset);
      if (!step) break;
      producer.epilogue.push_back(*step);
      producer.out = nodes[r].out;
      folded[r] = true;
    }
  }
  kept.clear();
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    if (!folded[k]) kept.push_back(std::move(nodes[k]));
  }
  nodes = std::move(kept);

  // A depthwise convolution (as many groups as kernels, one input channel each) whose input only a
  // pointwise convolution before it computes takes that one in (op_conv_after_pointwise).
  std::unordered_map<int, std::size_t> made_by;
  std::unordered_map<int, int> reads;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    made_by[nodes[k].out] = k;
    for (int s : nodes[k].in) {
      if (s >= 0) ++reads[s];
    }
  }
  const auto kernels_of = [&](const Node& conv) -> const Value* {
    if (conv.kernel != op_conv || conv.in.size() < 2 || conv.in.size() > 3 || !is_constant(conv.in[1])) return nullptr;
    const Value& v = *constants[static_cast<std::size_t>(conv.in[1])];
    return v.dims.size() == 4 && !v.integer ? &v : nullptr;
  };
  std::vector<bool> taken(nodes.size(), false);
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    Node& dw = nodes[k];
    const Value* dk = kernels_of(dw);
    if (dk == nullptr || dw.in[0] < 0 || dk->dims[1] != 1 || dk->dims[0] < 2) continue;
    if (dw.int_attr("group", 1) != dk->dims[0]) continue;
    const int mid = dw.in[0];
    auto p = made_by.find(mid);
    if (p == made_by.end() || reads[mid] != 1 || outputs.contains(mid) || taken[p->second]) continue;
    const Node& pw = nodes[p->second];
    const Value* pk = kernels_of(pw);
    if (pk == nullptr || pk->dims[0] != dk->dims[0] || pk->dims[2] != 1 || pk->dims[3] != 1) continue;
    if (pw.int_attr("group", 1) != 1) continue;
    std::vector<int> in = pw.in;
    in.insert(in.end(), dw.in.begin() + 1, dw.in.end());
    dw.pointwise_inputs = pw.in.size();
    dw.pointwise = std::make_shared<const Node>(pw);
    dw.in = std::move(in);
    dw.kernel = op_conv_after_pointwise;
    taken[p->second] = true;
  }
  // A Concat takes in the Resize nodes of its parts that only it reads (op_concat_resized).
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    Node& concat = nodes[k];
    if (taken[k] || concat.kernel != op_concat) continue;
    std::vector<int> in;
    std::vector<std::shared_ptr<const Node>> parts;
    bool any = false;
    for (int s : concat.in) {
      auto p = s < 0 ? made_by.end() : made_by.find(s);
      if (p != made_by.end() && !taken[p->second] && nodes[p->second].kernel == op_resize && reads[s] == 1 &&
          !outputs.contains(s) && !nodes[p->second].in.empty() && nodes[p->second].in[0] >= 0) {
        const Node& r = nodes[p->second];
        in.insert(in.end(), r.in.begin(), r.in.end());
        parts.push_back(std::make_shared<const Node>(r));
        taken[p->second] = true;
        any = true;
      } else if (s >= 0) {
        in.push_back(s);
        parts.emplace_back();
      }
    }
    if (!any) continue;
    concat.op = "ConcatResized";
    concat.in = std::move(in);
    concat.resized_parts = std::move(parts);
    concat.kernel = op_concat_resized;
  }
  kept.clear();
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    if (!taken[k]) kept.push_back(std::move(nodes[k]));
  }
  nodes = std::move(kept);
}

}  // namespace

struct CpuGraph::Impl {
  Context context;
  std::vector<Ref> constants;  // per slot; null for values computed during a run
  std::unordered_map<std::string, int> slots;
  std::vector<std::pair<std::string, int>> inputs;  // graph inputs fed by the caller
  std::vector<Dims> input_dims;
  std::vector<Node> nodes;
  std::vector<std::vector<int>> release_after;  // per node: slots no later node reads
  // With VELKOR_CPU_GRAPH_PROFILE set, the time each node took over all runs, printed to stderr when the
  // graph goes (the slowest first): for finding where a network spends its time.
  struct NodeTime {
    std::atomic<std::int64_t> ns{0};
    std::atomic<std::int64_t> runs{0};
  };
  std::unique_ptr<NodeTime[]> profile;
  std::atomic<std::size_t> fresh_floats{0}, reused_floats{0};
  FoldCost fold_cost;
  // The storage of finished runs, for the next runs. While the graph is in use a pool keeps what its runs
  // left (up to the pool's bound): without it each full-HD detection faulted in some 105 MB of fresh pages
  // that the kernel cleared first, and each of the recogniser's runs, one per line, its few megabytes (some
  // 1,800 pages a line). Once no run has started or ended for `idle_release`, each pool is trimmed to 8 MiB
  // and at most two pools are kept (one per core reading lines), so an idle engine holds no more than that.
  static constexpr std::size_t kKeptWhenIdle = std::size_t{2} << 20;  // floats (8 MiB) a pool
  static constexpr std::size_t kIdlePools = 2;
  std::mutex idle_mutex;
  std::condition_variable_any idle_changed;
  std::vector<std::unique_ptr<StoragePool>> idle_pools;
  std::chrono::steady_clock::duration idle_release = CpuGraph::kIdleRelease;
  std::chrono::steady_clock::time_point last_use;
  std::uint64_t uses = 0;  // runs started and ended, and changes of `idle_release`
  // Trims the pools once the graph has been idle for `idle_release`, then ends: started by a run that leaves
  // more kept than an idle graph keeps when none is waiting (`releasing`), stopped with the graph.
  void release_when_idle(std::stop_token stop);
  bool releasing = false;
  // A run's pool back to the others (under idle_mutex): `pool` stays with the caller when none is missing.
  void keep(std::unique_ptr<StoragePool>& pool);
  std::jthread releaser;  // last: it stops before the members it reads go
  ~Impl();
};

void CpuGraph::Impl::release_when_idle(std::stop_token stop) {
  std::unique_lock lock(idle_mutex);
  while (!stop.stop_requested()) {
    const std::uint64_t seen = uses;
    const auto changed = [&] { return uses != seen; };
    if (std::ranges::none_of(idle_pools, [](const auto& p) { return p->held() > kKeptWhenIdle; })) break;
    const auto due = last_use + idle_release;
    if (std::chrono::steady_clock::now() < due) {
      idle_changed.wait_until(lock, stop, due, changed);
      continue;
    }
    // Trimmed outside the lock: giving back a detection's storage takes a while, and a run starting
    // meanwhile takes a new pool.
    auto pools = std::move(idle_pools);
    idle_pools.clear();
    lock.unlock();
    for (auto& p : pools) p->trim(kKeptWhenIdle);
    // What the allocator kept of it in its own free lists goes back to the system as well.
    ::malloc_trim(0);
    lock.lock();
    for (auto& p : pools) {
      if (idle_pools.size() < kIdlePools) idle_pools.push_back(std::move(p));
    }
  }
  releasing = false;
}

void CpuGraph::Impl::keep(std::unique_ptr<StoragePool>& pool) {
  last_use = std::chrono::steady_clock::now();
  ++uses;
  if (idle_pools.size() >= kIdlePools) return;
  if (pool->held() > kKeptWhenIdle && !releasing) {
    try {
      // The one before has ended (or was never started): its join is immediate.
      releaser = std::jthread([this](std::stop_token stop) { release_when_idle(std::move(stop)); });
      releasing = true;
    } catch (const std::system_error&) {
      pool->trim(kKeptWhenIdle);  // no thread to give it back later: given back now
    }
  }
  idle_pools.push_back(std::move(pool));
  idle_changed.notify_all();
}

CpuGraph::Impl::~Impl() {
  releaser = {};  // stopped and joined before the profile is read out
  if (!profile) return;
  std::vector<std::size_t> order(nodes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, std::greater{}, [&](std::size_t k) { return profile[k].ns.load(); });
  std::int64_t total = 0;
  for (std::size_t k = 0; k < nodes.size(); ++k) total += profile[k].ns.load();
  std::fprintf(stderr, "cpu graph: %zu nodes, %.1f ms in all; storage %.0f MiB fresh, %.0f MiB taken again\n",
               nodes.size(), static_cast<double>(total) / 1e6, static_cast<double>(fresh_floats.load()) * 4 / 1048576.0,
               static_cast<double>(reused_floats.load()) * 4 / 1048576.0);
  for (std::size_t k : order) {
    const auto ns = profile[k].ns.load();
    if (ns * 200 < total) break;  // under half a percent
    std::fprintf(stderr, "%8.1f ms %5.1f%% %6lld runs  %s %s\n", static_cast<double>(ns) / 1e6,
                 100.0 * static_cast<double>(ns) / static_cast<double>(std::max<std::int64_t>(total, 1)),
                 static_cast<long long>(profile[k].runs.load()), nodes[k].op.c_str(), nodes[k].name.c_str());
  }
}

CpuGraph::CpuGraph(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CpuGraph::CpuGraph(CpuGraph&&) noexcept = default;
CpuGraph& CpuGraph::operator=(CpuGraph&&) noexcept = default;
CpuGraph::~CpuGraph() = default;

FoldCost CpuGraph::fold_cost() const { return impl_->fold_cost; }

void CpuGraph::set_threads(unsigned threads) { impl_->context.threads = std::max(1U, threads); }

void CpuGraph::set_idle_release(std::chrono::milliseconds after) {
  {
    const std::lock_guard lock(impl_->idle_mutex);
    impl_->idle_release = std::max(after, std::chrono::milliseconds{0});
    ++impl_->uses;
  }
  impl_->idle_changed.notify_all();
}

std::size_t CpuGraph::kept_storage() const {
  const std::lock_guard lock(impl_->idle_mutex);
  std::size_t floats = 0;
  for (const auto& p : impl_->idle_pools) floats += p->held();
  return floats * sizeof(float);
}

std::expected<CpuGraph, std::string> CpuGraph::from_model(const onnx::ModelProto& model, FoldLimits limits,
                                                         FoldCost* cost) {
  auto impl = std::make_unique<Impl>();
  Impl& g = *impl;
  // What was spent reaches the caller however the load ends.
  struct Report {
    const FoldCost& spent;
    FoldCost* to;
    ~Report() {
      if (to != nullptr) *to = spent;
    }
  } const report{g.fold_cost, cost};
  FoldBudget budget(limits, g.fold_cost);
  bool opset_found = false;
  for (const auto& o : model.opset_import()) {
    if (o.domain().empty() || o.domain() == "ai.onnx") {
      g.context.opset = o.version();
      opset_found = true;
    }
  }
  if (!opset_found) return fail("the model names no version of the standard operator set");
  const auto& graph = model.graph();
  const auto new_slot = [&](const std::string& name, Ref constant) {
    const int slot = static_cast<int>(g.constants.size());
    g.constants.push_back(std::move(constant));
    g.slots[name] = slot;
    return slot;
  };
  for (const auto& init : graph.initializer()) {
    auto v = tensor_value(init);
    if (!v) return fail(fmt::format("initialiser '{}': {}", init.name(), v.error()));
    new_slot(init.name(), std::make_shared<const Value>(std::move(*v)));
  }
  for (const auto& in : graph.input()) {
    if (g.slots.contains(in.name())) continue;
    g.inputs.emplace_back(in.name(), new_slot(in.name(), nullptr));
    Dims dims;
    if (in.type().has_tensor_type() && in.type().tensor_type().has_shape()) {
      for (const auto& d : in.type().tensor_type().shape().dim()) dims.push_back(d.has_dim_value() ? d.dim_value() : -1);
    }
    g.input_dims.push_back(dims);
  }

  const auto& table = operators();
  for (const auto& proto : graph.node()) {
    const std::string label = fmt::format("node '{}' ({})", proto.name(), proto.op_type());
    if (!proto.domain().empty() && proto.domain() != "ai.onnx") {
      return fail(fmt::format("{}: the operator domain '{}' is not supported", label, proto.domain()));
    }
    if (proto.output_size() < 1 || proto.output(0).empty()) return fail(label + ": the node has no output");
    if (proto.op_type() == "Constant") {
      auto v = constant_value(proto);
      if (!v) return fail(fmt::format("{}: {}", label, v.error()));
      new_slot(proto.output(0), std::make_shared<const Value>(std::move(*v)));
      continue;
    }
    auto entry = table.find(proto.op_type());
    if (entry == table.end()) {
      return fail(fmt::format("{}: the operator {} is not supported", label, proto.op_type()));
    }
    // Optional extra outputs (BatchNormalization's running statistics, Dropout's mask) are never read.
    for (int k = 1; k < proto.output_size(); ++k) {
      if (!proto.output(k).empty()) return fail(label + ": more than one output is not supported");
    }
    Node node;
    node.op = proto.op_type();
    node.name = proto.name();
    node.kernel = entry->second.kernel;
    for (const auto& a : proto.attribute()) node.attrs[a.name()] = attribute_of(a);
    for (const auto& name : proto.input()) {
      if (name.empty()) {
        node.in.push_back(-1);
        continue;
      }
      auto it = g.slots.find(name);
      if (it == g.slots.end()) return fail(fmt::format("{}: its input '{}' is not computed before it", label, name));
      node.in.push_back(it->second);
    }
    if (node.in.size() < entry->second.min_inputs) return fail(label + ": too few inputs");
    // The leading inputs an operator needs may not be left out (an empty name): only optional ones may.
    for (std::size_t i = 0; i < entry->second.min_inputs; ++i) {
      if (node.in[i] < 0) return fail(fmt::format("{}: its input {} is required but left out", label, i + 1));
    }
    if (entry->second.check) {
      if (auto why = entry->second.check(node)) return fail(fmt::format("{}: {} is not supported", label, *why));
    }
    // A node that reads constants only is computed now, once.
    const bool constant = std::all_of(node.in.begin(), node.in.end(), [&](int s) { return s < 0 || g.constants[static_cast<std::size_t>(s)]; });
    if (constant) {
      std::vector<const Value*> args;
      for (int s : node.in) args.push_back(s < 0 ? nullptr : g.constants[static_cast<std::size_t>(s)].get());
      auto v = [&] {
        const CurrentScope<FoldBudget> folding(&budget);
        return node.kernel(node, args, g.context);
      }();
      if (!v) return fail(fmt::format("{}: {}", label, v.error()));
      // Values that copy their input (a Reshape, a Transpose) are counted as they come out.
      const std::size_t bytes = v->i.size() * sizeof(std::int64_t) + v->f.size() * sizeof(float);
      if (auto why = budget.refuse_bytes(bytes)) return fail(fmt::format("{}: {}", label, *why));
      budget.keep(bytes);
      ++g.fold_cost.nodes;
      new_slot(proto.output(0), std::make_shared<const Value>(std::move(*v)));
      continue;
    }
    node.out = new_slot(proto.output(0), nullptr);
    g.nodes.push_back(std::move(node));
  }

  std::set<int> output_slots;
  for (const auto& out : graph.output()) {
    auto it = g.slots.find(out.name());
    if (it != g.slots.end()) output_slots.insert(it->second);
  }
  fuse(g.nodes, g.constants, output_slots, g.context.opset);

  // Values are dropped after their last reader, so a run holds only the live part of the network.
  std::vector<int> last_reader(g.constants.size(), -1);
  for (std::size_t k = 0; k < g.nodes.size(); ++k) {
    for (int s : g.nodes[k].in) {
      if (s >= 0 && !g.constants[static_cast<std::size_t>(s)]) last_reader[static_cast<std::size_t>(s)] = static_cast<int>(k);
    }
  }
  for (const auto& out : graph.output()) {
    auto it = g.slots.find(out.name());
    if (it == g.slots.end()) return fail(fmt::format("the graph output '{}' is not computed", out.name()));
    last_reader[static_cast<std::size_t>(it->second)] = static_cast<int>(g.nodes.size());
  }
  g.release_after.resize(g.nodes.size());
  if (std::getenv(kCpuGraphProfileEnv) != nullptr) g.profile = std::make_unique<Impl::NodeTime[]>(g.nodes.size());
  for (std::size_t s = 0; s < last_reader.size(); ++s) {
    if (last_reader[s] >= 0 && static_cast<std::size_t>(last_reader[s]) < g.nodes.size()) {
      g.release_after[static_cast<std::size_t>(last_reader[s])].push_back(static_cast<int>(s));
    }
  }
  return CpuGraph(std::move(impl));
}

std::expected<std::vector<Tensor>, RunError> CpuGraph::run(std::string_view input_name, const Tensor& input,
                                                           const std::vector<std::string>& outputs) const {
  return run(input_name, Tensor(input), outputs);
}

std::expected<std::vector<Tensor>, RunError> CpuGraph::run(std::string_view input_name, Tensor&& input,
                                                           const std::vector<std::string>& outputs) const {
  using Stage = RunError::Stage;
  const Impl& g = *impl_;
  std::unique_ptr<StoragePool> owned;
  {
    const std::lock_guard lock(impl_->idle_mutex);
    if (!impl_->idle_pools.empty()) {
      owned = std::move(impl_->idle_pools.back());
      impl_->idle_pools.pop_back();
    }
    impl_->last_use = std::chrono::steady_clock::now();
    ++impl_->uses;
  }
  if (!owned) owned = std::make_unique<StoragePool>();
  StoragePool& pool = *owned;
  const std::size_t fresh_before = pool.fresh(), reused_before = pool.reused();
  // Kept for the next runs with what this run's values leave in it.
  struct GiveBack {
    Impl& g;
    std::unique_ptr<StoragePool>& pool;
    ~GiveBack() {
      const std::lock_guard lock(g.idle_mutex);
      g.keep(pool);
    }
  };
  pool.set_threads(impl_->context.threads);
  const CurrentScope<StoragePool> in_pool(&pool);
  std::vector<Ref> values = g.constants;
  const GiveBack give_back{*impl_, owned};
  bool fed = false;
  for (std::size_t k = 0; k < g.inputs.size(); ++k) {
    const auto& [name, slot] = g.inputs[k];
    if (name != input_name) {
      return std::unexpected(RunError{Stage::Input, fmt::format("the model's input '{}' is not fed", name)});
    }
    // Only the rank is held to the declaration: exporters often write a placeholder size for an input the
    // network takes at any size, and every operator checks the shapes it is given.
    const Dims& declared = g.input_dims[k];
    if (!declared.empty() && declared.size() != input.dims.size()) {
      return std::unexpected(RunError{Stage::Input, fmt::format("input '{}' of shape {} does not fit the declared {}",
                                                                 name, dims_text(input.dims), dims_text(declared))});
    }
    // Inputs have names of their own and each must be the one fed, so there is one: it takes the storage.
    auto v = std::make_shared<Value>();
    v->dims = input.dims;
    v->f = std::move(input.data);
    values[static_cast<std::size_t>(slot)] = std::move(v);
    fed = true;
  }
  if (!fed) {
    return std::unexpected(RunError{Stage::Input, fmt::format("the model has no input named '{}'", input_name)});
  }
  std::vector<const Value*> args;
  for (std::size_t k = 0; k < g.nodes.size(); ++k) {
    const Node& node = g.nodes[k];
    args.clear();
    for (int s : node.in) args.push_back(s < 0 ? nullptr : values[static_cast<std::size_t>(s)].get());
    // The first input may lend its storage when it is a value of this run that no later node reads and
    // that this node reads once.
    Context context = g.context;
    bool steps_applied = false;
    context.steps = &node.epilogue;
    context.steps_applied = &steps_applied;
    if (!node.in.empty() && node.in[0] >= 0) {
      const int first = node.in[0];
      const auto& released = g.release_after[k];
      const bool last_use = std::find(released.begin(), released.end(), first) != released.end();
      const bool once = std::count(node.in.begin(), node.in.end(), first) == 1;
      const auto& held = values[static_cast<std::size_t>(first)];
      if (last_use && once && held && held.use_count() == 1 && !g.constants[static_cast<std::size_t>(first)]) {
        context.spare = const_cast<Value*>(held.get());  // created non-const by this run (below)
      }
    }
    const auto started = std::chrono::steady_clock::now();
    Outcome v = [&]() -> Outcome {
      try {
        return node.kernel(node, args, context);
      } catch (const std::bad_alloc&) {
        return fail("out of memory");
      } catch (const std::exception& e) {
        return fail(e.what());
      }
    }();
    if (v && !node.epilogue.empty() && !steps_applied) {
      if (v->integer) {
        v = fail("an integer result where the folded element-wise steps expect floats");
      } else {
        // A large result (the detector's planes) is stepped by all the run's threads, block by block.
        constexpr std::size_t kShare = std::size_t{1} << 16;
        float* data = v->f.data();
        const std::size_t n = v->f.size();
        parallel_for((n + kShare - 1) / kShare, n >= 2 * kShare ? context.threads : 1U, [&](std::size_t b0, std::size_t b1) {
          apply_epilogue(node.epilogue, data + b0 * kShare, std::min(n, b1 * kShare) - b0 * kShare);
        });
      }
    }
    if (g.profile) {
      g.profile[k].ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
      ++g.profile[k].runs;
    }
    if (!v) {
      return std::unexpected(RunError{Stage::Run, fmt::format("node '{}' ({}): {}", node.name, node.op, v.error())});
    }
    values[static_cast<std::size_t>(node.out)] = std::make_shared<Value>(std::move(*v));
    for (int s : g.release_after[k]) {
      auto& held = values[static_cast<std::size_t>(s)];
      // A value of this run that nobody else holds gives its storage to the later ones.
      if (held && held.use_count() == 1 && !g.constants[static_cast<std::size_t>(s)]) {
        pool.give(std::move(const_cast<Value*>(held.get())->f));  // created non-const by this run (above)
      }
      held.reset();
    }
  }
  if (g.profile) {
    impl_->fresh_floats += pool.fresh() - fresh_before;
    impl_->reused_floats += pool.reused() - reused_before;
  }
  std::vector<Tensor> out;
  for (const auto& name : outputs) {
    auto it = g.slots.find(name);
    if (it == g.slots.end() || !values[static_cast<std::size_t>(it->second)]) {
      return std::unexpected(RunError{Stage::Output, fmt::format("the model has no output named '{}'", name)});
    }
    out.push_back(to_tensor(*values[static_cast<std::size_t>(it->second)]));
  }
  return out;
}

}  // namespace velkor::perception
