// Streaming figures of our model transports beside the official npm clients (`openai` for chat completions
// and responses, `@anthropic-ai/sdk` for messages), on the same mock streams from the same loopback
// servers, in one run:
//   Stream      MB/s of a multi-megabyte recorded answer read whole (wire bytes per second of the call);
//   FirstText   microseconds from a call's start to its first text delta, on a short answer sent at once;
//   WaitingCpu  CPU milliseconds per second of silence between a stream's first and second text deltas.
// Both sides are measured in steady state: an untimed warm-up call first (node's JIT compiles the client in
// its warm-up rounds), logging quiet. The npm figures come from one node run (tests/npm/openai-peer/
// stream-bench.mjs) started by the first npm benchmark. Every figure is repeated; Google Benchmark reports
// min / median / max of the repetitions and the run ends with the figures side by side.
// Decoder: each protocol's decoder alone over the same transcript, in process.
//
//   build/bench/bench/velkor_bench_llm

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "llm/transports/anthropic.hpp"
#include "llm/transports/chat_completions.hpp"
#include "llm/transports/reply_decoder.hpp"
#include "llm/transports/responses.hpp"
#include "support/mock_model_server.hpp"
#include "utils/json.hpp"
#include "utils/log_setup.hpp"
#include "utils/process.hpp"

namespace {

using namespace velkor;
using namespace velkor::testing;

constexpr int kRepetitions = 5;
constexpr int kStreamRounds = 2;  // per repetition
constexpr int kFirstRounds = 20;  // per repetition
constexpr int kWaitingRepetitions = 3;
// Long enough that the wake-up at its end weighs little in the per-second figure.
constexpr auto kSilence = std::chrono::milliseconds(2000);
constexpr int kTextPieces = 40'000;

struct Protocol {
  const char* name;
  WireProtocol wire;
  TransportKind kind;
};

constexpr Protocol kChat{"chat", WireProtocol::ChatCompletions, TransportKind::ChatCompletions};
constexpr Protocol kResponses{"responses", WireProtocol::Responses, TransportKind::Responses};
constexpr Protocol kMessages{"messages", WireProtocol::Messages, TransportKind::Anthropic};
constexpr const Protocol* kProtocols[] = {&kChat, &kResponses, &kMessages};

// ---- the streams -------------------------------------------------------------------------------------------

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

MockAnswer short_answer() {
  MockAnswer a;
  a.text = {"first", "second"};
  return a;
}

// A server answering every request of every protocol with `reply_of` that protocol's reply.
void serve_all(MockModelServer& server, const std::function<MockReply(WireProtocol)>& reply_of) {
  for (const Protocol* p : kProtocols) server.set_fallback(p->wire, reply_of(p->wire));
}

MockReply silent_after_first_text(WireProtocol p) {
  const std::string body = sse_body(p, short_answer());
  auto silent = MockReply::sse(body);
  silent.stall_at = body.find("\n\n", body.find("first")) + 2;
  silent.stall_for = kSilence;
  return silent;
}

// The server of the silent streams runs in a child process, so the CPU a client spends waiting is measured
// without the server's (a client in node is measured without it too). Made before any thread starts.
class WaitingServerProcess {
 public:
  WaitingServerProcess() {
    int ready[2];
    int quit[2];
    if (::pipe(ready) != 0 || ::pipe(quit) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(quit[1]);
      {
        MockModelServer server;
        serve_all(server, silent_after_first_text);
        const std::uint16_t port = server.port();
        (void)!::write(ready[1], &port, sizeof port);
        char byte;
        while (::read(quit[0], &byte, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(quit[0]);
    quit_ = quit[1];
    if (child_ > 0 && ::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ready[0]);
  }
  ~WaitingServerProcess() {
    if (quit_ >= 0) ::close(quit_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  WaitingServerProcess(const WaitingServerProcess&) = delete;
  WaitingServerProcess& operator=(const WaitingServerProcess&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  pid_t child_ = -1;
  int quit_ = -1;
  std::uint16_t port_ = 0;
};

WaitingServerProcess* g_waiting_server = nullptr;

// The streams each kind of figure reads, and where they come from.
enum class Kind { Stream, First, Waiting };

struct Servers {
  MockModelServer stream;
  MockModelServer first;

  Servers() {
    serve_all(stream, [](WireProtocol p) { return MockReply::sse(transcript(p)); });
    serve_all(first, [](WireProtocol p) { return MockReply::sse(sse_body(p, short_answer())); });
  }
};

// The URL of a kind's server: its root, or the base below which chat completions and responses live.
std::string url_of(Kind kind, bool root) {
  static Servers servers;
  const std::string tail = root ? "" : "/v1";
  switch (kind) {
    case Kind::Stream: return servers.stream.root_url() + tail;
    case Kind::First: return servers.first.root_url() + tail;
    case Kind::Waiting: return "http://127.0.0.1:" + std::to_string(g_waiting_server->port()) + tail;
  }
  return {};
}

// ---- the figures, kept for the closing table ---------------------------------------------------------------

struct Key {
  std::string figure;
  std::string protocol;
  std::string side;
  auto operator<=>(const Key&) const = default;
};

std::map<Key, std::vector<double>>& samples() {
  static std::map<Key, std::vector<double>> s;
  return s;
}

// The repetition a benchmark is in (Google Benchmark does not tell): how many it recorded before.
std::size_t repetition(const Key& key) { return samples()[key].size(); }

void record(benchmark::State& state, const Key& key, double value) {
  samples()[key].push_back(value);
  state.counters[key.figure] = value;
}

struct Timer {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
};

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---- ours --------------------------------------------------------------------------------------------------

MessageRequest request() {
  MessageRequest r;
  r.messages.push_back(Json{{"role", "user"}, {"content", "bench"}});
  r.stream = true;
  return r;
}

std::unique_ptr<llm::Transport> transport_for(WireProtocol protocol, const std::string& base_url) {
  switch (protocol) {
    case WireProtocol::ChatCompletions: {
      llm::ChatCompletionsConfig c;
      c.provider_name = "custom";
      c.base_url = base_url;
      c.api_key = "sk-bench";
      c.model = "mock-model";
      c.provider_kind = ProviderKind::Custom;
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

// Our transport to a server, made once and warmed by one untimed call (the connection is reused after it).
const llm::Transport& warm_transport(Kind kind, const Protocol& p) {
  static std::map<std::pair<Kind, WireProtocol>, std::unique_ptr<llm::Transport>> made;
  auto& t = made[{kind, p.wire}];
  if (!t) {
    t = transport_for(p.wire, url_of(kind, false));
    (void)t->call(request(), {}, [](AssistantEvent) {});
  }
  return *t;
}

// One call read to its end; the seconds to its first text delta, or nullopt when it failed.
std::optional<double> timed_call(benchmark::State& state, const llm::Transport& transport) {
  Timer t;
  double first = 0;
  auto status = transport.call(request(), {}, [&](AssistantEvent e) {
    if (first == 0 && std::holds_alternative<stream::TextDelta>(e)) first = t.seconds();
  });
  if (!status) {
    state.SkipWithError(status.error().to_string().c_str());
    return std::nullopt;
  }
  return first;
}

void BM_Decoder(benchmark::State& state, const Protocol& p) {
  const std::string& text = transcript(p.wire);
  double seconds = 0;
  for (auto _ : state) {
    Timer t;
    auto decoded = llm::decode_reply(p.kind, text, true);
    const double s = t.seconds();
    state.SetIterationTime(s);
    seconds += s;
    if (!decoded) state.SkipWithError(decoded.error().to_string().c_str());
  }
  record(state, {"decode MB/s", p.name, "velkor"}, static_cast<double>(text.size()) * state.iterations() / seconds / 1e6);
}

void BM_Stream(benchmark::State& state, const Protocol& p) {
  const auto& transport = warm_transport(Kind::Stream, p);
  double seconds = 0;
  for (auto _ : state) {
    Timer t;
    if (!timed_call(state, transport)) break;
    const double s = t.seconds();
    state.SetIterationTime(s);
    seconds += s;
  }
  const double bytes = static_cast<double>(transcript(p.wire).size());
  record(state, {"stream MB/s", p.name, "velkor"}, bytes * state.iterations() / seconds / 1e6);
}

void BM_FirstText(benchmark::State& state, const Protocol& p) {
  const auto& transport = warm_transport(Kind::First, p);
  double first = 0;
  for (auto _ : state) {
    const auto at = timed_call(state, transport);
    if (!at) break;
    state.SetIterationTime(*at);
    first += *at;
  }
  record(state, {"first text us", p.name, "velkor"}, first * 1e6 / static_cast<double>(state.iterations()));
}

// CPU the whole process spends per second of the silence between a stream's first and second text deltas:
// the client's cost of waiting (the server runs in a process of its own).
void BM_WaitingCpu(benchmark::State& state, const Protocol& p) {
  const auto& transport = warm_transport(Kind::Waiting, p);
  for (auto _ : state) {
    int texts = 0;
    double cpu = 0;
    std::optional<Timer> silence;
    double wall = 0;
    auto status = transport.call(request(), {}, [&](AssistantEvent e) {
      if (!std::holds_alternative<stream::TextDelta>(e)) return;
      if (++texts == 1) {
        cpu = process_cpu_seconds();
        silence.emplace();
      } else if (texts == 2) {
        wall = silence->seconds();
        cpu = process_cpu_seconds() - cpu;
      }
    });
    if (!status || texts < 2) {
      state.SkipWithError(status ? "the waiting stream sent fewer than two text deltas" : status.error().to_string().c_str());
      break;
    }
    state.SetIterationTime(wall);
    record(state, {"waiting CPU ms/s", p.name, "velkor"}, cpu * 1000.0 / wall);
  }
}

// ---- the official clients ----------------------------------------------------------------------------------

struct NodeFigures {
  std::map<std::string, Json> by_protocol;
  std::string error;
};

// One node run measuring every figure of every protocol, made when the first npm benchmark asks.
const NodeFigures& node_figures() {
  static const NodeFigures figures = [] {
    NodeFigures f;
    const std::filesystem::path peer = std::filesystem::path(VELKOR_SOURCE_DIR) / "tests/npm/openai-peer";
    if (!std::filesystem::exists(peer / "node_modules/openai") || !std::filesystem::exists(peer / "node_modules/@anthropic-ai/sdk")) {
      f.error = "tests/npm/openai-peer/node_modules is missing: run scripts/install-deps.sh";
      return f;
    }
    Json protocols = Json::object();
    for (const Protocol* p : kProtocols) {
      auto url = [&](Kind kind) { return url_of(kind, p->wire == WireProtocol::Messages); };
      protocols[p->name] = Json{{"stream", url(Kind::Stream)}, {"first", url(Kind::First)}, {"waiting", url(Kind::Waiting)}};
    }
    const Json plan{{"stream_rounds", kRepetitions * kStreamRounds},
                    {"first_rounds", kRepetitions * kFirstRounds},
                    {"waiting_rounds", kWaitingRepetitions},
                    {"warmup", 3},
                    {"protocols", protocols}};
    SpawnOptions options;
    options.program = "node";
    options.args = {(peer / "stream-bench.mjs").string(), plan.dump()};
    options.cwd = peer;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    auto run = run_capture(options, std::chrono::minutes(10));
    if (!run || !run->status.success()) {
      f.error = run ? "node: " + run->err : run.error().to_string();
      return f;
    }
    const Json out = Json::parse(run->out, nullptr, false);
    if (!out.is_object()) {
      f.error = "node printed no figures: " + run->out;
      return f;
    }
    for (const auto& [name, figures_of] : out.items()) f.by_protocol[name] = figures_of;
    return f;
  }();
  return figures;
}

// The node rounds of this repetition, or nullptr after reporting why there are none.
const Json* npm_rounds(benchmark::State& state, const Protocol& p, const char* field) {
  const NodeFigures& f = node_figures();
  const auto it = f.by_protocol.find(p.name);
  if (!f.error.empty() || it == f.by_protocol.end() || !it->second.contains(field)) {
    state.SkipWithError(f.error.empty() ? "node reported no figures for this protocol" : f.error.c_str());
    for (auto _ : state) {
    }
    return nullptr;
  }
  return &it->second[field];
}

// Plays the node-measured rounds of this repetition as the benchmark's iterations; their sum in seconds.
double replay_rounds(benchmark::State& state, const Json& rounds, std::size_t rep, int per_repetition) {
  double sum = 0;
  std::size_t i = rep * static_cast<std::size_t>(per_repetition);
  for (auto _ : state) {
    const double s = i < rounds.size() && rounds[i].is_number() ? rounds[i].get<double>() : 0.0;
    ++i;
    state.SetIterationTime(s);
    sum += s;
  }
  return sum;
}

void BM_NpmStream(benchmark::State& state, const Protocol& p) {
  const Json* rounds = npm_rounds(state, p, "stream_s");
  if (rounds == nullptr) return;
  const Key key{"stream MB/s", p.name, "npm"};
  const double seconds = replay_rounds(state, *rounds, repetition(key), kStreamRounds);
  record(state, key, static_cast<double>(transcript(p.wire).size()) * state.iterations() / seconds / 1e6);
}

void BM_NpmFirstText(benchmark::State& state, const Protocol& p) {
  const Json* rounds = npm_rounds(state, p, "first_text_s");
  if (rounds == nullptr) return;
  const Key key{"first text us", p.name, "npm"};
  const double seconds = replay_rounds(state, *rounds, repetition(key), kFirstRounds);
  record(state, key, seconds * 1e6 / static_cast<double>(state.iterations()));
}

void BM_NpmWaitingCpu(benchmark::State& state, const Protocol& p) {
  const Json* rounds = npm_rounds(state, p, "waiting_cpu_ms_per_s");
  if (rounds == nullptr) return;
  const Key key{"waiting CPU ms/s", p.name, "npm"};
  const std::size_t rep = repetition(key);
  for (auto _ : state) state.SetIterationTime(std::chrono::duration<double>(kSilence).count());
  record(state, key, rep < rounds->size() && (*rounds)[rep].is_number() ? (*rounds)[rep].get<double>() : 0.0);
}

// ---- registration and the closing table --------------------------------------------------------------------

double statistic(const std::vector<double>& v, double at) {
  if (v.empty()) return 0;
  std::vector<double> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  return sorted[static_cast<std::size_t>(at * static_cast<double>(sorted.size() - 1) + 0.5)];
}

void repeated(benchmark::internal::Benchmark* b, int repetitions, int iterations) {
  b->UseManualTime()
      ->Iterations(iterations)
      ->Repetitions(repetitions)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return statistic(v, 0); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return statistic(v, 1); })
      ->DisplayAggregatesOnly(true);
}

void register_benchmarks() {
  using Fn = void (*)(benchmark::State&, const Protocol&);
  struct Figure {
    const char* name;
    Fn ours;
    Fn theirs;
    int repetitions;
    int iterations;
    benchmark::TimeUnit unit;
  };
  const Figure figures[] = {
      {"Decoder", BM_Decoder, nullptr, kRepetitions, 2, benchmark::kMillisecond},
      {"Stream", BM_Stream, BM_NpmStream, kRepetitions, kStreamRounds, benchmark::kMillisecond},
      {"FirstText", BM_FirstText, BM_NpmFirstText, kRepetitions, kFirstRounds, benchmark::kMicrosecond},
      {"WaitingCpu", BM_WaitingCpu, BM_NpmWaitingCpu, kWaitingRepetitions, 1, benchmark::kMillisecond},
  };
  for (const auto& f : figures) {
    for (const Protocol* p : kProtocols) {
      repeated(benchmark::RegisterBenchmark(fmt::format("{}/{}/velkor", f.name, p->name).c_str(), f.ours, *p)
                   ->Unit(f.unit),
               f.repetitions, f.iterations);
      if (f.theirs != nullptr)
        repeated(benchmark::RegisterBenchmark(fmt::format("{}/{}/npm", f.name, p->name).c_str(), f.theirs, *p)
                     ->Unit(f.unit),
                 f.repetitions, f.iterations);
    }
  }
}

void print_side_by_side() {
  std::map<std::pair<std::string, std::string>, std::map<std::string, const std::vector<double>*>> rows;
  for (const auto& [key, values] : samples()) rows[{key.figure, key.protocol}][key.side] = &values;
  auto cell = [](const std::vector<double>* v) {
    if (v == nullptr || v->empty()) return std::string("-");
    return fmt::format("{:.3g} / {:.3g} / {:.3g}", statistic(*v, 0), statistic(*v, 0.5), statistic(*v, 1));
  };
  fmt::print("\n{:<18} {:<10} {:<30} {:<30}\n", "figure", "protocol", "velkor min / median / max", "npm min / median / max");
  for (const auto& [row, sides] : rows) {
    auto side = [&](const char* name) {
      const auto it = sides.find(name);
      return it == sides.end() ? nullptr : it->second;
    };
    fmt::print("{:<18} {:<10} {:<30} {:<30}\n", row.first, row.second, cell(side("velkor")), cell(side("npm")));
  }
}

}  // namespace

int main(int argc, char** argv) {
  WaitingServerProcess waiting_server;
  if (waiting_server.port() == 0) {
    std::fputs("velkor_bench_llm: the server of the silent streams did not start\n", stderr);
    return 1;
  }
  g_waiting_server = &waiting_server;
  // Only warnings and errors are logged, to a folder of the run's own: no line is written inside a timed loop.
  const auto log_dir = std::filesystem::temp_directory_path() / fmt::format("velkor-bench-llm-{}", ::getpid());
  {
    velkor::log::LoggingOptions logging;
    logging.log_dir = log_dir;
    logging.filter = "velkor=warn";
    velkor::log::LogPipeline pipeline(logging);
    velkor::log::ScopedLogPipeline quiet(pipeline);
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_side_by_side();
  }
  std::error_code ignored;
  std::filesystem::remove_all(log_dir, ignored);
  return 0;
}
