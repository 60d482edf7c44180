#pragma once
// A loaded ONNX model that runs on the CPU. The graph's declared inputs and outputs are read from the model
// file itself; the network runs on OpenCV's dnn module or on our own interpreter (cpu_graph.hpp), each in a
// module of its own opened by the first session that needs it (dnn_engine.hpp, graph_engine.hpp).
// A session on OpenCV is not safe for concurrent runs (its owner serialises them); one on the built-in
// interpreter is (runs_concurrently).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::perception {

// Dimensions of a tensor; -1 stands for a dimension the model leaves open.
using Dims = std::vector<std::int64_t>;

// "[1, 3, 48, 320]".
std::string dims_text(const Dims& dims);

// A 32-bit float tensor, row-major.
struct Tensor {
  Dims dims;
  std::vector<float> data;

  // A tensor of zeros. Dimensions must be non-negative.
  static Tensor zeros(Dims dims);
  // The number of elements the dimensions describe (0 for a negative dimension).
  static std::size_t element_count(const Dims& dims);
};

// An input or output as the model declares it: its name, its value type in ONNX's notation
// ("tensor(float)") and its dimensions.
struct ValueInfo {
  std::string name;
  std::string type;
  Dims dims;
};

// Where a run failed: building the input, running the network, or reading an output back.
struct RunError {
  enum class Stage { Input, Run, Output };
  Stage stage;
  std::string text;
};

// What runs the network. OpenCV's dnn module runs the graphs it imports correctly; the built-in interpreter
// runs the OCR networks as exported, which OpenCV 4.6 refuses or miscomputes.
enum class Backend { OpenCvDnn, Builtin };

// The loops the built-in interpreter runs its products, depthwise convolutions and element-wise steps on: 8
// wide with AVX2 and FMA where the processor has them (Wide), its products 16 wide where it also has AVX-512
// (Widest), else the portable ones (Eigen's SSE products, plain loops) that every x86-64 runs. Chosen
// once per process: the processor's best, or as the environment variable VELKOR_CPU_KERNELS asks,
// "portable" or "avx2" (no AVX-512). All compute the same graphs to within rounding. The choice lives with
// the interpreter, in its module (graph_engine.hpp, cpu_graph.hpp); where that module cannot be opened no
// graph runs, and these answer Portable.
enum class CpuKernels { Widest, Wide, Portable };
inline constexpr const char* kCpuKernelsEnv = "VELKOR_CPU_KERNELS";
// The choice made at start-up (the processor and the environment).
CpuKernels default_cpu_kernels();
// The kernels in use.
CpuKernels cpu_kernels();
// Makes every later run in the process use `kernels` (or the best below them that the processor has);
// answers the kernels now in use. For tests that run one graph through both.
CpuKernels set_cpu_kernels(CpuKernels kernels);

class OnnxSession {
 public:
  // Reads and loads a model file. The error is the reader's or the model loader's own text; the built-in
  // interpreter's names the node and operator it cannot run.
  [[nodiscard]] static std::expected<OnnxSession, std::string> load(const std::filesystem::path& path,
                                                                    Backend backend = Backend::OpenCvDnn);

  OnnxSession(OnnxSession&&) noexcept;
  OnnxSession& operator=(OnnxSession&&) noexcept;
  ~OnnxSession();

  // Graph inputs (initialisers left out) and outputs, in the model's order.
  const std::vector<ValueInfo>& inputs() const;
  const std::vector<ValueInfo>& outputs() const;

  // Built-in interpreter only: runs may overlap (each run keeps its own values), and the threads one run
  // uses (the process's cores, at most four, by default). OpenCV's network allows one run at a time.
  bool runs_concurrently() const;
  unsigned threads() const;
  void set_threads(unsigned threads);

  // Built-in interpreter only: a run's storage is kept for the next runs and given back once the session
  // has been idle for `after` (CpuGraph::kIdleRelease unless set); the bytes kept now (0 on OpenCV).
  void set_idle_release(std::chrono::milliseconds after);
  std::size_t kept_storage() const;

  // Runs the network with `input` fed as the input named `input_name` and returns every output in the
  // model's order.
  [[nodiscard]] std::expected<std::vector<Tensor>, RunError> run(std::string_view input_name, const Tensor& input);
  // The same, the built-in interpreter taking over the input's storage instead of copying it.
  [[nodiscard]] std::expected<std::vector<Tensor>, RunError> run(std::string_view input_name, Tensor&& input);

 private:
  struct Impl;
  explicit OnnxSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::perception
