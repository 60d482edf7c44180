#pragma once
// OpenCV's dnn module, with the libraries beneath it (its core and image processing, BLAS, LAPACK, the
// Fortran runtime, TBB), runs the models the built-in interpreter does not; only a model session on that
// backend needs it. It lives in a module of its own, velkor-opencv-dnn.so, opened by the first such
// session (onnx_session.cpp) and handing back this table; nothing of OpenCV loads at the program's start.
// Both sides are built from these declarations in one build; the table's version and the sizes of what
// crosses it refuse a module from another build.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "perception/onnx_session.hpp"
#include "utils/module_loader.hpp"

namespace velkor::perception {

inline constexpr int kDnnEngineVersion = 1;

struct DnnEngine {
  int version = 0;
  std::size_t shapes = 0;
  // A network read from an ONNX model's bytes (which the call only reads; null when the model holds no
  // network), or OpenCV's text.
  std::expected<void*, std::string> (*open)(const char* bytes, std::size_t size) = nullptr;
  void (*close)(void* net) = nullptr;
  // One run with `input` fed as `input_name`, answering the outputs named, in that order. A network runs
  // one call at a time (its owner serialises them).
  std::expected<std::vector<Tensor>, RunError> (*run)(void* net, std::string_view input_name, const Tensor& input,
                                                      const std::vector<std::string>& outputs) = nullptr;
};

// A fingerprint of the records that cross the table: a module built against other declarations differs.
inline constexpr std::size_t dnn_engine_shapes() {
  return sizeof(DnnEngine) ^ sizeof(Tensor) << 8 ^ sizeof(RunError) << 16 ^ sizeof(Dims) << 24;
}

// The module as the loader opens it (utils/module_loader.hpp).
inline constexpr ModuleKind kDnnModule{.name = "OpenCV 推理组件",
                                       .file = "velkor-opencv-dnn.so",
                                       .entry = "velkor_dnn_engine",
                                       .version = kDnnEngineVersion,
                                       .shapes = dnn_engine_shapes()};

// The module of this program, opened once (beside the executable, else where the build wrote it); every
// later call answers what the first did.
const std::expected<const DnnEngine*, std::string>& dnn_engine();

}  // namespace velkor::perception
