#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "store/vector_distance.hpp"

namespace velkor::store::testing {
namespace {

double reference(const float* a, const float* b, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  return sum;
}

// Lengths on each side of the vector widths (8 and 16 floats) and of the two-register step (32), and the
// embedding sizes in use: a fault in the handling of the rest shows as a wrong sum at one of them.
constexpr std::size_t kLengths[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 47, 48, 63, 64, 65, 383, 384, 385, 768, 1024};

TEST(VectorDistance, MatchesAnExactSumAtEveryLength) {
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0, 1);
  for (const std::size_t n : kLengths) {
    std::vector<float> a(n), b(n);
    for (auto& x : a) x = g(rng);
    for (auto& x : b) x = g(rng);
    const double want = reference(a.data(), b.data(), n);
    EXPECT_NEAR(l2_squared(a.data(), b.data(), n), want, 1e-5 * (want + 1)) << "length " << n << ", "
                                                                            << l2_squared_flavour();
    EXPECT_EQ(l2_squared(a.data(), a.data(), n), 0.0f) << n;
  }
}

// Byte codes at every length, the extremes included (a difference of 255 in every component is the largest
// square sum a lane takes): the exact integer.
TEST(VectorDistance, CodesMatchAnExactSumAtEveryLength) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const std::size_t n : kLengths) {
    std::vector<std::uint8_t> a(n), b(n), zeros(n, 0), full(n, 255);
    for (auto& x : a) x = static_cast<std::uint8_t>(byte(rng));
    for (auto& x : b) x = static_cast<std::uint8_t>(byte(rng));
    std::uint32_t want = 0;
    for (std::size_t i = 0; i < n; ++i) want += static_cast<std::uint32_t>((int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i])));
    EXPECT_EQ(l2_squared_codes(a.data(), b.data(), n), want) << n;
    EXPECT_EQ(l2_squared_codes(b.data(), a.data(), n), want) << n;
    EXPECT_EQ(l2_squared_codes(zeros.data(), full.data(), n), 255u * 255u * n) << n;
    EXPECT_EQ(l2_squared_codes(a.data(), a.data(), n), 0u) << n;
  }
}

// 4-bit codes two to a byte, at every length in bytes, the extremes included (15 apart in both halves of
// every byte): the exact integer over both halves, each half its own component.
TEST(VectorDistance, FourBitCodesMatchAnExactSumOverBothHalvesOfEveryByte) {
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const std::size_t n : kLengths) {
    std::vector<std::uint8_t> a(n), b(n), zeros(n, 0), full(n, 0xFF), low_only(n, 0x0F);
    for (auto& x : a) x = static_cast<std::uint8_t>(byte(rng));
    for (auto& x : b) x = static_cast<std::uint8_t>(byte(rng));
    std::uint32_t want = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const int lo = (a[i] & 15) - (b[i] & 15), hi = (a[i] >> 4) - (b[i] >> 4);
      want += static_cast<std::uint32_t>(lo * lo + hi * hi);
    }
    EXPECT_EQ(l2_squared_nibbles(a.data(), b.data(), n), want) << n;
    EXPECT_EQ(l2_squared_nibbles(b.data(), a.data(), n), want) << n;
    EXPECT_EQ(l2_squared_nibbles(zeros.data(), full.data(), n), 2u * 225u * n) << n;
    EXPECT_EQ(l2_squared_nibbles(zeros.data(), low_only.data(), n), 225u * n) << n;
    EXPECT_EQ(l2_squared_nibbles(full.data(), low_only.data(), n), 225u * n) << n;
    EXPECT_EQ(l2_squared_nibbles(a.data(), a.data(), n), 0u) << n;
  }
}

// Vectors that end where readable memory ends: reading one byte past the end stops the test.
TEST(VectorDistance, ReadsNothingPastTheVectors) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* base = static_cast<char*>(map);
  ASSERT_EQ(::mprotect(base + page, page, PROT_NONE), 0);
  ASSERT_EQ(::mprotect(base + 3 * page, page, PROT_NONE), 0);
  for (const std::size_t n : kLengths) {
    float* a = reinterpret_cast<float*>(base + page) - n;
    float* b = reinterpret_cast<float*>(base + 3 * page) - n;
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = static_cast<float>(i);
      b[i] = static_cast<float>(i) + 0.5f;
    }
    EXPECT_FLOAT_EQ(l2_squared(a, b, n), 0.25f * static_cast<float>(n)) << n;
    // Byte and 4-bit codes of n bytes, ending at the same guards: every byte 1 apart (both halves of it).
    auto* ca = reinterpret_cast<std::uint8_t*>(base + page) - n;
    auto* cb = reinterpret_cast<std::uint8_t*>(base + 3 * page) - n;
    std::memset(ca, 0x11, n);
    std::memset(cb, 0x22, n);
    EXPECT_EQ(l2_squared_codes(ca, cb, n), 17u * 17u * n) << n;
    EXPECT_EQ(l2_squared_nibbles(ca, cb, n), 2u * n) << n;
  }
  ::munmap(map, 4 * page);
}

}  // namespace
}  // namespace velkor::store::testing
