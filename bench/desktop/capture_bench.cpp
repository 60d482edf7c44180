// A full-screen capture of a 1920×1080 display: our capture, once per call with the harness between calls
// (median of 200, what one capture tool call costs) and per frame in a loop of 1001 frames minus a loop of
// 1 frame (as ffmpeg's figure is taken, so the two compare like for like), against ffmpeg's x11grab,
// whose per-frame time is taken from one run of 1001 frames minus one run of 1 frame (start-up excluded), at
// a frame rate so high that it never waits for the next frame's time (its default pacing at 1000 frames a
// second would put a floor of 1 ms under its figure). Target: under 15 ms a frame and no slower than x11grab.
// Run pinned beside the X server (the benchmark starts it, so it shares the cores it is given); the
// repetitions of the two are interleaved, so both are measured under the same load.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/capture.hpp"
#include "utils/process.hpp"

namespace {

// A private 1920×1080 Xvfb for the whole run, exported as DISPLAY; stopped at exit.
class Display {
 public:
  Display() {
    velkor::SpawnOptions o;
    o.program = "Xvfb";
    o.args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    o.out = velkor::Stdio::Pipe;
    o.err = velkor::Stdio::Null;
    auto c = velkor::spawn(o);
    if (!c) throw std::runtime_error("cannot start Xvfb");
    server_.emplace(std::move(*c));
    std::string number;
    for (char ch = 0; ch != '\n';) {
      pollfd p{server_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0 || ::read(server_->stdout_fd(), &ch, 1) != 1) throw std::runtime_error("Xvfb did not start");
      if (ch != '\n') number += ch;
    }
    name_ = ":" + number;
    ::setenv("DISPLAY", name_.c_str(), 1);
  }
  ~Display() { (void)server_->terminate_group(std::chrono::seconds(2)); }
  const std::string& name() const { return name_; }

 private:
  std::optional<velkor::Child> server_;
  std::string name_;
};

Display& display() {
  static Display d;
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

// Seconds for `frames` captures one after the other; negative when one failed.
double capture_loop_seconds(int frames) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    auto frame = velkor::desktop::capture(velkor::desktop::Target::window(0), velkor::desktop::PrimaryDisplay{});
    if (!frame || frame->image.width != 1920) return -1;
    benchmark::DoNotOptimize(frame->image.pixels.data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CaptureInALoopPerFrame(benchmark::State& state) {
  display();
  for (auto _ : state) {
    const double one = capture_loop_seconds(1), many = capture_loop_seconds(1001);
    if (one < 0 || many < 0) {
      state.SkipWithError("capture failed");
      return;
    }
    state.SetIterationTime((many - one) / 1000);
  }
}
BENCHMARK(BM_CaptureInALoopPerFrame)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

double ffmpeg_seconds(int frames) {
  const auto start = std::chrono::steady_clock::now();
  auto r = velkor::run_capture("ffmpeg", {"-loglevel", "error", "-f", "x11grab", "-framerate", "1000000", "-video_size",
                                          "1920x1080", "-i", display().name() + ".0", "-frames:v", std::to_string(frames),
                                          "-f", "null", "-"},
                               std::chrono::seconds(120));
  if (!r || !r->status.success()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FfmpegX11grabPerFrame(benchmark::State& state) {
  for (auto _ : state) {
    const double one = ffmpeg_seconds(1), many = ffmpeg_seconds(1001);
    if (one < 0 || many < 0) {
      state.SkipWithError("ffmpeg x11grab failed");
      return;
    }
    state.SetIterationTime((many - one) / 1000);
  }
}
BENCHMARK(BM_FfmpegX11grabPerFrame)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

// The two benchmarks' repetitions run interleaved in a random order unless told otherwise: on a shared
// machine whose load comes and goes, both figures then come from the same stretch of time.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  const bool given = std::any_of(args.begin(), args.end(), [](const char* a) {
    return std::string_view(a).starts_with("--benchmark_enable_random_interleaving");
  });
  if (!given) args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
