// A full-screen capture of a 1920×1080 display: our capture (median of 200 runs) against ffmpeg's x11grab,
// whose per-frame time is taken from one run of 201 frames minus one run of 1 frame (start-up excluded).
// Target: under 15 ms a frame and no slower than x11grab.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "desktop/capture.hpp"
#include "support/x_display.hpp"
#include "utils/process.hpp"

namespace {

velkor::testing::XDisplay& display() {
  static velkor::testing::XDisplay d(1920, 1080, false);
  ::setenv("DISPLAY", d.name().c_str(), 1);
  return d;
}

void BM_CapturePrimaryDisplay(benchmark::State& state) {
  display();
  for (auto _ : state) {
    auto frame = velkor::desktop::capture(velkor::desktop::Target::window(0), velkor::desktop::PrimaryDisplay{});
    if (!frame || frame->image.width != 1920) {
      state.SkipWithError("capture failed");
      return;
    }
    benchmark::DoNotOptimize(frame->image.pixels.data());
  }
}
BENCHMARK(BM_CapturePrimaryDisplay)->Iterations(1)->Repetitions(200)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

double ffmpeg_seconds(int frames) {
  const auto start = std::chrono::steady_clock::now();
  auto r = velkor::run_capture("ffmpeg", {"-loglevel", "error", "-f", "x11grab", "-framerate", "1000", "-video_size",
                                          "1920x1080", "-i", display().name(), "-frames:v", std::to_string(frames),
                                          "-f", "null", "-"},
                               std::chrono::seconds(120));
  if (!r || !r->status.success()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FfmpegX11grabPerFrame(benchmark::State& state) {
  for (auto _ : state) {
    const double one = ffmpeg_seconds(1), many = ffmpeg_seconds(201);
    if (one < 0 || many < 0) {
      state.SkipWithError("ffmpeg x11grab failed");
      return;
    }
    state.SetIterationTime((many - one) / 200);
  }
}
BENCHMARK(BM_FfmpegX11grabPerFrame)->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
