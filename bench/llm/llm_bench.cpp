// Parse throughput of the streamed protocols over a recorded multi-megabyte transcript from the mock model
// server: in process (line buffer and chunk reader alone), end to end through the transport from the
// loopback server, and the official `openai` npm client consuming the same stream from the same server.
//
//   build/bench/velkor_bench_llm --benchmark_counters_tabular=true
// Counters: MB/s of stream text, events/s, and us/event (wall time per delivered event).

#include <benchmark/benchmark.h>

#include <filesystem>

#include "llm/transports/anthropic.hpp"
#include "llm/transports/chat_completions.hpp"
#include "llm/transports/chat_stream.hpp"
#include "llm/transports/responses.hpp"
#include "support/mock_model_server.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"

namespace {

using namespace velkor;
using namespace velkor::testing;

constexpr int kTextPieces = 40'000;

// A long answer in small pieces, the way models stream: mostly text, some reasoning, tool calls and usage.
MockAnswer transcript_answer() {
  MockAnswer a;
  for (int i = 0; i < 2'000; ++i) a.reasoning.push_back("思考 step " + std::to_string(i) + " ");
  for (int i = 0; i < kTextPieces; ++i) a.text.push_back(i % 7 == 0 ? "你好，世界 " : "token" + std::to_string(i % 100) + " ");
  for (int t = 0; t < 20; ++t) {
    MockToolCall call{"call_" + std::to_string(t), "read_file", {}};
    call.argument_pieces.push_back("{\"path\":\"/tmp/");
    for (int k = 0; k < 50; ++k) call.argument_pieces.push_back("seg" + std::to_string(k) + "/");
    call.argument_pieces.push_back("x.txt\"}");
    a.tool_calls.push_back(std::move(call));
  }
  a.usage = MockUsage{1000, kTextPieces, 10};
  return a;
}

const std::string& transcript(WireProtocol p) {
  static const MockAnswer answer = transcript_answer();
  static const std::string chat = chat_completions_sse(answer);
  static const std::string responses = responses_sse(answer);
  static const std::string messages = messages_sse(answer);
  switch (p) {
    case WireProtocol::ChatCompletions: return chat;
    case WireProtocol::Responses: return responses;
    case WireProtocol::Messages: return messages;
  }
  return chat;
}

std::size_t data_events(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("data: "); at != std::string_view::npos; at = text.find("data: ", at + 6)) ++n;
  return n;
}

void set_counters(benchmark::State& state, std::size_t bytes, std::size_t events, double seconds) {
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6 * static_cast<double>(state.iterations()) / seconds);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events) * static_cast<double>(state.iterations()) / seconds);
  state.counters["us/event"] = benchmark::Counter(seconds * 1e6 / static_cast<double>(events * state.iterations()));
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["events"] = static_cast<double>(events);
}

struct Timer {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
};

// ---- in process --------------------------------------------------------------------------------------------

void BM_ChatChunkParser(benchmark::State& state) {
  const std::string& text = transcript(WireProtocol::ChatCompletions);
  std::size_t events = 0;
  double seconds = 0;
  for (auto _ : state) {
    Timer t;
    std::size_t n = 0;
    llm::EventCallback count = [&](AssistantEvent) { ++n; };
    llm::chat::SseByteBuffer lines;
    llm::chat::StreamAccumulator acc("", count, system_clock());
    bool done = false;
    for (std::size_t at = 0; at < text.size() && !done; at += 16 * 1024) {
      lines.feed_lines(std::string_view(text).substr(at, 16 * 1024), [&](std::string_view line) {
        done = acc.handle_line(line);
        return !done;
      });
    }
    acc.normal_ending();
    seconds += t.seconds();
    events = n;
  }
  set_counters(state, text.size(), events, seconds);
}

void BM_ResponsesParser(benchmark::State& state) {
  const std::string& text = transcript(WireProtocol::Responses);
  std::size_t events = 0;
  double seconds = 0;
  for (auto _ : state) {
    Timer t;
    auto parsed = llm::responses::ResponsesStreamParser::with_cache_hit_field("").push_sse_text(text);
    seconds += t.seconds();
    events = parsed ? parsed->size() : 0;
  }
  set_counters(state, text.size(), data_events(text), seconds);
  state.counters["delivered"] = static_cast<double>(events);
}

void BM_MessagesParser(benchmark::State& state) {
  const std::string& text = transcript(WireProtocol::Messages);
  double seconds = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    Timer t;
    events = llm::anthropic::parse_sse(text).size();
    seconds += t.seconds();
  }
  set_counters(state, text.size(), data_events(text), seconds);
  state.counters["delivered"] = static_cast<double>(events);
}

// ---- from the loopback server ------------------------------------------------------------------------------

MockModelServer& server() {
  static MockModelServer s;
  static const bool ready = [] {
    s.set_fallback(WireProtocol::ChatCompletions, MockReply::sse(transcript(WireProtocol::ChatCompletions)));
    s.set_fallback(WireProtocol::Responses, MockReply::sse(transcript(WireProtocol::Responses)));
    s.set_fallback(WireProtocol::Messages, MockReply::sse(transcript(WireProtocol::Messages)));
    return true;
  }();
  (void)ready;
  return s;
}

llm::ChatCompletionsConfig chat_config() {
  llm::ChatCompletionsConfig c;
  c.provider_name = "custom";
  c.base_url = server().base_url();
  c.api_key = "sk-bench";
  c.model = "mock-model";
  c.provider_kind = ProviderKind::Custom;
  return c;
}

MessageRequest request() {
  MessageRequest r;
  r.messages.push_back(Json{{"role", "user"}, {"content", "bench"}});
  r.stream = true;
  return r;
}

void BM_ChatTransportLiveFromServer(benchmark::State& state) {
  llm::ChatCompletionsTransport transport(chat_config());
  const std::size_t bytes = transcript(WireProtocol::ChatCompletions).size();
  std::size_t events = 0;
  double seconds = 0;
  for (auto _ : state) {
    Timer t;
    std::size_t n = 0;
    auto status = transport.stream_with_emitter(request(), llm::never_cancelled(), [&](AssistantEvent) { ++n; });
    seconds += t.seconds();
    if (!status) state.SkipWithError(status.error().to_string().c_str());
    events = n;
  }
  set_counters(state, bytes, events, seconds);
}

void BM_ResponsesTransportFromServer(benchmark::State& state) {
  llm::ResponsesConfig c;
  c.base_url = server().base_url();
  c.api_key = "sk-bench";
  c.model = "mock-model";
  llm::ResponsesTransport transport(c);
  const std::string& text = transcript(WireProtocol::Responses);
  double seconds = 0;
  for (auto _ : state) {
    Timer t;
    auto events = transport.stream(request());
    seconds += t.seconds();
    if (!events) state.SkipWithError(events.error().to_string().c_str());
  }
  set_counters(state, text.size(), data_events(text), seconds);
}

void BM_MessagesTransportFromServer(benchmark::State& state) {
  llm::AnthropicConfig c;
  c.base_url = server().base_url();
  c.api_key = "sk-bench";
  c.model = "mock-model";
  c.timeout_secs = 120;
  llm::AnthropicTransport transport(c);
  const std::string& text = transcript(WireProtocol::Messages);
  double seconds = 0;
  for (auto _ : state) {
    Timer t;
    auto events = transport.stream(request());
    seconds += t.seconds();
    if (!events) state.SkipWithError(events.error().to_string().c_str());
  }
  set_counters(state, text.size(), data_events(text), seconds);
}

// The official client on the same stream from the same server. One iteration is one node run of three
// streams; the time is what node measured around the streams, so its start-up is not counted.
void BM_NpmOpenAIClientFromServer(benchmark::State& state) {
  const std::filesystem::path peer = std::filesystem::path(VELKOR_SOURCE_DIR) / "tests/npm/openai-peer";
  if (!std::filesystem::exists(peer / "node_modules/openai")) {
    state.SkipWithError("tests/npm/openai-peer/node_modules is missing: run scripts/install-deps.sh");
    for (auto _ : state) {
    }
    return;
  }
  constexpr int kRounds = 3;
  const std::size_t bytes = transcript(WireProtocol::ChatCompletions).size();
  double node_events = 0;
  double node_seconds = 0;
  for (auto _ : state) {
    SpawnOptions options;
    options.program = "node";
    options.args = {(peer / "stream-bench.mjs").string(), server().base_url(), std::to_string(kRounds)};
    options.cwd = peer;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    auto run = run_capture(options, std::chrono::minutes(5));
    if (!run || !run->status.success()) {
      state.SkipWithError(run ? run->err.c_str() : run.error().to_string().c_str());
      break;
    }
    const Json out = Json::parse(run->out);
    const double seconds = out["seconds"].get<double>() / kRounds;
    node_events = out["events"].get<double>() / kRounds;
    node_seconds += seconds;
    state.SetIterationTime(seconds);
  }
  if (node_seconds > 0) set_counters(state, bytes, static_cast<std::size_t>(node_events), node_seconds);
}

BENCHMARK(BM_ChatChunkParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponsesParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagesParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatTransportLiveFromServer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponsesTransportFromServer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagesTransportFromServer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NpmOpenAIClientFromServer)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Keep the transports' INFO lines out of the figures.
  ::setenv("SPDLOG_LEVEL", "warn", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
