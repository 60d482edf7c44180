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
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <onnx/onnx_pb.h>

#include "perception/cpu_graph.hpp"
#include "perception/dnn_engine.hpp"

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

std::string type_text(const onnx::TypeProto& type) {
  if (!type.has_tensor_type()) return "unknown";
  const auto elem = static_cast<onnx::TensorProto_DataType>(type.tensor_type().elem_type());
  std::string name = onnx::TensorProto_DataType_Name(elem);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "tensor(" + name + ")";
}

Dims declared_dims(const onnx::TypeProto& type) {
  Dims dims;
  if (!type.has_tensor_type() || !type.tensor_type().has_shape()) return dims;
  for (const auto& d : type.tensor_type().shape().dim()) dims.push_back(d.has_dim_value() ? d.dim_value() : -1);
  return dims;
}

ValueInfo value_info(const onnx::ValueInfoProto& v) { return {v.name(), type_text(v.type()), declared_dims(v.type())}; }

// Graph forms OpenCV 4.6 loads but computes wrongly, without any error: a Split whose part sizes come as an
// input is split into equal parts, and arithmetic with a constant right after a Pow is folded into the
// power's input. A model holding one is refused rather than run into silently wrong results.
std::optional<std::string> miscomputed_form(const onnx::GraphProto& graph) {
  std::set<std::string> constants;
  for (const auto& init : graph.initializer()) constants.insert(init.name());
  for (const auto& node : graph.node()) {
    if (node.op_type() == "Constant") {
      for (const auto& out : node.output()) constants.insert(out);
    }
  }
  std::set<std::string> powers;
  for (const auto& node : graph.node()) {
    if (node.op_type() == "Pow" && node.output_size() > 0) powers.insert(node.output(0));
  }
  for (const auto& node : graph.node()) {
    if (node.op_type() == "Split" && node.input_size() > 1 && !node.input(1).empty()) {
      return fmt::format("node '{}': Split with its part sizes as an input is not supported", node.name());
    }
    static const std::set<std::string> arithmetic = {"Add", "Sub", "Mul", "Div"};
    if (arithmetic.contains(node.op_type()) && node.input_size() == 2) {
      const bool after_pow = powers.contains(node.input(0)) || powers.contains(node.input(1));
      const bool with_constant = constants.contains(node.input(0)) || constants.contains(node.input(1));
      if (after_pow && with_constant) {
        return fmt::format("node '{}': {} with a constant right after a Pow is not supported", node.name(),
                           node.op_type());
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string dims_text(const Dims& dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

std::size_t Tensor::element_count(const Dims& dims) {
  std::size_t n = 1;
  for (auto d : dims) {
    if (d < 0) return 0;
    n *= static_cast<std::size_t>(d);
  }
  return n;
}

Tensor Tensor::zeros(Dims dims) {
  Tensor t;
  t.data.assign(element_count(dims), 0.0F);
  t.dims = std::move(dims);
  return t;
}

namespace {
// Threads one run of the built-in interpreter uses: the cores this process may run on (its affinity, so a
// container's or taskset's limit counts), at most four (beyond that the small products of a text line gain
// nothing).
unsigned builtin_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<unsigned>(std::clamp(cores, 1, 4));
}
}  // namespace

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

struct OnnxSession::Impl {
  std::unique_ptr<DnnNet> net;
  std::optional<CpuGraph> graph;
  unsigned threads = 1;
  std::vector<ValueInfo> inputs;
  std::vector<ValueInfo> outputs;
};

OnnxSession::OnnxSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OnnxSession::OnnxSession(OnnxSession&&) noexcept = default;
OnnxSession& OnnxSession::operator=(OnnxSession&&) noexcept = default;
OnnxSession::~OnnxSession() = default;

const std::vector<ValueInfo>& OnnxSession::inputs() const { return impl_->inputs; }
bool OnnxSession::runs_concurrently() const { return impl_->graph.has_value(); }
unsigned OnnxSession::threads() const { return impl_->threads; }
void OnnxSession::set_threads(unsigned threads) {
  impl_->threads = std::max(1U, threads);
  if (impl_->graph) impl_->graph->set_threads(impl_->threads);
}
const std::vector<ValueInfo>& OnnxSession::outputs() const { return impl_->outputs; }

std::expected<OnnxSession, std::string> OnnxSession::load(const std::filesystem::path& path, Backend backend) {
  auto file = MappedModel::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  onnx::ModelProto model;
  if (!model.ParseFromArray(file->data(), static_cast<int>(file->size()))) {
    return std::unexpected(fmt::format("{}: not an ONNX model", path.string()));
  }
  auto impl = std::make_unique<Impl>();
  const auto& graph = model.graph();
  std::vector<std::string> initialisers;
  for (const auto& init : graph.initializer()) initialisers.push_back(init.name());
  for (const auto& in : graph.input()) {
    if (std::find(initialisers.begin(), initialisers.end(), in.name()) == initialisers.end()) {
      impl->inputs.push_back(value_info(in));
    }
  }
  for (const auto& out : graph.output()) impl->outputs.push_back(value_info(out));
  if (backend == Backend::Builtin) {
    auto built = CpuGraph::from_model(model);
    if (!built) return std::unexpected(fmt::format("{}: {}", path.string(), built.error()));
    impl->threads = builtin_threads();
    built->set_threads(impl->threads);
    impl->graph.emplace(std::move(*built));
    return OnnxSession(std::move(impl));
  }
  if (auto why = miscomputed_form(graph)) return std::unexpected(fmt::format("{}: {}", path.string(), *why));

  const auto& engine = dnn_engine();
  if (!engine) return std::unexpected(fmt::format("{}: {}", path.string(), engine.error()));
  auto net = (*engine)->open(file->data(), file->size());
  if (!net) return std::unexpected(std::move(net.error()));
  if (*net == nullptr) return std::unexpected(fmt::format("{}: the model holds no network", path.string()));
  impl->net = std::make_unique<DnnNet>(*engine, *net);
  return OnnxSession(std::move(impl));
}

std::expected<std::vector<Tensor>, RunError> OnnxSession::run(std::string_view input_name, const Tensor& input) {
  using Stage = RunError::Stage;
  if (input.dims.empty() || Tensor::element_count(input.dims) != input.data.size() ||
      std::any_of(input.dims.begin(), input.dims.end(), [](auto d) { return d <= 0 || d > INT32_MAX; })) {
    return std::unexpected(RunError{Stage::Input, fmt::format("{} elements do not fill a tensor of shape {}",
                                                               input.data.size(), dims_text(input.dims))});
  }
  std::vector<std::string> wanted;
  for (const auto& o : impl_->outputs) wanted.push_back(o.name);
  if (impl_->graph) return impl_->graph->run(input_name, input, wanted);
  return impl_->net->run(input_name, input, wanted);
}

const std::expected<const DnnEngine*, std::string>& dnn_engine() {
  // VELKOR_DNN_ENGINE_PATH: where this build wrote it.
  static const auto opened = find_module<DnnEngine>(kDnnModule, VELKOR_DNN_ENGINE_PATH);
  return opened;
}

}  // namespace velkor::perception
