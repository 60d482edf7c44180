#pragma once
// Model files are read with the ONNX library's protobuf classes, and the OCR networks run on our own
// interpreter (cpu_graph.hpp, products on Eigen). protobuf and the ONNX library are two large libraries
// whose relocations and descriptor tables cost every start, though only a model session needs them. They
// live in a module of their own, velkor-onnx-graph.so, opened by the first session (onnx_session.cpp) and
// handing back this table; nothing of protobuf loads at the program's start. Both sides are built from these
// declarations in one build; the table's version and the sizes of what crosses it refuse a module from
// another build.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "perception/onnx_session.hpp"
#include "utils/module_loader.hpp"

namespace velkor::perception {

inline constexpr int kGraphEngineVersion = 1;

// The inputs (initialisers left out) and outputs a model declares, in its order.
struct ModelShape {
  std::vector<ValueInfo> inputs;
  std::vector<ValueInfo> outputs;
};

struct GraphEngine {
  int version = 0;
  std::size_t shapes = 0;
  // Reads a model from its bytes (which the call only reads) into `shape`. With `build`, answers the graph
  // made for the built-in interpreter; without, checks that OpenCV computes the graph rightly and answers
  // null. The error is the text that follows the file's name.
  std::expected<void*, std::string> (*read)(const char* bytes, std::size_t size, bool build, ModelShape* shape) =
      nullptr;
  void (*close)(void* graph) = nullptr;
  void (*set_threads)(void* graph, unsigned threads) = nullptr;
  // Runs may overlap; a run takes over the input's storage.
  std::expected<std::vector<Tensor>, RunError> (*run)(const void* graph, std::string_view input_name,
                                                      Tensor&& input, const std::vector<std::string>& outputs) =
      nullptr;
  // The storage kept for later runs and when it is given back (CpuGraph::set_idle_release).
  void (*set_idle_release)(void* graph, std::chrono::milliseconds after) = nullptr;
  std::size_t (*kept_storage)(const void* graph) = nullptr;
  // The interpreter's kernel choice (onnx_session.hpp), which lives in the module.
  CpuKernels (*default_kernels)() = nullptr;
  CpuKernels (*kernels)() = nullptr;
  CpuKernels (*set_kernels)(CpuKernels kernels) = nullptr;
};

// A fingerprint of the records that cross the table: a module built against other declarations differs.
inline constexpr std::size_t graph_engine_shapes() {
  return sizeof(GraphEngine) ^ sizeof(Tensor) << 8 ^ sizeof(RunError) << 16 ^ sizeof(ValueInfo) << 24 ^
         sizeof(ModelShape) << 32;
}

// The module as the loader opens it (utils/module_loader.hpp).
inline constexpr ModuleKind kGraphModule{.name = "模型解释器组件",
                                         .file = "velkor-onnx-graph.so",
                                         .entry = "velkor_graph_engine",
                                         .version = kGraphEngineVersion,
                                         .shapes = graph_engine_shapes()};

// The module of this program, opened once (beside the executable, else where the build wrote it); every
// later call answers what the first did.
const std::expected<const GraphEngine*, std::string>& graph_engine();

}  // namespace velkor::perception
