// The OpenCV module (velkor-opencv-dnn.so): networks read and run on OpenCV's dnn module, handed to the
// program through the table of dnn_engine.hpp.

#include "perception/dnn_engine.hpp"

#include <exception>
#include <mutex>

#include <fmt/format.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

namespace velkor::perception {
namespace {

// A null result is a success value meaning an empty network, distinct from the error text.
// Exceptions are turned into text here so that they do not cross the module's table.
std::expected<void*, std::string> open_net(const char* bytes, std::size_t size) {
  // OpenCV writes its own error lines to stderr before throwing; the exception's text reaches the caller.
  static std::once_flag quiet;
  std::call_once(quiet, [] { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); });
  try {
    auto net = std::make_unique<cv::dnn::Net>(cv::dnn::readNetFromONNX(bytes, size));
    if (net->empty()) return nullptr;
    net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    // Ownership passes to the caller as a plain pointer, which must come back through close_net
    // exactly once.
    return net.release();
  } catch (const cv::Exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void close_net(void* net) { delete static_cast<cv::dnn::Net*>(net); }

// The tensors returned own copies of their values, so they stay valid after later runs or after
// the network is closed.
std::expected<std::vector<Tensor>, RunError> run_net(void* handle, std::string_view input_name, const Tensor& input,
                                                     const std::vector<std::string>& outputs) {
  using Stage = RunError::Stage;
  auto& net = *static_cast<cv::dnn::Net*>(handle);
  // OpenCV takes dimensions as ints. The input must hold as many floats as their product, since
  // the blob does not check: 1x3x32x100 needs 9600.
  std::vector<int> sizes(input.dims.begin(), input.dims.end());
  // The blob borrows the caller's data for the run.
  const cv::Mat blob(static_cast<int>(sizes.size()), sizes.data(), CV_32F, const_cast<float*>(input.data.data()));

  std::vector<cv::String> names(outputs.begin(), outputs.end());
  std::vector<cv::Mat> results;
  try {
    net.setInput(blob, cv::String(input_name));
    // Results come back in the order of names, so names[i] below belongs to results[i].
    net.forward(results, names);
  } catch (const cv::Exception& e) {
    return std::unexpected(RunError{Stage::Run, e.what()});
  } catch (const std::exception& e) {
    return std::unexpected(RunError{Stage::Run, e.what()});
  }

  std::vector<Tensor> out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const cv::Mat& m = results[i];
    // Checked before the values are read through a float pointer, which would misread another
    // element type.
    if (m.depth() != CV_32F) {
      return std::unexpected(RunError{Stage::Output, fmt::format("output '{}' is not 32-bit float", names[i])});
    }
    Tensor t;
    for (int d = 0; d < m.dims; ++d) t.dims.push_back(m.size[d]);
    // The copy below reads total() floats in one stretch, so a matrix with gaps between rows is
    // first cloned into a dense one.
    const cv::Mat dense = m.isContinuous() ? m : m.clone();
    const auto* p = dense.ptr<float>();
    t.data.assign(p, p + dense.total());
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace
}  // namespace velkor::perception

// C linkage keeps the symbol name equal to the entry in kDnnModule, and default visibility exports
// it for lookup.
extern "C" __attribute__((visibility("default"))) const velkor::perception::DnnEngine* velkor_dnn_engine() {
  using namespace velkor::perception;
  // Static storage keeps the returned pointer valid after the call, and each call returns the same
  // table.
  static const DnnEngine table{.version = kDnnEngineVersion,
                               .shapes = dnn_engine_shapes(),
                               .open = &open_net,
                               .close = &close_net,
                               .run = &run_net};
  return &table;
}
