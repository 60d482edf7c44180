#pragma once
// The interpreter's matrix product with the wide kernels: oneDNN's sgemm, one thread per call (the
// interpreter splits the work among its own threads), row-major throughout.
// C (m × n, row stride ldc) = A (m × k, lda) · B (k × n, ldb).

#include <cstddef>

namespace velkor::perception {

// False, with C undefined, when the library refuses the product (sizes it cannot take); the caller then
// computes it another way.
[[nodiscard]] bool library_product(const float* a, std::size_t lda, const float* b, std::size_t ldb, float* c,
                                   std::size_t ldc, std::size_t m, std::size_t k, std::size_t n);

}  // namespace velkor::perception
