// A session of 5,000 turns against the instant loopback model: in every turn the model asks for one cheap
// tool call, then answers, so a turn is two iterations and the conversation grows by four messages. What
// is measured is the runtime's own work per iteration as the session grows: building the request (the whole
// conversation goes out every time), handling the reply, admitting and running the tool, recording the
// result; and the resident memory the session costs beyond its own data. Every turn also serialises the
// session as the program does around a run: the run service takes its backup text before a submit (and
// keeps it until the next), the loop stores its snapshot in the SQLite database as the run begins, and the
// shelf stores it again as the turn ends (its mirror of the active conversation).
//
// The model server runs in a child process with every turn's replies queued before the first request, so
// the processor time and the resident size measured here are the runtime's alone.
//
//   build/bench/bench/velkor_bench_runtime [turns]   (a Release build with VELKOR_BUILD_BENCH=ON)
// Prints, at turns 1, 10, 100, 1,000 and 5,000 (the mean over the hundred turns up to it, the first turn
// left out): the processor time this process spent per iteration (every thread, the transport's request
// building and sending included), the part of it in the kernel and the part the model calls took on the
// calling thread (the body built, handed to libcurl and sent, the reply read and handled as it streams),
// the page faults per iteration, the wall time per iteration outside model calls, the resident size, the
// session's text and the growth of the anonymous resident memory since turn 1 beyond that text (in % of
// turn 1's resident size; the goal is at most 5 %; the pages of mapped files are left out, as the
// machine's other work evicts them); then how the cost per iteration grows per turn of history (the goal:
// flat), inside the model calls and outside them, the growth over the whole session, how much of it is
// memory in use and how much the allocator keeps free, and what building the provider form of every
// message again would cost a request.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/client.hpp"
#include "llm/transports/chat_completions.hpp"
#include "runtime/runtime.hpp"
#include "runtime/snapshot_writer.hpp"
#include "store/db.hpp"
#include "utils/allocator_policy.hpp"
#include "support/mock_model_server.hpp"
#include <sqlite3.h>

namespace {

using namespace velkor;
using namespace velkor::testing;
using Steady = std::chrono::steady_clock;

constexpr int kIterations = 2;  // per turn
constexpr int kMilestones[] = {1, 10, 100, 1000, 5000};
constexpr int kWindow = 100;  // turns a milestone's figures are the mean of (after the first turn)

// The processor time of the calling thread so far.
std::chrono::nanoseconds thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The model client with the time spent inside its calls added up, and the processor time they took: the
// transport builds the body, hands it to libcurl, sends it and reads the reply on the calling thread.
class TimedClient final : public llm::ApiClient {
 public:
  explicit TimedClient(std::shared_ptr<llm::ApiClient> inner) : inner_(std::move(inner)) {}
  Status call(const MessageRequest& request, std::stop_token stop, const llm::EventCallback& on_event) const override {
    const auto start = Steady::now();
    const auto cpu_start = thread_cpu();
    Status s = inner_->call(request, std::move(stop), on_event);
    cpu_ += thread_cpu() - cpu_start;
    spent_ += Steady::now() - start;
    return s;
  }
  std::string_view model_name() const override { return inner_->model_name(); }
  ProviderKind provider_kind() const override { return inner_->provider_kind(); }
  std::string_view provider_name() const override { return inner_->provider_name(); }
  mutable Steady::duration spent_{};
  mutable std::chrono::nanoseconds cpu_{};

 private:
  std::shared_ptr<llm::ApiClient> inner_;
};

// The processor time of this process, the part of it spent in the kernel, and the page faults.
struct CpuTime {
  std::chrono::microseconds all{};
  std::chrono::microseconds kernel{};
  long faults = 0;
  CpuTime operator-(const CpuTime& o) const { return {all - o.all, kernel - o.kernel, faults - o.faults}; }
};

CpuTime cpu_time() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto kernel = std::chrono::seconds(usage.ru_stime.tv_sec) + std::chrono::microseconds(usage.ru_stime.tv_usec);
  return {std::chrono::seconds(usage.ru_utime.tv_sec) + std::chrono::microseconds(usage.ru_utime.tv_usec) + kernel, kernel,
          usage.ru_minflt + usage.ru_majflt};
}

// A line of /proc/self/status in KiB ("RssFile:"), 0 when missing.
long status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void script_turn(MockModelServer& server, int turn) {
  MockAnswer a;
  a.text = {"第 " + std::to_string(turn) + " 步"};
  a.tool_calls = {MockToolCall{"c" + std::to_string(turn), "echo", {"{\"text\":\"step " + std::to_string(turn) + "\"}"}}};
  a.finish_reason = "tool_calls";
  a.usage = MockUsage{1000, 20, 0};
  server.push(WireProtocol::ChatCompletions, MockReply::sse(chat_completions_sse(a)));
  MockAnswer done;
  done.text = {"完成第 " + std::to_string(turn) + " 轮"};
  done.usage = MockUsage{1000, 5, 0};
  server.push(WireProtocol::ChatCompletions, MockReply::sse(chat_completions_sse(done)));
}

// The server process: queues every turn, tells the parent its address through `to_parent` and serves
// until the parent closes `from_parent`.
[[noreturn]] void serve(int turns, int to_parent, int from_parent) {
  {
    MockModelServer server;
    // Every body is a whole conversation: kept, 5,000 turns' of them would take gigabytes.
    server.keep_request_bodies(false);
    for (int turn = 0; turn < turns; ++turn) script_turn(server, turn);
    const std::string url = server.base_url() + "\n";
    if (write(to_parent, url.data(), url.size()) != static_cast<ssize_t>(url.size())) _exit(2);
    close(to_parent);
    char byte = 0;
    while (read(from_parent, &byte, 1) > 0) {
    }
  }
  _exit(0);
}

// Starts the server process before this one has any thread; its address, or nothing.
std::optional<std::string> start_server(int turns, pid_t& child, int& keep_alive) {
  int up[2];
  int down[2];
  if (pipe(up) != 0 || pipe(down) != 0) return std::nullopt;
  child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    close(up[0]);
    close(down[1]);
    serve(turns, up[1], down[0]);
  }
  close(up[1]);
  close(down[0]);
  keep_alive = down[1];
  std::string url;
  char c = 0;
  while (read(up[0], &c, 1) == 1 && c != '\n') url.push_back(c);
  close(up[0]);
  if (url.empty()) return std::nullopt;
  return url;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program sets them at start-up. For comparison: VELKOR_BENCH_ALLOCATOR=dynamic leaves glibc's
  // moving thresholds, =map fixes the map threshold alone (the heap's free top given back past 128 KiB, as
  // the program had it before), =trim also gives the heap's free tops back at the end of every turn
  // (malloc_trim).
  const char* allocator = std::getenv("VELKOR_BENCH_ALLOCATOR");
  const std::string_view policy = allocator != nullptr ? allocator : "";
  if (policy == "map") mallopt(M_MMAP_THRESHOLD, static_cast<int>(velkor::kAllocatorMapThreshold));
  else if (policy != "dynamic") velkor::fix_allocator_thresholds();
  const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  pid_t child = -1;
  int keep_alive = -1;
  const std::optional<std::string> base_url = start_server(turns, child, keep_alive);
  if (!base_url) {
    std::fprintf(stderr, "the model server process did not start\n");
    return 1;
  }
  llm::ChatCompletionsConfig config;
  config.provider_name = "custom";
  config.base_url = *base_url;
  config.api_key = "sk-bench-0000";
  config.model = "mock-model";
  config.provider_kind = ProviderKind::Custom;
  auto transport = std::make_shared<llm::ChatCompletionsTransport>(config, std::nullopt, llm::TransportTuning{});
  auto client = std::make_shared<TimedClient>(std::make_shared<llm::LlmClient>(llm::LlmClient::with_transport_arc(transport)));

  tools::ToolRegistry registry;
  registry.register_tool(tools::ToolDef{.name = "echo",
                                        .description = "echo",
                                        .parameters = Json{{"type", "object"}, {"properties", Json::object()}},
                                        .category = ToolCategory::General,
                                        .handler = [](const Json& args, const tools::ToolCtx&) -> tools::ToolOutcome {
                                          return ToolResult{.success = true, .output = args.value("text", std::string()),
                                                            .error = std::nullopt, .exit_code = 0};
                                        }});
  runtime::RuntimeConfig rc;
  rc.agent.model = "mock-model";
  rc.agent.provider = "custom";
  char folder[] = "/tmp/velkor-bench-runtime-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::fprintf(stderr, "no folder for the database\n");
    return 1;
  }
  runtime::RuntimeServices services;
  services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = std::filesystem::path(folder) / "velkor.db"});
  const std::shared_ptr<store::Database> database = services.database;
  auto rt = std::move(
      *runtime::RuntimeBuilder().llm(client).tools(std::move(registry)).config(rc).services(std::move(services)).build());

  struct Turn {
    double cpu_us = 0;
    double kernel_us = 0;  // of it in the kernel (sending the request, mapping and unmapping memory, page faults)
    double faults = 0;  // page faults
    double call_us = 0;  // of it in the model calls (the request built and sent, the reply read)
    double own_us = 0;
    long rss = 0;
    long anon = 0;  // of it anonymous memory (the heap and private maps; file pages come and go with the machine's load)
    std::size_t text_bytes = 0;  // the session's text as the turn began (its backup)
    std::size_t heap_used = 0;  // bytes the allocator has handed out and not had back
    std::size_t heap_free = 0;  // bytes it keeps for reuse
    std::int64_t sqlite = 0;  // bytes SQLite has allocated (its page caches, statements)
    long file_kib = 0;  // resident pages of mapped files (the database is read through a map)
  };
  // The bench's own records are no part of the growth measured: made (and their pages touched) before the
  // first turn, filled as the turns go.
  std::vector<Turn> done(static_cast<std::size_t>(turns));
  std::size_t recorded = 0;
  int status = 0;
  session::SessionText backup;  // the run service's backup of the session, kept from one submit to the next
  for (int turn = 0; turn < turns && status == 0; ++turn) {
    client->spent_ = {};
    client->cpu_ = {};
    const CancelFlag cancel;
    const auto cpu_start = cpu_time();
    const auto start = Steady::now();
    if (turn > 0) backup = rt->session().text_form();
    auto out = rt->run("第 " + std::to_string(turn) + " 轮：回显一次", std::nullopt, cancel.begin_run());
    // The shelf's mirror as the run service completes the turn.
    const Status mirrored = runtime::SnapshotWriter{}.write(*database, rt->session(), "leader");
    const auto wall = Steady::now() - start;
    const auto cpu = cpu_time() - cpu_start;
    if (!out || !out->success || out->steps.size() != kIterations - 1 || !mirrored) {
      std::fprintf(stderr, "turn %d did not finish as scripted\n", turn);
      status = 1;
      break;
    }
    if (policy == "trim") malloc_trim(0);
    const double own = std::chrono::duration<double, std::micro>(wall - client->spent_).count();
    const struct mallinfo2 heap = mallinfo2();
    done[recorded++] = {static_cast<double>(cpu.all.count()) / kIterations, static_cast<double>(cpu.kernel.count()) / kIterations,
                        static_cast<double>(cpu.faults) / kIterations,
                        std::chrono::duration<double, std::micro>(client->cpu_).count() / kIterations,
                        own / kIterations, rss_kib(), status_kib("RssAnon:"), backup.size(),
                        heap.uordblks + heap.hblkhd, heap.fordblks, sqlite3_memory_used(), status_kib("RssFile:")};
  }
  done.resize(recorded);
  std::printf("%-6s %18s %12s %12s %8s %18s %10s %10s %18s\n", "turn", "cpu us/iteration", "of it kernel", "in the call",
              "faults", "own us/iteration", "rss KiB", "text KiB", "beyond text");
  std::vector<std::pair<int, double>> cpu_at;
  std::vector<double> call_at;
  for (const int m : kMilestones) {
    if (m > static_cast<int>(done.size())) break;
    double cpu = 0;
    double kernel = 0;
    double faults = 0;
    double call = 0;
    double own = 0;
    const int from = m == 1 ? 0 : std::max(1, m - kWindow);
    for (int t = from; t < m; ++t) {
      cpu += done[t].cpu_us;
      kernel += done[t].kernel_us;
      faults += done[t].faults;
      call += done[t].call_us;
      own += done[t].own_us;
    }
    cpu_at.emplace_back(m, cpu / (m - from));
    call_at.push_back(call / (m - from));
    const double text_kib = static_cast<double>(done[m - 1].text_bytes) / 1024.0;
    const double beyond = static_cast<double>(done[m - 1].anon - done.front().anon) - text_kib;
    std::printf("%-6d %18.1f %12.1f %12.1f %8.1f %18.1f %10ld %10.0f %+12.0f KiB %+.1f %%\n", m, cpu / (m - from),
                kernel / (m - from), call / (m - from), faults / (m - from), own / (m - from),
                done[m - 1].rss, text_kib, beyond, beyond * 100.0 / static_cast<double>(done.front().rss));
  }
  // How the cost of an iteration grows with the history it carries, between the milestones after turn 1.
  for (std::size_t i = 2; i < cpu_at.size(); ++i) {
    const auto [m0, c0] = cpu_at[i - 1];
    const auto [m1, c1] = cpu_at[i];
    std::printf("cpu per iteration from turn %d to %d: %+.3f us per turn of history (x%.2f)\n", m0, m1, (c1 - c0) / (m1 - m0),
                c1 / c0);
    // The model call carries the whole conversation; the rest of the iteration should not.
    const double r0 = c0 - call_at[i - 1];
    const double r1 = c1 - call_at[i];
    std::printf("  in the model call x%.2f (%+.3f us per turn), outside it x%.2f (%+.3f us per turn)\n", call_at[i] / call_at[i - 1],
                (call_at[i] - call_at[i - 1]) / (m1 - m0), r1 / r0, (r1 - r0) / (m1 - m0));
  }
  if (!done.empty()) {
    // Growth from the end of the first turn (every lazily made part of the runtime is made by then).
    const long first = done.front().rss;
    const double session_kib = static_cast<double>(done.back().text_bytes) / 1024.0;
    const double growth = static_cast<double>(done.back().anon - done.front().anon);
    std::printf("rss after turn 1: %ld KiB, after turn %zu: %ld KiB; anonymous memory %ld KiB, then %ld KiB: %+.0f KiB (%+.1f %%)\n",
                first, done.size(), done.back().rss, done.front().anon, done.back().anon, growth,
                growth * 100.0 / static_cast<double>(first));
    std::printf("session's own data: %.0f KiB; growth beyond it: %.0f KiB (%+.1f %% of the first turn's rss)\n", session_kib,
                growth - session_kib, (growth - session_kib) * 100.0 / static_cast<double>(first));
    // Where the growth is: memory in use (live data) or kept free by the allocator after use.
    std::printf("of it SQLite's allocations: %+.0f KiB; resident mapped files: %+ld KiB\n",
                static_cast<double>(done.back().sqlite - done.front().sqlite) / 1024.0, done.back().file_kib - done.front().file_kib);
    std::printf("heap in use: %+.0f KiB, kept free: %+.0f KiB over the same turns\n",
                (static_cast<double>(done.back().heap_used) - static_cast<double>(done.front().heap_used)) / 1024.0,
                (static_cast<double>(done.back().heap_free) - static_cast<double>(done.front().heap_free)) / 1024.0);
    // What keeping the messages' provider form saves: building it for every message again, as a copy of
    // the session (which starts with nothing kept) does for its first request.
    const session::Session copy = rt->session();
    const auto start = thread_cpu();
    const ApiMessages rebuilt = copy.to_api_messages(false);
    std::printf("the provider form of all %zu messages built again: %.1f ms (%zu KiB)\n", rebuilt.size(),
                std::chrono::duration<double, std::milli>(thread_cpu() - start).count(), rebuilt.text_size() / 1024);
  }
  rt.reset();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  close(keep_alive);
  int child_status = 0;
  waitpid(child, &child_status, 0);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak rss: %ld KiB\n", usage.ru_maxrss);
  return status;
}
