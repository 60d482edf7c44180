// Model-text cleaning over a megabyte reply full of stray or nested tags, the input that used to take
// minutes: each case prints its time per run and the bytes per second.
//
//   build/bench/velkor_bench_text
// Counters: bytes/s of reply text.

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "text/model_text.hpp"

namespace {

constexpr std::size_t kReplyBytes = 1 << 20;

// Whole pieces are appended until the target is reached, so a tag is never cut and the result
// overshoots by less than one piece: 14 bytes of "word </think> " fit 74,899 times, giving
// 1,048,586 bytes. An empty piece would loop forever.
std::string reply_of(std::string_view piece) {
  std::string out;
  // The extra piece covers that overshoot, so the appends never reallocate.
  out.reserve(kReplyBytes + piece.size());
  while (out.size() < kReplyBytes) out += piece;
  return out;
}

// Call after the timing loop, when the iteration count is final; pass the reply's real size, not
// kReplyBytes.
void finish(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void BM_ExtractStrayThinkCloses(benchmark::State& state) {
  const std::string reply = reply_of("word </think> ");
  for (auto _ : state) benchmark::DoNotOptimize(velkor::text::extract_think_blocks(reply));
  finish(state, reply.size());
}
BENCHMARK(BM_ExtractStrayThinkCloses)->Unit(benchmark::kMillisecond);

void BM_ExtractStrayParameterCloses(benchmark::State& state) {
  // The closing tag lacks its ">", so every candidate runs straight into the next piece.
  const std::string reply = reply_of("x</parameter");
  for (auto _ : state) benchmark::DoNotOptimize(velkor::text::extract_think_blocks(reply));
  finish(state, reply.size());
}
BENCHMARK(BM_ExtractStrayParameterCloses)->Unit(benchmark::kMillisecond);

void BM_ExtractManyBlocks(benchmark::State& state) {
  const std::string reply = reply_of("a <think>r</think> ");
  for (auto _ : state) benchmark::DoNotOptimize(velkor::text::extract_think_blocks(reply));
  finish(state, reply.size());
}
BENCHMARK(BM_ExtractManyBlocks)->Unit(benchmark::kMillisecond);

void BM_ScanDeepCloses(benchmark::State& state) {
  const std::string reply = reply_of("r</think>");
  // A depth of 2^30 far exceeds the 116,509 closes here, so one level per close cannot bring it to
  // zero.
  for (auto _ : state) benchmark::DoNotOptimize(velkor::text::scan_think_with_depth(reply, 1u << 30));
  finish(state, reply.size());
}
BENCHMARK(BM_ScanDeepCloses)->Unit(benchmark::kMillisecond);

void BM_StreamDeltaOfStrayCloses(benchmark::State& state) {
  const std::string reply = reply_of("y </parameter> </think> ");
  for (auto _ : state) {
    // Declared inside the loop so each iteration starts at zero, not at a depth left by the
    // previous one.
    std::atomic<std::uint32_t> depth{0};
    benchmark::DoNotOptimize(velkor::text::process_text_delta(reply, depth, {}));
  }
  finish(state, reply.size());
}
BENCHMARK(BM_StreamDeltaOfStrayCloses)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
