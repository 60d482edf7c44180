#include "store/vector_distance.hpp"

#include <immintrin.h>

namespace velkor::store {
namespace {

float l2_plain(const float* a, const float* b, std::size_t n) {
  float sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

#if defined(__x86_64__)
// Two accumulators each, so consecutive fused adds do not wait on one another.
__attribute__((target("avx2,fma"))) float l2_avx2(const float* a, const float* b, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    acc0 = _mm256_fmadd_ps(d0, d0, acc0);
    acc1 = _mm256_fmadd_ps(d1, d1, acc1);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc0 = _mm256_fmadd_ps(d, d, acc0);
  }
  const __m256 acc = _mm256_add_ps(acc0, acc1);
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s) + l2_plain(a + i, b + i, n - i);
}

__attribute__((target("avx512f"))) float l2_avx512(const float* a, const float* b, std::size_t n) {
  __m512 acc0 = _mm512_setzero_ps();
  __m512 acc1 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16));
    acc0 = _mm512_fmadd_ps(d0, d0, acc0);
    acc1 = _mm512_fmadd_ps(d1, d1, acc1);
  }
  if (i < n) {
    // The rest (under 32) through masked loads, which read nothing past the vectors' ends.
    for (int half = 0; half < 2 && i < n; ++half) {
      const std::size_t left = n - i < 16 ? n - i : 16;
      const __mmask16 mask = static_cast<__mmask16>((1u << left) - 1u);
      const __m512 d = _mm512_sub_ps(_mm512_maskz_loadu_ps(mask, a + i), _mm512_maskz_loadu_ps(mask, b + i));
      acc0 = _mm512_fmadd_ps(d, d, acc0);
      i += left;
    }
  }
  // GCC 12's _mm512_reduce_add_ps trips its own -Wuninitialized; the lanes are summed one by one instead.
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, _mm512_add_ps(acc0, acc1));
  float sum = 0;
  for (const float lane : lanes) sum += lane;
  return sum;
}
#endif

using Fn = float (*)(const float*, const float*, std::size_t);

struct Chosen {
  Fn fn;
  const char* name;
};

Chosen choose() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return {l2_avx512, "avx512"};
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return {l2_avx2, "avx2"};
#endif
  return {l2_plain, "plain"};
}

const Chosen& chosen() {
  static const Chosen c = choose();
  return c;
}

}  // namespace

float l2_squared(const float* a, const float* b, std::size_t dimension) { return chosen().fn(a, b, dimension); }

const char* l2_squared_flavour() { return chosen().name; }

}  // namespace velkor::store
