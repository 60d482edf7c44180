// Parse throughput of the streamed protocols over a recorded multi-megabyte transcript from the mock model
// server: in process (each protocol's decoder alone), end to end through the transport from the loopback
// server, and the official `openai` npm client consuming the same stream from the same server; the CPU a
// call spends waiting on a silent stream, and the time from a call's start to its first text delta.
//
//   build/bench/velkor_bench_llm --benchmark_counters_tabular=true
// Counters: MB/s of stream text, events/s, and us/event (wall time per delivered event).

#include <benchmark/benchmark.h>

#include <time.h>

#include <filesystem>
#include <memory>

#include "llm/transports/anthropic.hpp"
#include "llm/transports/chat_completions.hpp"
#include "llm/transports/reply_decoder.hpp"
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

// The decoder of each protocol over the whole transcript, cut into 16 KiB pieces as the network would.
void BM_Decoder(benchmark::State& state, WireProtocol protocol, TransportKind kind) {
  const std::string& text = transcript(protocol);
  std::size_t events = 0;
  double seconds = 0;
  for (auto _ : state) {
    Timer t;
    auto decoded = llm::decode_reply(kind, text, true);
    seconds += t.seconds();
    if (!decoded) state.SkipWithError(decoded.error().to_string().c_str());
    events = decoded ? decoded->size() : 0;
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

std::unique_ptr<llm::Transport> transport_for(WireProtocol protocol, const std::string& base_url) {
  switch (protocol) {
    case WireProtocol::ChatCompletions: {
      auto c = chat_config();
      c.base_url = base_url;
      return std::make_unique<llm::ChatCompletionsTransport>(c);
    }
    case WireProtocol::Responses: {
      llm::ResponsesConfig c;
      c.base_url = base_url;
      c.api_key = "sk-bench";
      c.model = "mock-model";
      return std::make_unique<llm::ResponsesTransport>(c);
    }
    case WireProtocol::Messages: {
      llm::AnthropicConfig c;
      c.base_url = base_url;
      c.api_key = "sk-bench";
      c.model = "mock-model";
      return std::make_unique<llm::AnthropicTransport>(c);
    }
  }
  return nullptr;
}

// One call from the loopback server, events counted as they arrive.
void run_calls(benchmark::State& state, const llm::Transport& transport, WireProtocol protocol) {
  const std::string& text = transcript(protocol);
  std::size_t events = 0;
  double seconds = 0;
  for (auto _ : state) {
    Timer t;
    std::size_t n = 0;
    auto status = transport.call(request(), {}, [&](AssistantEvent) { ++n; });
    seconds += t.seconds();
    if (!status) state.SkipWithError(status.error().to_string().c_str());
    events = n;
  }
  set_counters(state, text.size(), events, seconds);
}

void BM_TransportFromServer(benchmark::State& state, WireProtocol protocol) {
  run_calls(state, *transport_for(protocol, server().base_url()), protocol);
}

// ---- waiting and first text ---------------------------------------------------------------------------------

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU the whole process spends per second while a call waits on a stream that has started and then stays
// silent (the server's writer sleeps, so the figure is the client's waiting cost).
void BM_WaitingStreamCpu(benchmark::State& state, WireProtocol protocol) {
  MockModelServer quiet;
  MockAnswer a;
  a.text = {"first", "second"};
  const std::string body = sse_body(protocol, a);
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    auto reply = MockReply::sse(body);
    reply.stall_at = body.find("\n\n", body.find("first")) + 2;
    reply.stall_for = std::chrono::milliseconds(2000);
    quiet.push(protocol, reply);
    auto transport = transport_for(protocol, quiet.base_url());
    const double cpu_start = process_cpu_seconds();
    Timer t;
    auto status = transport->call(request(), {}, [](AssistantEvent) {});
    wall += t.seconds();
    cpu += process_cpu_seconds() - cpu_start;
    if (!status) state.SkipWithError(status.error().to_string().c_str());
  }
  state.counters["cpu_ms_per_s"] = cpu * 1000.0 / wall;
}

// Time from the start of a call to its first text delta, from a server that answers at once.
void BM_FirstTextDelta(benchmark::State& state, WireProtocol protocol) {
  MockModelServer fast;
  MockAnswer a;
  a.text = {"first", "second"};
  fast.set_fallback(protocol, MockReply::sse(sse_body(protocol, a)));
  auto transport = transport_for(protocol, fast.base_url());
  double first = 0;
  for (auto _ : state) {
    Timer t;
    double at = 0;
    auto status = transport->call(request(), {}, [&](AssistantEvent e) {
      if (at == 0 && std::holds_alternative<stream::TextDelta>(e)) at = t.seconds();
    });
    if (!status) state.SkipWithError(status.error().to_string().c_str());
    first += at;
  }
  state.counters["first_text_us"] = first * 1e6 / static_cast<double>(state.iterations());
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

BENCHMARK_CAPTURE(BM_Decoder, ChatCompletions, WireProtocol::ChatCompletions, TransportKind::ChatCompletions)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decoder, Responses, WireProtocol::Responses, TransportKind::Responses)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decoder, Messages, WireProtocol::Messages, TransportKind::Anthropic)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TransportFromServer, ChatCompletions, WireProtocol::ChatCompletions)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TransportFromServer, Responses, WireProtocol::Responses)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TransportFromServer, Messages, WireProtocol::Messages)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WaitingStreamCpu, ChatCompletions, WireProtocol::ChatCompletions)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WaitingStreamCpu, Responses, WireProtocol::Responses)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WaitingStreamCpu, Messages, WireProtocol::Messages)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FirstTextDelta, ChatCompletions, WireProtocol::ChatCompletions)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FirstTextDelta, Responses, WireProtocol::Responses)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FirstTextDelta, Messages, WireProtocol::Messages)->Unit(benchmark::kMicrosecond);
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
