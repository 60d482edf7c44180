// An ONNX model file as the built-in interpreter loads it (the OCR models are downloaded files): loading
// refuses what it cannot run with a text, and a graph it accepts runs on a small input or fails with a
// text, never a crash. Element counts stay bounded whatever shapes the file declares, and what the nodes
// computed at load hold and spend stays within the fold bounds, whether the load succeeds or not.

#include <onnx/onnx_pb.h>

#include <string>

#include "fuzz_check.hpp"
#include "perception/cpu_graph.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  onnx::ModelProto model;
  if (!model.ParseFromArray(data, static_cast<int>(size))) return 0;
  const velkor::perception::FoldLimits limits;
  velkor::perception::FoldCost cost;
  auto graph = velkor::perception::CpuGraph::from_model(model, limits, &cost);
  FUZZ_CHECK(cost.bytes <= limits.bytes, "folding held more than its bound");
  FUZZ_CHECK(cost.multiply_adds <= limits.multiply_adds, "folding spent more than its bound");
  if (!graph) {
    FUZZ_CHECK(!graph.error().empty(), "a refused model has no reason");
    return 0;
  }
  if (model.graph().input_size() == 0) return 0;
  const auto& declared = model.graph().input(0);
  velkor::perception::Dims dims;
  for (const auto& d : declared.type().tensor_type().shape().dim()) {
    dims.push_back(d.has_dim_value() && d.dim_value() > 0 && d.dim_value() <= 8 ? d.dim_value() : 4);
  }
  if (dims.size() > 6) return 0;
  std::vector<std::string> outputs;
  for (const auto& o : model.graph().output()) outputs.push_back(o.name());
  auto input = velkor::perception::Tensor::zeros(dims);
  for (std::size_t k = 0; k < input.data.size(); ++k) input.data[k] = static_cast<float>(k % 7) - 3.0F;
  auto run = graph->run(declared.name(), input, outputs);
  if (!run) FUZZ_CHECK(!run.error().text.empty(), "a failed run has no reason");
  return 0;
}
