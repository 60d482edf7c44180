#include "perception/onnx_session.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "perception/dnn_engine.hpp"
#include "perception/graph_engine.hpp"

namespace velkor::perception {

namespace {

// Model files of a few tens of megabytes are usual; a file far beyond is refused before it is parsed.
constexpr std::size_t kMaxModelBytes = std::size_t{1} << 30;

// A model file mapped read-only for the parser, which reads it in place: read into memory first, its
// megabytes were copied twice more (from the system's cache into a buffer and into the bytes parsed) and
// faulted in page by page, a fifth of the engine's start-up. The size is the open file's own, so a file cut
// short before it is opened is only shorter input. The program replaces model files by renaming a new one
// over the old, which leaves an open mapping's pages in place.
class MappedModel {
 public:
  static std::expected<MappedModel, std::string> open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(err)));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(fmt::format("{}: not a regular file", path.string()));
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > kMaxModelBytes) {
      ::close(fd);
      return std::unexpected(fmt::format("{}: model file of {} bytes is too large", path.string(), size));
    }
    MappedModel m;
    if (size > 0) {
      // All pages at once: the parser reads every byte.
      void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      const int err = errno;
      ::close(fd);
      if (p == MAP_FAILED) return std::unexpected(fmt::format("{}: cannot map the file: {}", path.string(), std::strerror(err)));
      m.data_ = static_cast<const char*>(p);
      m.size_ = size;
    } else {
      ::close(fd);
    }
    return m;
  }
  MappedModel(MappedModel&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedModel& operator=(MappedModel&&) = delete;
  ~MappedModel() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  MappedModel() = default;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Threads one run of the built-in interpreter uses: the cores this process may run on (its affinity, so a
// container's or taskset's limit counts), at most four (beyond that the small products of a text line gain
// nothing).
unsigned builtin_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<unsigned>(std::clamp(cores, 1, 4));
}

// A network of the OpenCV module, closed by it.
class DnnNet {
 public:
  DnnNet(const DnnEngine* engine, void* net) : engine_(engine), net_(net) {}
  DnnNet(const DnnNet&) = delete;
  DnnNet& operator=(const DnnNet&) = delete;
  ~DnnNet() { engine_->close(net_); }
  std::expected<std::vector<Tensor>, RunError> run(std::string_view input_name, const Tensor& input,
                                                   const std::vector<std::string>& outputs) const {
    return engine_->run(net_, input_name, input, outputs);
  }

 private:
  const DnnEngine* engine_;
  void* net_;
};

// A graph of the interpreter module, closed by it.
class BuiltinGraph {
 public:
  BuiltinGraph(const GraphEngine* engine, void* graph) : engine_(engine), graph_(graph) {}
  BuiltinGraph(const BuiltinGraph&) = delete;
  BuiltinGraph& operator=(const BuiltinGraph&) = delete;
  ~BuiltinGraph() { engine_->close(graph_); }
  void set_threads(unsigned threads) { engine_->set_threads(graph_, threads); }
  std::expected<std::vector<Tensor>, RunError> run(std::string_view input_name, Tensor&& input,
                                                   const std::vector<std::string>& outputs) const {
    return engine_->run(graph_, input_name, std::move(input), outputs);
  }
  void set_idle_release(std::chrono::milliseconds after) { engine_->set_idle_release(graph_, after); }
  std::size_t kept_storage() const { return engine_->kept_storage(graph_); }

 private:
  const GraphEngine* engine_;
  void* graph_;
};

// The interpreter's kernel choice, asked of its module; without one no graph runs.
template <typename Call>
CpuKernels kernels_of_module(Call call) {
  const auto& engine = graph_engine();
  return engine ? call(**engine) : CpuKernels::Portable;
}

}  // namespace

CpuKernels default_cpu_kernels() {
  return kernels_of_module([](const GraphEngine& e) { return e.default_kernels(); });
}
CpuKernels cpu_kernels() {
  return kernels_of_module([](const GraphEngine& e) { return e.kernels(); });
}
CpuKernels set_cpu_kernels(CpuKernels kernels) {
  return kernels_of_module([kernels](const GraphEngine& e) { return e.set_kernels(kernels); });
}

struct OnnxSession::Impl {
  std::unique_ptr<DnnNet> net;
  std::unique_ptr<BuiltinGraph> graph;
  unsigned threads = 1;
  ModelShape shape;
};

OnnxSession::OnnxSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OnnxSession::OnnxSession(OnnxSession&&) noexcept = default;
OnnxSession& OnnxSession::operator=(OnnxSession&&) noexcept = default;
OnnxSession::~OnnxSession() = default;

const std::vector<ValueInfo>& OnnxSession::inputs() const { return impl_->shape.inputs; }
bool OnnxSession::runs_concurrently() const { return impl_->graph != nullptr; }
unsigned OnnxSession::threads() const { return impl_->threads; }
void OnnxSession::set_threads(unsigned threads) {
  impl_->threads = std::max(1U, threads);
  if (impl_->graph) impl_->graph->set_threads(impl_->threads);
}
const std::vector<ValueInfo>& OnnxSession::outputs() const { return impl_->shape.outputs; }

std::expected<OnnxSession, std::string> OnnxSession::load(const std::filesystem::path& path, Backend backend) {
  auto file = MappedModel::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // Every model is read by the interpreter module, which knows the file's format; OpenCV's module then
  // imports the same bytes.
  const auto& reader = graph_engine();
  if (!reader) return std::unexpected(fmt::format("{}: {}", path.string(), reader.error()));
  auto impl = std::make_unique<Impl>();
  const bool builtin = backend == Backend::Builtin;
  auto graph = (*reader)->read(file->data(), file->size(), builtin, &impl->shape);
  if (!graph) return std::unexpected(fmt::format("{}: {}", path.string(), graph.error()));
  if (builtin) {
    impl->graph = std::make_unique<BuiltinGraph>(*reader, *graph);
    impl->threads = builtin_threads();
    impl->graph->set_threads(impl->threads);
    return OnnxSession(std::move(impl));
  }

  const auto& engine = dnn_engine();
  if (!engine) return std::unexpected(fmt::format("{}: {}", path.string(), engine.error()));
  auto net = (*engine)->open(file->data(), file->size());
  if (!net) return std::unexpected(std::move(net.error()));
  if (*net == nullptr) return std::unexpected(fmt::format("{}: the model holds no network", path.string()));
  impl->net = std::make_unique<DnnNet>(*engine, *net);
  return OnnxSession(std::move(impl));
}

void OnnxSession::set_idle_release(std::chrono::milliseconds after) {
  if (impl_->graph) impl_->graph->set_idle_release(after);
}
std::size_t OnnxSession::kept_storage() const { return impl_->graph ? impl_->graph->kept_storage() : 0; }

namespace {

std::optional<RunError> unfit_input(const Tensor& input) {
  if (input.dims.empty() || Tensor::element_count(input.dims) != input.data.size() ||
      std::any_of(input.dims.begin(), input.dims.end(), [](auto d) { return d <= 0 || d > INT32_MAX; })) {
    return RunError{RunError::Stage::Input, fmt::format("{} elements do not fill a tensor of shape {}",
                                                         input.data.size(), dims_text(input.dims))};
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<Tensor>, RunError> OnnxSession::run(std::string_view input_name, const Tensor& input) {
  if (auto why = unfit_input(input)) return std::unexpected(std::move(*why));
  if (impl_->graph) return run(input_name, Tensor(input));
  std::vector<std::string> wanted;
  for (const auto& o : impl_->shape.outputs) wanted.push_back(o.name);
  return impl_->net->run(input_name, input, wanted);
}

std::expected<std::vector<Tensor>, RunError> OnnxSession::run(std::string_view input_name, Tensor&& input) {
  if (!impl_->graph) return run(input_name, static_cast<const Tensor&>(input));
  if (auto why = unfit_input(input)) return std::unexpected(std::move(*why));
  std::vector<std::string> wanted;
  for (const auto& o : impl_->shape.outputs) wanted.push_back(o.name);
  return impl_->graph->run(input_name, std::move(input), wanted);
}

const std::expected<const DnnEngine*, std::string>& dnn_engine() {
  // VELKOR_DNN_ENGINE_PATH: where this build wrote it.
  static const auto opened = find_module<DnnEngine>(kDnnModule, VELKOR_DNN_ENGINE_PATH);
  return opened;
}

const std::expected<const GraphEngine*, std::string>& graph_engine() {
  // VELKOR_GRAPH_ENGINE_PATH: where this build wrote it.
  static const auto opened = find_module<GraphEngine>(kGraphModule, VELKOR_GRAPH_ENGINE_PATH);
  return opened;
}

}  // namespace velkor::perception
