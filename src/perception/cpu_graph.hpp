#pragma once
// An ONNX graph run by our own CPU interpreter, for the operator set of convolutional text detection and
// recognition networks (convolutions, pooling, resizing, element-wise arithmetic, attention's matrix
// products, layer normalisation written out as arithmetic, and the shape arithmetic around reshapes).
// OpenCV 4.6's importer refuses these graphs as exported (bounds as inputs, shapes computed at run time);
// this interpreter runs the file as it is on disk. A graph holding an operator or a form it does not run
// is refused at load, naming the operator and the node.
// The heavy headers (ONNX's protobuf classes, Eigen) stay inside cpu_graph.cpp.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "perception/onnx_session.hpp"

namespace onnx {
class ModelProto;
}

namespace velkor::perception {

// The loops the interpreter runs its products, depthwise convolutions and element-wise steps on: 8 wide
// with AVX2 and FMA where the processor has them (Wide), its products 16 wide where it also has AVX-512
// (Widest), else the portable ones (Eigen's SSE products, plain loops) that every x86-64 runs. Chosen
// once per process: the processor's best, or as the environment variable VELKOR_CPU_KERNELS asks,
// "portable" or "avx2" (no AVX-512). All compute the same graphs to within rounding.
enum class CpuKernels { Widest, Wide, Portable };
inline constexpr const char* kCpuKernelsEnv = "VELKOR_CPU_KERNELS";
// When set, each graph times its nodes over all its runs and prints the slowest to stderr as it goes.
inline constexpr const char* kCpuGraphProfileEnv = "VELKOR_CPU_GRAPH_PROFILE";
// The choice made at start-up (the processor and the environment).
CpuKernels default_cpu_kernels();
// The kernels in use.
CpuKernels cpu_kernels();
// Makes every later run in the process use `kernels` (or the best below them that the processor has);
// answers the kernels now in use. For tests that run one graph through both.
CpuKernels set_cpu_kernels(CpuKernels kernels);

class CpuGraph {
 public:
  // Checks every node and folds what depends on constants only. The error names the node and operator.
  [[nodiscard]] static std::expected<CpuGraph, std::string> from_model(const onnx::ModelProto& model);

  CpuGraph(CpuGraph&&) noexcept;
  CpuGraph& operator=(CpuGraph&&) noexcept;
  ~CpuGraph();

  // Runs the graph with `input` fed as the graph input `input_name` and returns the named outputs in the
  // order asked. The error names the node that failed.
  [[nodiscard]] std::expected<std::vector<Tensor>, RunError> run(std::string_view input_name, const Tensor& input,
                                                                 const std::vector<std::string>& outputs) const;

  // Worker threads a run may use for its convolutions and products (at least 1).
  void set_threads(unsigned threads);

 private:
  struct Impl;
  explicit CpuGraph(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::perception
