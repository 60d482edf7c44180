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

std::uint32_t codes_plain(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = int{a[i]} - int{b[i]};
    sum += static_cast<std::uint32_t>(d * d);
  }
  return sum;
}

std::uint32_t nibbles_plain(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    const int lo = (a[i] & 0x0F) - (b[i] & 0x0F);
    const int hi = (a[i] >> 4) - (b[i] >> 4);
    sum += static_cast<std::uint32_t>(lo * lo + hi * hi);
  }
  return sum;
}

#if defined(__x86_64__)
// 64 codes (32 bytes) a step: a difference of two 4-bit codes is at most 15 in size, so its square fits a
// byte and pairs of squares sum into 16 bits (maddubs), then into 32-bit lanes.
__attribute__((target("avx2"))) std::uint32_t nibbles_avx2(const std::uint8_t* a, const std::uint8_t* b,
                                                           std::size_t bytes) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i dl = _mm256_abs_epi8(_mm256_sub_epi8(_mm256_and_si256(va, low4), _mm256_and_si256(vb, low4)));
    const __m256i dh = _mm256_abs_epi8(_mm256_sub_epi8(_mm256_and_si256(_mm256_srli_epi16(va, 4), low4),
                                                       _mm256_and_si256(_mm256_srli_epi16(vb, 4), low4)));
    const __m256i squares = _mm256_add_epi16(_mm256_maddubs_epi16(dl, dl), _mm256_maddubs_epi16(dh, dh));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(squares, ones));
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s)) + nibbles_plain(a + i, b + i, bytes - i);
}

// 128 codes (64 bytes) a step, where AVX-512 has the byte instructions and the dot products of bytes into
// 32-bit lanes (VNNI): each half's differences as sizes (at most 15, as an unsigned and as a signed byte alike),
// their squares summed four to a lane in one instruction, and the rest (under 64 bytes) through masked loads.
// Only a large graph's build walks by these codes: at a million points perf found the AVX2 kernel 15 % of the
// build's processor time, four fifths of it in the arithmetic rather than the first load. With this one the
// build took 30.2-31.8 s on two cores against 31.0-33.9 s (load 18-22, three builds each, interleaved).
#define VELKOR_AVX512_BYTES __attribute__((target("avx512f,avx512bw,avx512vnni")))
// The squares of one step's differences, low halves and high halves, added to their lanes.
VELKOR_AVX512_BYTES inline void add_nibble_squares(__m512i va, __m512i vb, __m512i& acc_low, __m512i& acc_high) {
  const __m512i low4 = _mm512_set1_epi8(0x0F);
  const __m512i dl = _mm512_abs_epi8(_mm512_sub_epi8(_mm512_and_si512(va, low4), _mm512_and_si512(vb, low4)));
  const __m512i dh = _mm512_abs_epi8(_mm512_sub_epi8(_mm512_and_si512(_mm512_srli_epi16(va, 4), low4),
                                                     _mm512_and_si512(_mm512_srli_epi16(vb, 4), low4)));
  acc_low = _mm512_dpbusd_epi32(acc_low, dl, dl);
  acc_high = _mm512_dpbusd_epi32(acc_high, dh, dh);
}

VELKOR_AVX512_BYTES std::uint32_t nibbles_avx512(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes) {
  __m512i acc_low = _mm512_setzero_si512();
  __m512i acc_high = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 64 <= bytes; i += 64) add_nibble_squares(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i), acc_low, acc_high);
  if (i < bytes) {
    const __mmask64 mask = _cvtu64_mask64((std::uint64_t{1} << (bytes - i)) - 1);
    add_nibble_squares(_mm512_maskz_loadu_epi8(mask, a + i), _mm512_maskz_loadu_epi8(mask, b + i), acc_low, acc_high);
  }
  // As in l2_avx512, GCC 12's own reductions (and its 256-bit extracts) trip its -Wuninitialized.
  alignas(64) std::uint32_t lanes[16];
  _mm512_store_si512(lanes, _mm512_add_epi32(acc_low, acc_high));
  std::uint32_t sum = 0;
  for (const std::uint32_t lane : lanes) sum += lane;
  return sum;
}
#undef VELKOR_AVX512_BYTES

// 32 codes a step: the differences' sizes as bytes (the larger less the smaller), widened to 16 bits by
// interleaving with zeros (the lanes' order does not matter to a sum), and their squares summed in pairs
// into 32-bit lanes (a lane holds at most 2 * 2 * 255^2 a step, so 2^13 steps before it could overflow: far
// past any embedding). No lane-crossing widening: at a million points this kernel was a fifth of a build.
__attribute__((target("avx2"))) std::uint32_t codes_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i d = _mm256_sub_epi8(_mm256_max_epu8(va, vb), _mm256_min_epu8(va, vb));
    const __m256i lo = _mm256_unpacklo_epi8(d, zero);
    const __m256i hi = _mm256_unpackhi_epi8(d, zero);
    acc = _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi)));
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s)) + codes_plain(a + i, b + i, n - i);
}
#endif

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
using CodesFn = std::uint32_t (*)(const std::uint8_t*, const std::uint8_t*, std::size_t);

struct Chosen {
  Fn fn;
  const char* name;
  CodesFn codes = codes_plain;
  CodesFn nibbles = nibbles_plain;
};

Chosen choose() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2");
  const CodesFn codes = avx2 ? codes_avx2 : codes_plain;
  const bool avx512_bytes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vnni");
  const CodesFn nibbles = avx512_bytes ? nibbles_avx512 : avx2 ? nibbles_avx2 : nibbles_plain;
  if (__builtin_cpu_supports("avx512f")) return {l2_avx512, "avx512", codes, nibbles};
  if (avx2 && __builtin_cpu_supports("fma")) return {l2_avx2, "avx2", codes, nibbles};
  if (avx2) return {l2_plain, "plain", codes, nibbles};
#endif
  return {l2_plain, "plain"};
}

const Chosen& chosen() {
  static const Chosen c = choose();
  return c;
}

}  // namespace

float l2_squared(const float* a, const float* b, std::size_t dimension) { return chosen().fn(a, b, dimension); }

std::uint32_t l2_squared_codes(const std::uint8_t* a, const std::uint8_t* b, std::size_t dimension) {
  return chosen().codes(a, b, dimension);
}

std::uint32_t l2_squared_nibbles(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes) {
  return chosen().nibbles(a, b, bytes);
}

const char* l2_squared_flavour() { return chosen().name; }

}  // namespace velkor::store
