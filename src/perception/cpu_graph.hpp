#pragma once
// An ONNX graph run by our own CPU interpreter, for the operator set of convolutional text detection and
// recognition networks (convolutions, pooling, resizing, element-wise arithmetic, attention's matrix
// products, layer normalisation written out as arithmetic, and the shape arithmetic around reshapes).
// OpenCV 4.6's importer refuses these graphs as exported (bounds as inputs, shapes computed at run time);
// this interpreter runs the file as it is on disk. A graph holding an operator or a form it does not run
// is refused at load, naming the operator and the node.
// The heavy headers (ONNX's protobuf classes, Eigen) stay inside cpu_graph.cpp.

#include <chrono>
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

// The interpreter's own kernel choice (CpuKernels, onnx_session.hpp): the program's default_cpu_kernels,
// cpu_kernels and set_cpu_kernels reach these through the module's table (graph_engine.hpp).
CpuKernels interpreter_default_kernels();
CpuKernels interpreter_kernels();
CpuKernels set_interpreter_kernels(CpuKernels kernels);
// When set, each graph times its nodes over all its runs and prints the slowest to stderr as it goes.
inline constexpr const char* kCpuGraphProfileEnv = "VELKOR_CPU_GRAPH_PROFILE";

// What the nodes that read constants only may spend when they are computed at load, all together: the
// bytes their values hold (kept as long as the graph) and the multiply-adds of their products. The OCR
// networks fold a few kilobytes of shape arithmetic and no product; the bounds leave room for networks that
// fold weights (a transposed or reshaped initialiser) while a file of a few hundred bytes can no longer ask
// for gigabytes or minutes.
struct FoldLimits {
  std::size_t bytes = std::size_t{64} << 20;
  std::uint64_t multiply_adds = std::uint64_t{1} << 28;
};
// What folding spent, for the load's caller: a refused load reports what it had spent when it stopped.
struct FoldCost {
  std::size_t bytes = 0;
  std::uint64_t multiply_adds = 0;
  std::size_t nodes = 0;  // nodes computed at load
};

class CpuGraph {
 public:
  // Checks every node and folds what depends on constants only, within `limits`; `cost`, when given,
  // receives what folding spent, also when the load is refused. The error names the node and operator.
  [[nodiscard]] static std::expected<CpuGraph, std::string> from_model(const onnx::ModelProto& model,
                                                                       FoldLimits limits = {},
                                                                       FoldCost* cost = nullptr);

  CpuGraph(CpuGraph&&) noexcept;
  CpuGraph& operator=(CpuGraph&&) noexcept;
  ~CpuGraph();

  // Runs the graph with `input` fed as the graph input `input_name` and returns the named outputs in the
  // order asked. The error names the node that failed.
  [[nodiscard]] std::expected<std::vector<Tensor>, RunError> run(std::string_view input_name, const Tensor& input,
                                                                 const std::vector<std::string>& outputs) const;
  // The same, the run taking over the input's storage instead of copying it.
  [[nodiscard]] std::expected<std::vector<Tensor>, RunError> run(std::string_view input_name, Tensor&& input,
                                                                 const std::vector<std::string>& outputs) const;

  // What computing the constant nodes at load spent.
  FoldCost fold_cost() const;

  // Worker threads a run may use for its convolutions and products (at least 1).
  void set_threads(unsigned threads);

  // A run's storage is kept for the next runs while the graph is in use, and given back once no run has
  // started or ended for `after` (kIdleRelease unless set), down to what an idle graph keeps.
  static constexpr std::chrono::milliseconds kIdleRelease{3000};
  void set_idle_release(std::chrono::milliseconds after);
  // The bytes of storage kept for later runs.
  std::size_t kept_storage() const;

 private:
  struct Impl;
  explicit CpuGraph(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::perception
