// The tensor records that both the program and the interpreter module use (onnx_session.hpp); each carries
// its own copy of this library.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "perception/onnx_session.hpp"

namespace velkor::perception {

std::string dims_text(const Dims& dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

std::size_t Tensor::element_count(const Dims& dims) {
  std::size_t n = 1;
  for (auto d : dims) {
    if (d < 0) return 0;
    n *= static_cast<std::size_t>(d);
  }
  return n;
}

Tensor Tensor::zeros(Dims dims) {
  Tensor t;
  t.data.assign(element_count(dims), 0.0F);
  t.dims = std::move(dims);
  return t;
}

}  // namespace velkor::perception
