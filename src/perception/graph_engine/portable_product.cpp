// Eigen's product in a unit of its own, so that the sanitizer test build can leave AddressSanitizer out of
// its packing and micro-kernel loops as it does for the interpreter's own tiles (src/perception's build
// file): checked, those loops took most of the real-model tests' time with the portable kernels. The
// caller (cpu_graph.cpp) sizes the blocks and stays checked; the fuzz build checks these loops too.
#include "perception/graph_engine/portable_product.hpp"

#include <Eigen/Core>

namespace velkor::perception {

void portable_product(const float* a, std::size_t lda, const float* b, std::size_t ldb, float* c, std::size_t ldc,
                      std::size_t m, std::size_t k, std::size_t n) {
  using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using Strided = Eigen::OuterStride<>;
  const Eigen::Map<const RowMatrix, 0, Strided> am(a, static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(k),
                                                   Strided(static_cast<Eigen::Index>(lda)));
  const Eigen::Map<const RowMatrix, 0, Strided> bm(b, static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(n),
                                                   Strided(static_cast<Eigen::Index>(ldb)));
  Eigen::Map<RowMatrix, 0, Strided> cm(c, static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(n),
                                       Strided(static_cast<Eigen::Index>(ldc)));
  cm.noalias() = am * bm;
}

}  // namespace velkor::perception
