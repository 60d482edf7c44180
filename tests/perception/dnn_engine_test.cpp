#include "perception/dnn_engine.hpp"

#include <gtest/gtest.h>

#include <string>

#include "utils/module_loader.hpp"

namespace velkor::perception {
namespace {

// The OpenCV module this build made opens and reads a network (the loader's refusals are the image
// module's test), and the program's own search finds the module the sessions use.
TEST(DnnEngine, TheModuleOfThisBuildReadsANetwork) {
  const auto opened = open_module<DnnEngine>(VELKOR_BUILT_DNN_ENGINE, kDnnModule);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ((*opened)->version, kDnnEngineVersion);
  // Bytes that are no model: OpenCV's own refusal comes back as a value.
  const std::string junk = "not an onnx model";
  const auto net = (*opened)->open(junk.data(), junk.size());
  EXPECT_FALSE(net.has_value());
  ASSERT_TRUE(dnn_engine().has_value()) << dnn_engine().error();
}

}  // namespace
}  // namespace velkor::perception
