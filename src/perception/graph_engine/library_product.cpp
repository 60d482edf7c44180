// oneDNN's product in a unit of its own, so that its header stays with it. Debian's oneDNN runs its
// parallel regions on OpenMP: called from a thread of ours, a product would otherwise start a team of
// every core the process may use, beside the interpreter's own threads that already split the work.
#include "perception/graph_engine/library_product.hpp"

#include <limits>

#include <oneapi/dnnl/dnnl.h>

#if DNNL_CPU_RUNTIME == DNNL_RUNTIME_OMP
// libgomp's (oneDNN's own runtime), declared here rather than through omp.h, which only some compilers ship.
extern "C" void omp_set_num_threads(int threads);
#endif

namespace velkor::perception {

bool library_product(const float* a, std::size_t lda, const float* b, std::size_t ldb, float* c, std::size_t ldc,
                     std::size_t m, std::size_t k, std::size_t n) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<dnnl_dim_t>::max());
  if (m > kMax || k > kMax || n > kMax || lda > kMax || ldb > kMax || ldc > kMax) return false;
#if DNNL_CPU_RUNTIME == DNNL_RUNTIME_OMP
  // OpenMP's thread count is kept per thread: set once on each thread that multiplies.
  thread_local const bool one_thread = [] {
    omp_set_num_threads(1);
    return true;
  }();
  static_cast<void>(one_thread);
#endif
  const auto dim = [](std::size_t v) { return static_cast<dnnl_dim_t>(v); };
  return dnnl_sgemm('N', 'N', dim(m), dim(n), dim(k), 1.0F, a, dim(lda), b, dim(ldb), 0.0F, c, dim(ldc)) == dnnl_success;
}

}  // namespace velkor::perception
