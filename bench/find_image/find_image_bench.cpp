// Template search against the clock, on one synthetic 1920×1080 desktop (a shaded background, 400 flat
// panels of random colours and sizes, rows of small "text" marks, and a little noise), with templates cut
// from it: 64×64 and 200×120.
//
//   BM_FindImage/<w>/<h>     the locator on the template's PNG bytes, as the client's find_image runs it:
//                            decode, coarse pass, refinement.
//   BM_OpenCvSqdiff/<w>/<h>  cv::matchTemplate with TM_SQDIFF and cv::minMaxLoc on the same frame and
//                            template (3-channel, converted beforehand). Target: find_image faster.
// Both must report the template's own origin; a run that does not aborts.
//
//   taskset -c 13,14 build/release/bench/velkor_bench_find_image

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <random>
#include <stdexcept>
#include <string>

#include "desktop/locate.hpp"
#include "imaging/codec.hpp"

namespace {

using namespace velkor::desktop;

RgbaImage make_desktop() {
  RgbaImage img(1920, 1080);
  std::mt19937 gen(42);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      std::uint8_t* p = img.at(x, y);
      p[0] = static_cast<std::uint8_t>(40 + x / 24);
      p[1] = static_cast<std::uint8_t>(60 + y / 12);
      p[2] = 120;
      p[3] = 255;
    }
  }
  std::uniform_int_distribution<int> colour(0, 255), px(0, 1900), py(0, 1060), side(16, 360);
  for (int i = 0; i < 400; ++i) {
    const int x0 = px(gen), y0 = py(gen), w = side(gen), h = side(gen) / 2 + 8;
    const std::uint8_t r = static_cast<std::uint8_t>(colour(gen)), g = static_cast<std::uint8_t>(colour(gen)),
                       b = static_cast<std::uint8_t>(colour(gen));
    const bool text = i % 3 == 0;
    for (int y = y0; y < std::min(y0 + h, 1080); ++y) {
      for (int x = x0; x < std::min(x0 + w, 1920); ++x) {
        std::uint8_t* p = img.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
        // Text-like marks: short dark strokes on every fourth row band of a panel.
        const bool mark = text && ((y - y0) % 14) < 9 && ((x - x0) % 9) < 5 && (gen() % 3 == 0);
        p[0] = mark ? 20 : r;
        p[1] = mark ? 20 : g;
        p[2] = mark ? 20 : b;
      }
    }
  }
  for (auto& v : img.pixels) v = static_cast<std::uint8_t>(std::clamp(int(v) + int(gen() % 5) - 2, 0, 255));
  for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
  return img;
}

struct Fixture {
  RgbaImage frame = make_desktop();
  cv::Mat frame_bgr;
  Fixture() {
    cv::Mat rgba(static_cast<int>(frame.height), static_cast<int>(frame.width), CV_8UC4, frame.pixels.data());
    cv::cvtColor(rgba, frame_bgr, cv::COLOR_RGBA2BGR);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Where each size is cut from: places whose neighbourhood holds panels and marks.
std::pair<std::uint32_t, std::uint32_t> origin_for(std::uint32_t w) { return w == 64 ? std::pair{1013u, 611u} : std::pair{301u, 257u}; }

void BM_FindImage(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const auto [ox, oy] = origin_for(w);
  const Frame frame = convert_to_frame(fixture().frame, PrimaryDisplay{}, false);
  const RgbaImage tmpl = crop(frame.image, ox, oy, w, h);
  auto png = velkor::imaging::encode_png_rgba(w, h, tmpl.pixels);
  if (!png) throw std::runtime_error(png.error());
  const locate::Locator locator;
  for (auto _ : state) {
    auto r = locator.find_image(frame, *png);
    if (!r || !r->rect || r->rect->x != ox || r->rect->y != oy) {
      state.SkipWithError("find_image missed the template's origin");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_OpenCvSqdiff(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto [ox, oy] = origin_for(static_cast<std::uint32_t>(w));
  const cv::Mat tmpl = fixture().frame_bgr(cv::Rect(static_cast<int>(ox), static_cast<int>(oy), w, h)).clone();
  cv::Mat result;
  for (auto _ : state) {
    cv::matchTemplate(fixture().frame_bgr, tmpl, result, cv::TM_SQDIFF);
    double min_value = 0, max_value = 0;
    cv::Point min_at, max_at;
    cv::minMaxLoc(result, &min_value, &max_value, &min_at, &max_at);
    if (min_at.x != static_cast<int>(ox) || min_at.y != static_cast<int>(oy)) {
      state.SkipWithError("matchTemplate missed the template's origin");
      break;
    }
    benchmark::DoNotOptimize(min_at);
  }
  state.counters["threads"] = cv::getNumThreads();
}

BENCHMARK(BM_FindImage)->Args({64, 64})->Args({200, 120})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvSqdiff)->Args({64, 64})->Args({200, 120})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
