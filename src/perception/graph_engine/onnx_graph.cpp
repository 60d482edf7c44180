// The interpreter module (velkor-onnx-graph.so): model files read with the ONNX library's protobuf classes
// and graphs run on the built-in interpreter, handed to the program through the table of graph_engine.hpp.

#include "perception/graph_engine.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include <onnx/onnx_pb.h>

#include "perception/cpu_graph.hpp"

namespace velkor::perception {
namespace {

// Gives the element type in ONNX's own notation: the enum name FLOAT is lowered and wrapped to
// "tensor(float)". Sequences, maps and other non-tensor types all become "unknown". A number
// outside the enum has an empty name in protobuf and so yields "tensor()".
std::string type_text(const onnx::TypeProto& type) {
  if (!type.has_tensor_type()) return "unknown";
  const auto elem = static_cast<onnx::TensorProto_DataType>(type.tensor_type().elem_type());
  std::string name = onnx::TensorProto_DataType_Name(elem);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "tensor(" + name + ")";
}

// A dimension without a fixed value, symbolic or left blank, becomes -1: [N, 3, 224, 224] gives
// {-1, 3, 224, 224}. An empty result is ambiguous, since a scalar and a value with no declared
// shape both give it.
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
  // Constants reach a node by name from two places, the initialisers and the outputs of Constant
  // nodes, so both go into one set.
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
  // The names are gathered in full first, so this pass does not depend on node order. Only direct
  // neighbours count: with p = Pow(x, 2), Mul(p, c) is refused for a constant c, while Add(p, q)
  // with a computed q passes.
  for (const auto& node : graph.node()) {
    // An empty input name is ONNX's way of leaving out an optional input, so such a Split has no
    // sizes input and passes.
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

// Fills the shape in both modes, then either checks the graph or builds it. Entries are appended,
// so the caller should hand in an empty shape, and it may already be filled when an error comes
// back.
std::expected<void*, std::string> read_model(const char* bytes, std::size_t size, bool build, ModelShape* shape) {
  try {
    onnx::ModelProto model;
    if (!model.ParseFromArray(bytes, static_cast<int>(size))) return std::unexpected(std::string("not an ONNX model"));
    const auto& graph = model.graph();
    // Models may list their weights among the graph inputs as well. Those already have values, so
    // only the remaining inputs are reported as ones to feed.
    std::vector<std::string> initialisers;
    for (const auto& init : graph.initializer()) initialisers.push_back(init.name());
    for (const auto& in : graph.input()) {
      if (std::find(initialisers.begin(), initialisers.end(), in.name()) == initialisers.end()) {
        shape->inputs.push_back(value_info(in));
      }
    }
    for (const auto& out : graph.output()) shape->outputs.push_back(value_info(out));
    // Without a build, a null handle means success; failure is told by the error alone. The check
    // for miscomputed forms applies only here, not to graphs the interpreter will run.
    if (!build) {
      if (auto why = miscomputed_form(graph)) return std::unexpected(std::move(*why));
      return nullptr;
    }
    auto built = CpuGraph::from_model(model);
    if (!built) return std::unexpected(std::move(built.error()));
    // Ownership passes to the caller as an untyped handle, to be given back through close_graph.
    return new CpuGraph(std::move(*built));
  } catch (const std::exception& e) {
    // Only an allocation fails this way: protobuf and the interpreter answer bad input with false or a text.
    return std::unexpected(fmt::format("cannot read the model: {}", e.what()));
  }
}

// The cast restores the real type, without which delete could not run the destructor. A null
// handle from a read without a build is harmless here, but the functions below dereference theirs.
void close_graph(void* graph) { delete static_cast<CpuGraph*>(graph); }

void set_graph_threads(void* graph, unsigned threads) { static_cast<CpuGraph*>(graph)->set_threads(threads); }

// The input is passed on as an rvalue, so the caller must not count on its contents afterwards.
std::expected<std::vector<Tensor>, RunError> run_graph(const void* graph, std::string_view input_name, Tensor&& input,
                                                       const std::vector<std::string>& outputs) {
  return static_cast<const CpuGraph*>(graph)->run(input_name, std::move(input), outputs);
}

void set_graph_idle_release(void* graph, std::chrono::milliseconds after) {
  static_cast<CpuGraph*>(graph)->set_idle_release(after);
}

std::size_t graph_kept_storage(const void* graph) { return static_cast<const CpuGraph*>(graph)->kept_storage(); }

}  // namespace
}  // namespace velkor::perception

// C linkage keeps the symbol name unmangled for lookup by name, and default visibility exports it
// even when the module is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const velkor::perception::GraphEngine* velkor_graph_engine() {
  using namespace velkor::perception;
  // The table and the functions it points to live in this module, so the returned pointer holds
  // only while the module stays loaded. The entries exchange C++ objects such as std::vector and
  // std::expected, so both sides must agree on their layout.
  static const GraphEngine table{.version = kGraphEngineVersion,
                                 .shapes = graph_engine_shapes(),
                                 .read = &read_model,
                                 .close = &close_graph,
                                 .set_threads = &set_graph_threads,
                                 .run = &run_graph,
                                 .set_idle_release = &set_graph_idle_release,
                                 .kept_storage = &graph_kept_storage,
                                 .default_kernels = &interpreter_default_kernels,
                                 .kernels = &interpreter_kernels,
                                 .set_kernels = &set_interpreter_kernels};
  return &table;
}
