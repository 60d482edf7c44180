// The DevTools client on one headless Chromium: Runtime.evaluate("1+1") round trips one at a time and 64 in
// flight, and a 20 MB reply (the round trip, and the parse of such a message alone); then the same with
// Playwright's CDP session on the same browser, in the same run. Then launch(headless) to a connected client
// on a fresh profile and the re-use of a running one, median of 10, beside Playwright's chromium.launch on
// the same executable, one launch of each in turn.
//
//   build/bench/velkor_bench_browser [calls]     (npm ci in tests/npm/playwright-peer first)
//   build/bench/velkor_bench_browser parse       (the 20 MB parse alone: a screenshot, a page map of many
//                                                escapes, and one whose names hold half a surrogate pair)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "browser/cdp_commands.hpp"
#include "browser/cdp_message.hpp"
#include "browser/client.hpp"
#include "utils/asio_runtime.hpp"
#include "utils/process.hpp"

namespace {

using namespace velkor;
using namespace velkor::browser;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kNpm = std::filesystem::path(VELKOR_SOURCE_DIR) / "tests/npm/playwright-peer";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The peer's one line of figures; none when it printed something else.
std::optional<Json> parse_json(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Debian's Chromium, headless on a scratch profile, and its DevTools address from the error output.
struct Browser {
  std::filesystem::path profile;
  std::optional<Child> child;
  std::string url;

  bool start() {
    char tmpl[] = "/tmp/velkor-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    profile = tmpl;
    SpawnOptions o{.program = "/usr/bin/chromium",
                   .args = {"--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                            "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.string(),
                            "--remote-debugging-port=0", "about:blank"},
                   .out = Stdio::Null,
                   .err = Stdio::Pipe};
    if (::geteuid() == 0) o.args.insert(o.args.begin(), "--no-sandbox");
    auto c = spawn(o);
    if (!c) return false;
    child.emplace(std::move(*c));
    FILE* err = ::fdopen(child->take_stderr().release(), "r");
    char line[4096];
    while (std::fgets(line, sizeof line, err) != nullptr) {
      std::string_view l(line);
      if (auto at = l.find("DevTools listening on "); at != std::string_view::npos) {
        url = std::string(l.substr(at + 22));
        while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
        break;
      }
    }
    // The rest of the error output is not read; a short benchmark does not fill the pipe.
    return !url.empty();
  }
  ~Browser() {
    if (child) (void)child->terminate_group(2s);
    std::error_code ec;
    if (!profile.empty()) std::filesystem::remove_all(profile, ec);
  }
};

asio::awaitable<int> sequential(std::shared_ptr<CdpPage> page, int calls) {
  int ok = 0;
  for (int i = 0; i < calls; ++i) {
    auto op = cdp::evaluate(*page, "1+1");
    if (auto r = co_await std::move(op); r && r->value == 2) ++ok;
  }
  co_return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int launch_bench(Runtime& rt) {
  constexpr int kRuns = 10;
  char tmpl[] = "/tmp/velkor-bench-home-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path home = tmpl;
  const auto script = std::filesystem::path(VELKOR_SOURCE_DIR) / "bench/browser/launch_bench.mjs";
  // Ours and the peer's take turns, one launch each, so a busy stretch of the shared machine weighs on both.
  std::vector<double> fresh, reuse, playwright;
  for (int i = 0; i < kRuns; ++i) {
    ::setenv("XDG_DATA_HOME", (home / std::to_string(i)).c_str(), 1);
    auto client = BrowserClient::create();
    if (!client) return 1;
    auto t0 = Clock::now();
    auto r = rt.block_on(client->launch(true), 60s);
    fresh.push_back(seconds(Clock::now() - t0) * 1000);
    if (!r || !*r) {
      std::fprintf(stderr, "launch failed: %s\n", r ? (*r).error().to_string().c_str() : r.error().to_string().c_str());
      return 1;
    }
    (void)rt.block_on(client->close(), 30s);
    auto peer = run_capture("node", {script.string(), kNpm.string(), "1"}, 120s);
    std::optional<Json> j;
    if (peer && peer->status.success()) j = parse_json(peer->out);
    if (!j) {
      std::fprintf(stderr, "playwright launch run failed: %s\n", peer ? peer->err.c_str() : peer.error().to_string().c_str());
      return 1;
    }
    playwright.push_back((*j)["launch_ms"].get<double>());
  }
  ::setenv("XDG_DATA_HOME", (home / "shared").c_str(), 1);
  auto running = BrowserClient::create();
  if (!running || !rt.block_on(running->launch(true), 60s)) return 1;
  for (int i = 0; i < kRuns; ++i) {
    auto client = BrowserClient::create();
    if (!client) return 1;
    auto t0 = Clock::now();
    auto r = rt.block_on(client->launch(true), 60s);
    reuse.push_back(seconds(Clock::now() - t0) * 1000);
    if (!r || !*r || client->child) std::fprintf(stderr, "re-use %d did not attach\n", i);
  }
  (void)rt.block_on(running->close(), 30s);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);

  fmt::print("launch(headless) fresh profile {:7.1f} ms   re-use {:6.1f} ms   playwright chromium.launch {:7.1f} ms "
             "(medians of {}, taking turns)\n",
             median(fresh), median(reuse), median(playwright), kRuns);
  return 0;
}

}  // namespace

// The parse alone, as the reading side does it: a reply message of 20 MB in a buffer with room after it,
// decoded by one reader kept for the run (as a connection keeps its own). The first parse (a fresh reader)
// and the median, fastest and slowest of the 9 after it, each with its page faults.
struct ParseFigures {
  double first_ms = 0, median_ms = 0, min_ms = 0, max_ms = 0;
  long first_faults = 0, median_faults = 0;
};

long minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// A reply whose string value is `value` (JSON text, escapes as written), with room after it.
std::string reply_holding(std::string_view value) {
  const std::string head = R"({"id":7,"result":{"result":{"type":"string","value":")", tail = R"("}}})";
  std::string text;
  text.reserve(head.size() + value.size() + tail.size() + kCdpReadPadding);
  text.append(head).append(value).append(tail);
  return text;
}

// A 20 MB page map as the snapshot's script answers it: lines of refs, roles and quoted names, each line
// and quote an escape; with `half`, one name holds half of a surrogate pair.
std::string snapshot_value(bool half) {
  std::string value;
  value.reserve((20u << 20) + 64);
  for (int i = 0; value.size() < (20u << 20); ++i) {
    value += fmt::format(R"(@{} [button] \"Open order {} of the list\"\n)", i + 1, i);
    if (half && i == 1000) value += R"(@0 [link] \"Half \ud83d here\"\n)";
  }
  return value;
}

ParseFigures parse_20mb(const std::string& text = reply_holding(std::string(20u << 20, 'x'))) {
  CdpReader reader;
  std::vector<double> ms;
  std::vector<long> faults;
  for (int i = 0; i < 10; ++i) {
    const long f0 = minor_faults();
    auto p0 = Clock::now();
    auto msg = reader.decode(text, text.size() + kCdpReadPadding);
    ms.push_back(seconds(Clock::now() - p0) * 1000);
    faults.push_back(minor_faults() - f0);
    if (!std::holds_alternative<CdpReply>(msg)) {
      std::fprintf(stderr, "the 20 MB message did not decode: %s\n", std::get<CdpUndecodable>(msg).reason.c_str());
    }
  }
  ParseFigures f{ms[0], 0, 0, 0, faults[0], 0};
  ms.erase(ms.begin());
  faults.erase(faults.begin());
  f.min_ms = *std::min_element(ms.begin(), ms.end());
  f.max_ms = *std::max_element(ms.begin(), ms.end());
  f.median_ms = median(ms);
  std::sort(faults.begin(), faults.end());
  f.median_faults = faults[faults.size() / 2];
  return f;
}

std::string parse_line(const ParseFigures& f) {
  return fmt::format("20 MB reply parse {:.1f} ms median of 9 ({:.1f}-{:.1f}), {} page faults; first {:.1f} ms, {} page faults",
                     f.median_ms, f.min_ms, f.max_ms, f.median_faults, f.first_ms, f.first_faults);
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "parse") {
    fmt::print("screenshot: {}\n", parse_line(parse_20mb()));
    fmt::print("page map:   {}\n", parse_line(parse_20mb(reply_holding(snapshot_value(false)))));
    fmt::print("page map with half a surrogate pair: {}\n", parse_line(parse_20mb(reply_holding(snapshot_value(true)))));
    return 0;
  }
  const int calls = argc > 1 ? std::stoi(argv[1]) : 5000;
  Browser chrome;
  if (!chrome.start()) {
    std::fprintf(stderr, "cannot start /usr/bin/chromium\n");
    return 1;
  }
  Runtime rt(2);
  if (!rt.start()) return 1;
  auto connected = rt.block_on(connect_and_pump(chrome.url, {}, 30s), 60s);
  if (!connected || !*connected) {
    std::fprintf(stderr, "cannot connect to %s\n", chrome.url.c_str());
    return 1;
  }
  auto conn = **connected;
  auto opened = rt.block_on(cdp::open_page(conn, "about:blank"), 60s);
  if (!opened || !*opened) return 1;
  auto page = std::make_shared<CdpPage>(**opened);
  (void)rt.block_on(sequential(page, 100), 60s);

  auto t0 = Clock::now();
  auto seq_ok = rt.block_on(sequential(page, calls), 600s);
  const double seq_rate = calls / seconds(Clock::now() - t0);
  if (!seq_ok || *seq_ok != calls) std::fprintf(stderr, "sequential: only %d answered\n", seq_ok.value_or(0));

  t0 = Clock::now();
  std::vector<std::future<int>> workers;
  for (int w = 0; w < 64; ++w) workers.push_back(asio::co_spawn(rt.context(), sequential(page, calls / 64), asio::use_future));
  int flight_ok = 0;
  for (auto& f : workers) flight_ok += f.get();
  const double flight_rate = (calls / 64 * 64) / seconds(Clock::now() - t0);
  if (flight_ok != calls / 64 * 64) std::fprintf(stderr, "in flight: only %d answered\n", flight_ok);

  t0 = Clock::now();
  auto big = rt.block_on(cdp::evaluate(*page, "'x'.repeat(20 * 1024 * 1024)"), 120s);
  const double big_ms = seconds(Clock::now() - t0) * 1000;
  if (!big || !*big || (**big).value.get_ref<const std::string&>().size() != 20u << 20) {
    std::fprintf(stderr, "the 20 MB reply did not arrive whole\n");
  }

  const auto parse = parse_20mb();

  fmt::print("velkor   sequential {:9.0f}/s   64 in flight {:9.0f}/s   20 MB reply {:7.1f} ms\n", seq_rate, flight_rate,
             big_ms);
  fmt::print("velkor   {}\n", parse_line(parse));

  const auto script = std::filesystem::path(VELKOR_SOURCE_DIR) / "bench/browser/cdp_bench.mjs";
  if (!std::filesystem::exists(kNpm / "node_modules/playwright-core")) {
    std::fprintf(stderr, "missing playwright-core: run npm ci in %s\n", kNpm.c_str());
    return 1;
  }
  auto peer = run_capture("node", {script.string(), kNpm.string(), chrome.url, std::to_string(calls)}, 600s);
  if (!peer || !peer->status.success()) {
    std::fprintf(stderr, "playwright run failed: %s\n", peer ? peer->err.c_str() : peer.error().to_string().c_str());
    return 1;
  }
  auto j = parse_json(peer->out);
  if (!j) return 1;
  fmt::print("playwright sequential {:7.0f}/s   64 in flight {:9.0f}/s   20 MB reply {:7.1f} ms\n",
             (*j)["sequential_per_s"].get<double>(), (*j)["in_flight_per_s"].get<double>(),
             (*j)["big_reply_ms"].get<double>());
  return launch_bench(rt);
}
