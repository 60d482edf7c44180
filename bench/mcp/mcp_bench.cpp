// tools/call round trips per second against @modelcontextprotocol/server-everything over standard streams:
// our client, then the official TypeScript client on the same server program in the same run, one call
// at a time, and ours again with 8 calls in flight (answers are matched by id, so they may overlap). Then
// one call whose answer follows 5, 20 and 50 MiB of 100-byte lines on the server's output (log lines, and
// log notifications), against the tests' noisy server, ours beside the official client, each the mean of
// three calls.
//
//   build/bench/velkor_bench_mcp [calls]       (npm ci in tests/npm/mcp-servers first)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "mcp/client.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"

namespace {

using namespace velkor;
using namespace std::chrono_literals;

const std::filesystem::path kNpm = std::filesystem::path(VELKOR_SOURCE_DIR) / "tests/npm/mcp-servers";
const std::string kServer = (kNpm / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();

Json echo(int i) { return Json{{"name", "echo"}, {"arguments", {{"message", fmt::format("call {}", i)}}}}; }

double rate(int calls, std::chrono::steady_clock::duration took) {
  return calls / std::chrono::duration<double>(took).count();
}

constexpr int kLineBytes = 100;
constexpr int kRuns = 3;

// The mean time of one call whose answer follows `mib` MiB of 100-byte lines, through our client.
std::optional<double> our_lines(mcp::McpClient& client, int mib, bool notices) {
  const Json call = {{"name", "lines"}, {"arguments", {{"bytes", mib << 20}, {"line", kLineBytes}, {"notices", notices}}}};
  double total = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (auto r = client.call("tools/call", call, std::chrono::minutes(10)); !r) {
      std::fprintf(stderr, "lines: %s\n", r.error().message.c_str());
      return std::nullopt;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return total / kRuns;
}

// The same through the official client, in a node process of its own.
std::optional<double> their_lines(int mib, bool notices) {
  auto run = run_capture("node", {(std::filesystem::path(VELKOR_SOURCE_DIR) / "bench/mcp/sdk_lines.mjs").string(), kNpm.string(),
                                  std::to_string(mib << 20), std::to_string(kLineBytes), notices ? "1" : "0",
                                  std::to_string(kRuns)},
                         std::chrono::minutes(30));
  if (!run || !run->status.success()) {
    std::fprintf(stderr, "the TypeScript client failed: %s\n", run ? run->err.c_str() : run.error().to_string().c_str());
    return std::nullopt;
  }
  auto parsed = parse_json(run->out);
  if (!parsed) return std::nullopt;
  return (*parsed)["seconds"].get<double>();
}

bool lines_before_an_answer() {
  const std::string noisy = (kNpm / "noisy-server.mjs").string();
  auto started = mcp::McpClient::start("noisy", mcp::ServerConfig{.command = "node", .args = {noisy}});
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return false;
  }
  auto client = *started;
  (void)client->call("tools/call", Json{{"name", "echo"}, {"arguments", {{"message", "warm"}}}}, 10s);
  std::printf("\none call after 100-byte lines on the server's output (mean of %d)\n", kRuns);
  std::printf("  %-13s %6s %16s %16s %8s\n", "lines", "MiB", "velkor McpClient", "TS sdk client", "ours/TS");
  bool ok = true;
  for (const bool notices : {false, true}) {
    for (const int mib : {5, 20, 50}) {
      const auto ours = our_lines(*client, mib, notices);
      const auto theirs = their_lines(mib, notices);
      ok = ok && ours && theirs;
      std::printf("  %-13s %6d %13.0f ms %13.0f ms %8.3f\n", notices ? "notifications" : "log lines", mib,
                  ours ? *ours * 1000 : -1.0, theirs ? *theirs * 1000 : -1.0, ours && theirs ? *ours / *theirs : -1.0);
    }
  }
  client->shutdown();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::stoi(argv[1]) : 2000;
  if (!std::filesystem::exists(kServer)) {
    std::fprintf(stderr, "missing %s: run npm ci in tests/npm/mcp-servers\n", kServer.c_str());
    return 1;
  }
  auto started = mcp::McpClient::start("everything", mcp::ServerConfig{.command = "node", .args = {kServer, "stdio"}});
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 1;
  }
  auto client = *started;
  for (int i = 0; i < 50; ++i) (void)client->call("tools/call", echo(i), 10s);

  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    if (auto r = client->call("tools/call", echo(i), 10s); !r) {
      std::fprintf(stderr, "call %d: %s\n", i, r.error().message.c_str());
      return 1;
    }
  }
  const double ours = rate(calls, std::chrono::steady_clock::now() - t0);

  std::atomic<int> next{0}, failed{0};
  t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < calls; i = next++) {
        if (!client->call("tools/call", echo(i), 10s)) ++failed;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double ours_parallel = rate(calls, std::chrono::steady_clock::now() - t0);
  client->shutdown();

  auto theirs = run_capture("node", {(std::filesystem::path(VELKOR_SOURCE_DIR) / "bench/mcp/sdk_bench.mjs").string(),
                                     kNpm.string(), std::to_string(calls), "node", kServer, "stdio"},
                            300s);
  double sdk = 0;
  if (theirs && theirs->status.success()) {
    auto parsed = parse_json(theirs->out);
    if (parsed) sdk = (*parsed)["calls"].get<double>() / (*parsed)["seconds"].get<double>();
  } else {
    std::fprintf(stderr, "the TypeScript client failed: %s\n", theirs ? theirs->err.c_str() : theirs.error().to_string().c_str());
  }
  std::printf("tools/call round trips per second against server-everything (%d calls each)\n", calls);
  std::printf("  velkor McpClient, one at a time:   %10.0f /s\n", ours);
  std::printf("  velkor McpClient, 8 in flight:     %10.0f /s (%d failed)\n", ours_parallel, failed.load());
  std::printf("  @modelcontextprotocol/sdk client:  %10.0f /s\n", sdk);
  if (sdk > 0) std::printf("  ratio (ours one at a time / sdk):  %10.2f\n", ours / sdk);
  return lines_before_an_answer() ? 0 : 1;
}
