// The browser tools beside playwright-core on one headless Chromium and the project's fixture site, in one
// run: the page map's time and characters on a typical page (the sign-in form) and on the 3,000-row page
// (whole, and within the tools' budget), the click and type round trips on the search page and the click on a
// menu that opens under the pointer, against Playwright's ariaSnapshot, locator.click and locator.fill on the
// same pages; then the map's cost on pages
// made to cost (2,500 / 10,000 / 40,000 labelled fields, 400 nested clickable boxes over 1 and 4 MB of
// text) within the tools' budget, beside ariaSnapshot of the same pages; last, Playwright MCP's snapshot and
// click tools on the typical, 3,000-row, search and menu pages. Medians.
//
//   build/bench/velkor_bench_browser_tools [runs]     (npm ci in tests/npm/playwright-peer and
//                                                      tests/npm/mcp-servers first)

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "browser/client.hpp"
#include "browser_tools/page_ops.hpp"
#include "support/chromium.hpp"
#include "support/http_server.hpp"
#include "utils/asio_runtime.hpp"
#include "utils/process.hpp"

namespace {

using namespace velkor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const fs::path kSource = VELKOR_SOURCE_DIR;
const fs::path kNpm = kSource / "tests/npm/playwright-peer";
// The MCP client the Playwright MCP server is spoken to with.
const fs::path kMcpSdk = kSource / "tests/npm/mcp-servers";

// The pages made to cost, as hostile.html's queries.
constexpr std::array kHostilePages{"labelled=2500", "labelled=10000", "labelled=40000", "nested=1", "nested=4"};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

struct Tools {
  Runtime& rt;
  browser::BrowserClient& client;
  browser_tools::OperationOptions options;

  // The tool's output, and how long it took.
  std::pair<double, std::string> call(const char* name, Json arguments) {
    const auto t0 = Clock::now();
    auto answer = rt.block_on(browser_tools::run_operation(client, name, std::move(arguments), options), 120s);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!answer || !answer->outcome || !answer->outcome->success) {
      std::fprintf(stderr, "%s failed\n", name);
      return {ms, {}};
    }
    return {ms, answer->outcome->output.value_or("")};
  }
  std::pair<double, std::size_t> snapshot(const std::string& url, int runs) {
    (void)call("browser_navigate", Json{{"url", url}});
    std::vector<double> times;
    std::size_t chars = 0;
    for (int i = 0; i < runs; ++i) {
      auto [ms, text] = call("browser_snapshot", Json::object());
      times.push_back(ms);
      chars = text.size();
      // The page's title and address, which ariaSnapshot does not give, apart.
      first_line = text.substr(0, text.find('\n')).size() + 1;
    }
    return {median(times), chars};
  }
  std::size_t first_line = 0;
};

// One peer's run on a browser of its own: the script in bench/browser given `leading` arguments, then the
// browser's DevTools address, the site and the runs; its one JSON line, or nothing (said on stderr).
std::optional<Json> peer_run(const char* peer, const char* script, std::vector<std::string> leading,
                             const std::string& base, int runs) {
  testing::HeadlessChromium chrome;
  std::vector<std::string> args{(kSource / "bench/browser" / script).string()};
  for (auto& a : leading) args.push_back(std::move(a));
  for (std::string a : {chrome.ws_url(), base, std::to_string(runs)}) args.push_back(std::move(a));
  auto ran = run_capture("node", std::move(args), 600s);
  if (!ran || !ran->status.success()) {
    std::fprintf(stderr, "%s run failed: %s\n", peer, ran ? ran->err.c_str() : ran.error().to_string().c_str());
    return std::nullopt;
  }
  Json j = Json::parse(ran->out, nullptr, false);
  if (j.is_discarded()) {
    std::fprintf(stderr, "%s answered no JSON line: %s\n", peer, ran->out.c_str());
    return std::nullopt;
  }
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : 10;
  testing::HttpServer site;
  for (const auto& entry : fs::directory_iterator(kSource / "tests/fixtures/browser_site")) {
    std::ifstream in(entry.path(), std::ios::binary);
    site.reply("GET", "/" + entry.path().filename().string(), 200,
               std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
               {{"Content-Type", "text/html"}});
  }
  std::string base = site.url("/");
  base.pop_back();
  testing::HeadlessChromium chrome;
  Runtime rt(2);
  if (!rt.start()) return 1;
  auto client = browser::BrowserClient::create();
  if (!client) return 1;
  auto connected = rt.block_on(browser::connect_and_pump(chrome.ws_url(), {}, 30s), 60s);
  if (!connected || !*connected) return 1;
  client->browser = **connected;
  Tools tools{rt, *client, {}};

  const auto typical = tools.snapshot(base + "/login.html", runs);
  const std::size_t typical_page_line = tools.first_line;
  const auto budgeted = tools.snapshot(base + "/rows.html", runs);
  tools.options.snapshot_budget = std::size_t{1} << 24;  // the whole page, for the same content as the peer's
  const auto whole = tools.snapshot(base + "/rows.html", runs);
  (void)tools.call("browser_navigate", Json{{"url", base + "/search.html"}});
  // Each search re-renders its results, so the click's change check ends on the change and not at its bound.
  std::vector<double> clicks, types;
  for (int i = 0; i < runs; ++i) {
    types.push_back(tools.call("browser_type", Json{{"selector", "#q"}, {"text", i % 2 ? "tea" : "te"}}).first);
    clicks.push_back(tools.call("browser_click", Json{{"selector", "#go"}, {"snapshot", false}}).first);
  }
  // A menu bar whose submenus open under a resting pointer: the click rests the pointer there first.
  (void)tools.call("browser_navigate", Json{{"url", base + "/menu.html"}});
  std::vector<double> menu_clicks;
  for (int i = 0; i < runs; ++i) {
    menu_clicks.push_back(
        tools.call("browser_click", Json{{"selector", fmt::format("#bar > li:nth-child({})", i % 2 + 1)}, {"snapshot", false}})
            .first);
  }
  fmt::print("velkor     map: typical {:6.1f} ms {:6} chars ({} without its line of title and address)   3,000 rows "
             "whole {:7.1f} ms {:7} chars   within budget {:6.1f} ms {:6} chars   click {:6.1f} ms   type {:6.1f} ms\n",
             typical.first, typical.second, typical.second - typical_page_line, whole.first, whole.second, budgeted.first,
             budgeted.second, median(clicks), median(types));
  fmt::print("velkor     click on a menu that opens under the pointer {:6.1f} ms\n", median(menu_clicks));
  tools.options.snapshot_budget = browser_tools::kSnapshotBudget;
  std::vector<std::pair<std::string, std::pair<double, std::size_t>>> hostile;
  for (const char* page : kHostilePages) hostile.emplace_back(page, tools.snapshot(base + "/hostile.html?" + page, 3));
  (void)rt.block_on(client->close(), 30s);

  for (const auto& needed : {kNpm / "node_modules/playwright-core", kNpm / "node_modules/@playwright/mcp",
                              kMcpSdk / "node_modules/@modelcontextprotocol/sdk"}) {
    if (!fs::exists(needed)) {
      std::fprintf(stderr, "missing %s: run npm ci in its folder (scripts/install-deps.sh --npm)\n", needed.c_str());
      return 1;
    }
  }
  const auto j = peer_run("playwright", "tools_bench.mjs", {kNpm.string()}, base, runs);
  if (!j) return 1;
  fmt::print("playwright ariaSnapshot: typical {:6.1f} ms {:6} chars   3,000 rows {:7.1f} ms {:7} chars   "
             "locator.click {:6.1f} ms   locator.fill {:6.1f} ms\n",
             (*j)["typical_ms"].get<double>(), (*j)["typical_chars"].get<std::size_t>(), (*j)["rows_ms"].get<double>(),
             (*j)["rows_chars"].get<std::size_t>(), (*j)["click_ms"].get<double>(), (*j)["fill_ms"].get<double>());
  fmt::print("playwright locator.click on the same menu {:6.1f} ms\n", j->value("menu_click_ms", -1.0));
  fmt::print("hostile pages (map within the budget; ariaSnapshot whole):\n");
  const Json peer_hostile = j->value("hostile", Json::object());
  for (const auto& [page, mine] : hostile) {
    const Json theirs = peer_hostile.value(page, Json::object());
    const std::string peer_figure =
        theirs.contains("over") ? fmt::format("over its {} ms bound", theirs["over"].get<std::int64_t>())
        : theirs.contains("ms") && theirs["ms"].is_number()
            ? fmt::format("{:8.1f} ms {:9} chars", theirs["ms"].get<double>(), theirs.value("chars", std::size_t{0}))
            : std::string("not measured");
    fmt::print("  {:16}  velkor {:8.1f} ms {:6} chars   playwright {}\n", page, mine.first, mine.second, peer_figure);
  }

  // Playwright MCP, the model's peer of these tools, on a browser of its own: its snapshot tool and its click
  // (which answers with a snapshot of the page after it, as the tools' click answers with the map's changes).
  const auto m = peer_run("playwright MCP", "mcp_bench.mjs", {kNpm.string(), kMcpSdk.string()}, base, runs);
  if (!m) return 1;
  fmt::print("playwright MCP browser_snapshot: typical {:6.1f} ms {:6} chars   3,000 rows {:7.1f} ms {:7} chars   "
             "browser_click {:6.1f} ms   on the menu {:6.1f} ms\n",
             (*m)["typical_ms"].get<double>(), (*m)["typical_chars"].get<std::size_t>(), (*m)["rows_ms"].get<double>(),
             (*m)["rows_chars"].get<std::size_t>(), (*m)["click_ms"].get<double>(), (*m)["menu_click_ms"].get<double>());
  return 0;
}
