#pragma once
// The interpreter's matrix product where no wider kernel applies (the portable kernels, and products too
// narrow for the wide ones): Eigen's blocked product, row-major throughout.
// C (m × n, row stride ldc) = A (m × k, lda) · B (k × n, ldb).

#include <cstddef>

namespace velkor::perception {

void portable_product(const float* a, std::size_t lda, const float* b, std::size_t ldb, float* c, std::size_t ldc,
                      std::size_t m, std::size_t k, std::size_t n);

}  // namespace velkor::perception
