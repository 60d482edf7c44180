#include "perception/graph_engine.hpp"

#include <gtest/gtest.h>

#include <string>

#include "model_fixtures.hpp"
#include "utils/module_loader.hpp"
#include "support/temp_env.hpp"

namespace velkor::perception {
namespace {

// The interpreter module this build made reads a model's declared shape and builds its graph, refuses bytes
// that are no model with a value, and the program's own search finds the module the sessions use.
TEST(GraphEngine, TheModuleOfThisBuildReadsAModel) {
  const auto opened = open_module<GraphEngine>(VELKOR_BUILT_GRAPH_ENGINE, kGraphModule);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const GraphEngine& engine = **opened;
  EXPECT_EQ(engine.version, kGraphEngineVersion);

  const std::string junk = "not an onnx model";
  ModelShape none;
  const auto refused = engine.read(junk.data(), junk.size(), true, &none);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "not an ONNX model");

  const std::string bytes = velkor::testing::read_file(testing::model("rec_rand"));
  ModelShape shape;
  const auto graph = engine.read(bytes.data(), bytes.size(), true, &shape);
  ASSERT_TRUE(graph.has_value()) << graph.error();
  ASSERT_NE(*graph, nullptr);
  ASSERT_EQ(shape.inputs.size(), 1U);
  EXPECT_EQ(shape.inputs[0].type, "tensor(float)");
  ASSERT_FALSE(shape.outputs.empty());
  engine.close(*graph);

  // The kernel choice the program asks of the module is the module's own.
  EXPECT_EQ(cpu_kernels(), engine.kernels());
  ASSERT_TRUE(graph_engine().has_value()) << graph_engine().error();
  EXPECT_EQ(*graph_engine(), &engine);
}

}  // namespace
}  // namespace velkor::perception
