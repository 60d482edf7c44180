#include "desktop/locate.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imaging/codec.hpp"
#include "utils/log.hpp"

namespace velkor::desktop::locate {
namespace {

constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr std::uint32_t kSmallestReducedSide = 4;
constexpr std::uint32_t kCoarseStep = 2;
constexpr auto kSlowSearch = std::chrono::milliseconds(500);

inline std::uint32_t pixel_diff(const std::uint8_t* a, const std::uint8_t* b) {
  const auto d = [](std::uint8_t u, std::uint8_t v) { return static_cast<std::uint32_t>(u > v ? u - v : v - u); };
  return d(a[0], b[0]) + d(a[1], b[1]) + d(a[2], b[2]);
}

// The R, G, B difference of `count` pixels in a row. Four pixels at a time with SSE2: the alpha bytes are
// masked out of both sides and psadbw sums the absolute byte differences.
std::uint64_t row_diff(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t count) {
  std::uint64_t sum = 0;
  std::uint32_t i = 0;
#if defined(__SSE2__)
  const __m128i mask = _mm_set1_epi32(0x00FFFFFF);
  __m128i acc = _mm_setzero_si128();
  for (; i + 4 <= count; i += 4) {
    const __m128i va = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + std::size_t{i} * 4)), mask);
    const __m128i vb = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + std::size_t{i} * 4)), mask);
    acc = _mm_add_epi64(acc, _mm_sad_epu8(va, vb));
  }
  sum = static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc)) +
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
  for (; i < count; ++i) sum += pixel_diff(a + std::size_t{i} * 4, b + std::size_t{i} * 4);
  return sum;
}

struct Candidate {
  std::uint32_t x = 0, y = 0;
  float diff = 0;
};

}  // namespace

float window_diff(std::span<const std::uint8_t> image, std::uint32_t image_width, std::span<const std::uint8_t> tmpl,
                  std::uint32_t tmpl_width, std::uint32_t tmpl_height, std::uint32_t x, std::uint32_t y, float limit) {
  const std::uint64_t n3 = std::uint64_t{tmpl_width} * tmpl_height * 3;
  if (n3 == 0) return 0;
  bool bounded = false;
  std::uint64_t budget = 0;
  if (limit < kFloatMax) {  // also false for NaN: no budget
    bounded = true;
    const float b = limit * static_cast<float>(tmpl_width * tmpl_height) * 3.0f;
    if (b <= 0) budget = 0;
    else if (b >= 18446744073709551615.0f) budget = std::numeric_limits<std::uint64_t>::max();
    else budget = static_cast<std::uint64_t>(b);
  }
  std::uint64_t sum = 0;
  for (std::uint32_t r = 0; r < tmpl_height; ++r) {
    const std::uint8_t* a = image.data() + ((std::size_t{y} + r) * image_width + x) * 4;
    const std::uint8_t* b = tmpl.data() + std::size_t{r} * tmpl_width * 4;
    const std::uint64_t row = row_diff(a, b, tmpl_width);
    if (bounded && sum + row >= budget) {
      // The budget runs out inside this row: stop at the very pixel that reaches it.
      for (std::uint32_t i = 0; i < tmpl_width; ++i) {
        sum += pixel_diff(a + std::size_t{i} * 4, b + std::size_t{i} * 4);
        if (sum >= budget) break;
      }
      break;
    }
    sum += row;
  }
  return static_cast<float>(static_cast<double>(sum) / static_cast<double>(n3));
}

RgbaImage downsample_avg(const RgbaImage& image) {
  if (image.width < 2 || image.height < 2) return image;
  RgbaImage out(image.width / 2, image.height / 2);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::uint8_t* top = image.at(0, 2 * y);
    const std::uint8_t* bottom = image.at(0, 2 * y + 1);
    std::uint8_t* dst = out.at(0, y);
    for (std::uint32_t x = 0; x < out.width; ++x) {
      for (std::uint32_t c = 0; c < 4; ++c) {
        const std::size_t i = std::size_t{x} * 8 + c;
        dst[std::size_t{x} * 4 + c] = static_cast<std::uint8_t>((top[i] + top[i + 4] + bottom[i] + bottom[i + 4]) / 4);
      }
    }
  }
  return out;
}

float confidence_from_diff(float diff, float threshold) {
  return std::clamp(1.0f - diff / (2.0f * threshold), 0.0f, 1.0f);
}

LocateResult Locator::match(const RgbaImage& frame, const RgbaImage& tmpl, const std::stop_token& stop) const {
  const std::uint32_t tw = tmpl.width, th = tmpl.height, fw = frame.width, fh = frame.height;
  LocateResult out;
  if (tw == 0 || th == 0 || tw > fw || th > fh) return out;

  std::uint32_t s = std::max(tw, th) >= 64 ? 4 : std::max(tw, th) >= 24 ? 2 : 1;
  RgbaImage reduced_frame, reduced_tmpl;
  if (s > 1) {
    reduced_frame = downsample_avg(frame);
    reduced_tmpl = downsample_avg(tmpl);
    if (s == 4) {
      reduced_frame = downsample_avg(reduced_frame);
      reduced_tmpl = downsample_avg(reduced_tmpl);
    }
    if (reduced_tmpl.width < kSmallestReducedSide || reduced_tmpl.height < kSmallestReducedSide) s = 1;
  }
  const RgbaImage& cf = s > 1 ? reduced_frame : frame;
  const RgbaImage& ct = s > 1 ? reduced_tmpl : tmpl;

  // Coarse pass: the six best of every second position; T tightens the early stop as candidates come in.
  std::vector<Candidate> held;
  held.reserve(kKeptCandidates);
  float t = kFloatMax;
  if (ct.width <= cf.width && ct.height <= cf.height) {
    for (std::uint32_t y = 0; y + ct.height <= cf.height && !stop.stop_requested(); y += kCoarseStep) {
      for (std::uint32_t x = 0; x + ct.width <= cf.width; x += kCoarseStep) {
        const float d = window_diff(cf.pixels, cf.width, ct.pixels, ct.width, ct.height, x, y, t);
        if (held.size() < kKeptCandidates) {
          held.push_back({x, y, d});
          t = std::min(t, d);
        } else if (d < t) {
          auto worst = std::max_element(held.begin(), held.end(),
                                        [](const Candidate& a, const Candidate& b) { return a.diff < b.diff; });
          *worst = {x, y, d};
          t = std::max_element(held.begin(), held.end(),
                               [](const Candidate& a, const Candidate& b) { return a.diff < b.diff; })->diff;
        }
      }
    }
  }
  std::stable_sort(held.begin(), held.end(), [](const Candidate& a, const Candidate& b) { return a.diff < b.diff; });

  // Refinement at full resolution around each candidate.
  const auto started = std::chrono::steady_clock::now();
  float best = kFloatMax;
  std::uint32_t bx = 0, by = 0;
  const std::int64_t m = 2 * std::int64_t{s} + 2;
  for (const auto& c : held) {
    const std::int64_t px = std::int64_t{c.x} * s, py = std::int64_t{c.y} * s;
    const std::int64_t y0 = std::max<std::int64_t>(py - m, 0), y1 = std::min<std::int64_t>(py + m, fh - th);
    const std::int64_t x0 = std::max<std::int64_t>(px - m, 0), x1 = std::min<std::int64_t>(px + m, fw - tw);
    for (std::int64_t y = y0; y <= y1 && !stop.stop_requested(); ++y) {
      for (std::int64_t x = x0; x <= x1; ++x) {
        const auto ux = static_cast<std::uint32_t>(x), uy = static_cast<std::uint32_t>(y);
        const float d = window_diff(frame.pixels, fw, tmpl.pixels, tw, th, ux, uy, best);
        if (d < best) {
          best = d;
          bx = ux;
          by = uy;
        }
      }
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (took > kSlowSearch) {
    VLOG_WARN("[find_image] 搜索耗时 {}ms ({}x{} 帧, {}x{} 模板, scale={})", took.count(), fw, fh, tw, th, s);
  }
  out.rect = LocateRect{bx, by, tw, th};
  out.confidence = confidence_from_diff(best, kMatchThreshold);
  out.matched = best < kMatchThreshold;
  out.reduction = s;
  return out;
}

DesktopResult<LocateResult> Locator::find_image(const Frame& frame, std::string_view template_bytes,
                                                const std::stop_token& stop) const {
  auto decoded = imaging::decode_image(template_bytes);
  if (!decoded) {
    VLOG_WARN("[find_image] 模板解码失败: {}", decoded.error());
    return std::unexpected(DesktopError::other("模板图片解码失败: " + decoded.error() + " (支持 PNG/JPG/BMP/GIF)"));
  }
  RgbaImage tmpl;
  tmpl.width = decoded->width;
  tmpl.height = decoded->height;
  tmpl.pixels.assign(decoded->rgba.begin(), decoded->rgba.end());
  return match(frame.image, tmpl, stop);
}

LocateResult Locator::find_color(const Frame& frame, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                 std::uint8_t tolerance) const {
  LocateResult out;
  out.method = LocateMethod::Color;
  const auto near = [&](std::uint8_t v, std::uint8_t c) { return (v > c ? v - c : c - v) <= tolerance; };
  const RgbaImage& img = frame.image;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const std::uint8_t* p = img.at(x, y);
      if (near(p[0], r) && near(p[1], g) && near(p[2], b)) {
        out.rect = LocateRect{x, y, 1, 1};
        out.confidence = 1.0f;
        out.matched = true;
        return out;
      }
    }
  }
  return out;
}

}  // namespace velkor::desktop::locate
