// Down-mix and resampling of one hour of 48 kHz stereo float audio to 16 kHz mono, beside sox doing the
// same in one run. The hour is one minute of audio read sixty times from a raw file (sox is given the
// same file sixty times; it joins its inputs), so neither side holds the hour in memory. Ours works as
// the microphone path does: device buffers of 1,024 frames, down-mixed, then resampled. sox runs twice:
// its quick resampler (`rate -q`, the nearest to linear interpolation) and its default one.
//
//   velkor_bench_speech [minutes]      (default 60)

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "speech/resample.hpp"
#include "utils/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kChannels = 2;
constexpr std::size_t kFrames = 1024;

// One minute of speech-like stereo audio: two tones under a slow envelope, different per channel.
fs::path write_minute(const fs::path& dir) {
  const fs::path file = dir / "minute.f32";
  std::ofstream out(file, std::ios::binary);
  std::vector<float> frame(kChannels);
  for (std::size_t i = 0; i < std::size_t{kRate} * 60; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    frame[0] = static_cast<float>(0.4 * envelope * std::sin(2 * M_PI * 220 * t));
    frame[1] = static_cast<float>(0.4 * envelope * std::sin(2 * M_PI * 1760 * t));
    out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size() * sizeof(float)));
  }
  return file;
}

struct Ours {
  double seconds;
  std::uint64_t samples;
};

Ours run_ours(const fs::path& minute, int minutes) {
  const auto start = Clock::now();
  velkor::speech::Resampler resampler(kRate);
  std::vector<float> buffer(kFrames * kChannels);
  std::vector<float> out;
  std::uint64_t produced = 0;
  double checksum = 0;
  for (int m = 0; m < minutes; ++m) {
    std::FILE* in = std::fopen(minute.c_str(), "rb");
    if (in == nullptr) return {0, 0};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), sizeof(float), buffer.size(), in)) > 0) {
      const std::vector<float> mono = velkor::speech::downmix_f32(std::span<const float>(buffer).first(got), kChannels);
      out.clear();
      resampler.process(mono, out);
      produced += out.size();
      checksum += out.empty() ? 0.0 : out.back();
    }
    std::fclose(in);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (checksum == 12345.678) std::puts("");  // keeps the work observable
  return {seconds, produced};
}

double run_sox(const fs::path& minute, int minutes, const std::vector<std::string>& rate_effect) {
  std::vector<std::string> args;
  for (int m = 0; m < minutes; ++m) {
    for (const char* a : {"-t", "raw", "-e", "floating-point", "-b", "32", "-r", "48000", "-c", "2"}) args.emplace_back(a);
    args.push_back(minute.string());
  }
  for (const char* a : {"-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", "/dev/null", "remix", "1-2"}) {
    args.emplace_back(a);
  }
  args.insert(args.end(), rate_effect.begin(), rate_effect.end());
  const auto start = Clock::now();
  auto run = velkor::run_capture("sox", args, std::chrono::minutes(30));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!run || !run->status.success()) {
    fmt::print(stderr, "sox failed: {}\n", run ? run->err : run.error().to_string());
    return 0;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const fs::path dir = fs::temp_directory_path() / fmt::format("velkor-bench-speech-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path minute = write_minute(dir);
  // A first pass of each fills the page cache, so both read the file from memory.
  (void)run_ours(minute, 1);
  (void)run_sox(minute, 1, {"rate", "-q", "16000"});
  const double audio = minutes * 60.0;
  const Ours ours = run_ours(minute, minutes);
  const double sox_quick = run_sox(minute, minutes, {"rate", "-q", "16000"});
  const double sox_default = run_sox(minute, minutes, {"rate", "16000"});
  fmt::print("{} min of 48 kHz stereo float -> 16 kHz mono\n", minutes);
  fmt::print("  velkor (down-mix + linear) {:8.2f} s  {:8.0f}x real time  {} samples out\n", ours.seconds,
             audio / ours.seconds, ours.samples);
  fmt::print("  sox remix + rate -q        {:8.2f} s  {:8.0f}x real time\n", sox_quick, audio / sox_quick);
  fmt::print("  sox remix + rate           {:8.2f} s  {:8.0f}x real time\n", sox_default, audio / sox_default);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
