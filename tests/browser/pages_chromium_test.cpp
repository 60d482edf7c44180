// Pages of the managed headless Chromium: set-up of a new page (automation marker hidden, downloads into the
// profile's folder), navigation with its bounded load wait, evaluation, tabs; the download set-up against a
// scripted browser that refuses it; the shared slot's busy text; the web tools' browser stage.

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "browser/cdp_commands.hpp"
#include "browser/client.hpp"
#include "browser/launch_args.hpp"
#include "browser/process_scan.hpp"
#include "browser/shared.hpp"
#include "coro_run.hpp"
#include "scripted_cdp_server.hpp"
#include "support/chromium.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "web_tools/web_extract.hpp"

namespace velkor::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run;

constexpr std::chrono::milliseconds kSlowMachineStartup = std::chrono::minutes(2);

const char* const kScriptRenderedPage = R"(<!doctype html><html><head><title>Rendered</title></head><body>
<div id="out"></div>
<script>
  setTimeout(() => {
    document.getElementById('out').textContent = 'Text the script wrote: ' + 'lorem ipsum '.repeat(300);
  }, 50);
</script></body></html>)";

struct PagesTest : ::testing::Test {
  testing::TempHome home;
  testing::LogCapture log{nullptr, "velkor=debug,velkor_browser=debug"};
  test::StartedRuntime runtime;
  Runtime& rt = runtime.rt;
  testing::HttpServer site;

  PagesTest() {
    site.reply("GET", "/page", 200, "<html><head><title>First</title></head><body>hello</body></html>",
               {{"Content-Type", "text/html"}});
    site.reply("GET", "/rendered", 200, kScriptRenderedPage, {{"Content-Type", "text/html"}});
    site.reply("GET", "/report.csv", 200, "a,b\n1,2\n",
               {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment; filename=\"report.csv\""}});
    // The document arrives, but one of its images never does: the load event never fires.
    site.reply("GET", "/never", 200, "<html><head><title>Never</title></head><body><img src=\"/hang\"></body></html>",
               {{"Content-Type", "text/html"}});
    site.route("GET", "/hang", [](const testing::ReceivedRequest&, testing::HttpResponder& out) {
      (void)out.pause(std::chrono::minutes(10));  // woken when the server stops
    });
    // A page that opens a popup on a private address, and a hop that redirects to one.
    site.reply("GET", "/opens-private", 200,
               "<html><head><title>Opener</title></head><body><script>window.open('http://10.0.0.1/secret')</script></body></html>",
               {{"Content-Type", "text/html"}});
    site.reply("GET", "/hop-private", 302, "", {{"Location", "http://10.0.0.1/secret"}});
  }
  // The web tools' guard with loopback allowed for the test site: private addresses stay refused.
  static RequestCheck guard() {
    return [](std::string_view url) -> std::optional<std::string> {
      auto checked = web::check_ssrf(url, web::GuardOptions{.allow_private = false, .allow_loopback = true}, web::system_resolver());
      return checked ? std::nullopt : std::optional<std::string>(checked.error());
    };
  }

  BrowserClient launched(RequestCheck check = {}) {
    auto c = BrowserClient::create();
    if (!c) throw std::runtime_error(c.error().to_string());
    c->request_check = std::move(check);
    c->monitor_lister = [] { return Result<std::vector<MonitorSize>>(std::vector<MonitorSize>{{1280, 800}}); };
    c->tunables.startup_deadline = kSlowMachineStartup;
    auto r = run(rt, c->launch(true));
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*c);
  }
  Json eval(BrowserClient& c, std::string expression) {
    auto r = run(rt, c.evaluate(std::move(expression)));
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
  }
  void close(BrowserClient& c) { run(rt, c.close()); }
};

TEST_F(PagesTest, NewPagesHideTheMarkerNavigateEvaluateAndDownload) {
  auto client = launched();
  auto page = run(rt, client.get_or_create_page());
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  EXPECT_EQ(eval(client, "typeof navigator.webdriver"), "undefined");
  EXPECT_TRUE(client.download_setup_done && client.download_dir_confirmed);
  EXPECT_FALSE(client.download_warning);
  EXPECT_TRUE(fs::is_directory(client.download_dir));
  EXPECT_TRUE(test::wait_logged(log, "[Browser] Download dir set to: " + client.download_dir.string()));
  // The current page is kept as it is.
  EXPECT_EQ(*run(rt, client.get_or_create_page()), *page);

  auto went = run(rt, client.navigate(site.url("/page")));
  ASSERT_TRUE(went.has_value()) << went.error().to_string();
  EXPECT_EQ(*went, fmt::format("Navigated to {}. Title: First", site.url("/page")));
  EXPECT_EQ(eval(client, "typeof navigator.webdriver"), "undefined");
  EXPECT_EQ(eval(client, "return await new Promise(r => setTimeout(() => r(document.title + '!'), 20))"), "First!");
  EXPECT_EQ(eval(client, "1 + 1"), 2);
  auto thrown = run(rt, client.evaluate("(() => { throw new Error('nope'); })()"));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind(), BrowserError::Kind::Execution);
  EXPECT_NE(thrown.error().text().find("nope"), std::string::npos);

  // A file the server sends as an attachment lands in the profile's downloads folder.
  (void)eval(client, fmt::format("location.href = '{}'; 0", site.url("/report.csv")));
  const fs::path saved = client.download_dir / "report.csv";
  for (int i = 0; i < 3000 && !fs::exists(saved); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(saved));

  // A tab opened later is set up too; switching back re-tries nothing once the folder was accepted.
  const std::string first_tab = page.value()->cdp.target_id();
  auto tab = run(rt, client.new_tab(site.url("/page")));
  ASSERT_TRUE(tab.has_value()) << tab.error().to_string();
  EXPECT_NE(*tab, first_tab);
  EXPECT_EQ(eval(client, "typeof navigator.webdriver"), "undefined");
  ASSERT_TRUE(run(rt, client.switch_tab(first_tab)).has_value());
  EXPECT_EQ(client.page->cdp.target_id(), first_tab);
  EXPECT_EQ(log.matching("[Browser] Download dir set to: ").size(), 1u);

  // reconnect: a new connection, its first page set up again.
  const auto old_connection = client.browser;
  ASSERT_TRUE(run(rt, client.reconnect()).has_value());
  EXPECT_NE(client.browser, old_connection);
  EXPECT_TRUE(client.page && client.download_setup_done && client.download_dir_confirmed);
  EXPECT_EQ(eval(client, "typeof navigator.webdriver"), "undefined");
  ASSERT_TRUE(run(rt, client.bring_to_front()).has_value());
  close(client);
}

TEST_F(PagesTest, APageThatNeverFinishesLoadingEndsWithinTheBound) {
  auto client = launched();
  client.page_load_budget = 1500ms;
  const auto started = std::chrono::steady_clock::now();
  auto went = run(rt, client.navigate(site.url("/never")), 60s);
  ASSERT_TRUE(went.has_value()) << went.error().to_string();
  EXPECT_EQ(*went, fmt::format("Navigated to {} (still loading after 1.5s). Title: Never", site.url("/never")));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_TRUE(test::wait_logged(log, "had not finished loading after 1500 ms"));
  // The page still serves.
  EXPECT_EQ(eval(client, "document.title"), "Never");
  close(client);
}

// The managed browser holds the popups its pages open to the check from their first request, as it does the
// page's own redirects.
TEST_F(PagesTest, PopupsAndRedirectsOfTheManagedBrowserAreHeldToTheCheck) {
  auto client = launched(guard());
  auto refused = run(rt, client.navigate(site.url("/hop-private")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("Request to http://10.0.0.1 refused: SSRF blocked"), std::string::npos)
      << refused.error().to_string();

  ASSERT_TRUE(run(rt, client.navigate(site.url("/opens-private"))).has_value());
  std::string notes;
  const bool seen = testing::wait_until([&] {
    for (const auto& n : client.page->connection_notes->take()) notes += n + "\n";
    return notes.find("Request to http://10.0.0.1 refused: SSRF blocked") != std::string::npos;
  }, 60s);
  EXPECT_TRUE(seen) << notes;
  close(client);
}

// The browser's refusal of a command, on the session the command came on.
void refuse(test::Ws& ws, const Json& request) {
  Json answer{{"id", request["id"]}};
  if (request.contains("sessionId")) answer["sessionId"] = request["sessionId"];
  answer["error"] = {{"code", -32000}, {"message", "Not allowed"}};
  test::send_text(ws, dump_compact(answer));
}

// A browser that accepts everything but the download folder.
void refusing_browser(test::Ws& ws, std::atomic<int>& download_requests, Json& last_params) {
  for (;;) {
    const Json r = test::read_request(ws);
    const std::string method = r.value("method", "");
    if (method == "Target.getTargets") {
      test::reply(ws, r, {{"targetInfos", Json::array({Json{{"targetId", "T1"}, {"type", "page"}, {"url", "about:blank"}}})}});
    } else if (method == "Target.attachToTarget") {
      test::reply(ws, r, {{"sessionId", "S1"}});
    } else if (method == "Page.addScriptToEvaluateOnNewDocument") {
      test::reply(ws, r, {{"identifier", "1"}});
    } else if (method == "Runtime.evaluate") {
      test::reply(ws, r, {{"result", {{"type", "undefined"}}}});
    } else if (method == "Browser.setDownloadBehavior") {
      last_params = r["params"];
      ++download_requests;
      refuse(ws, r);
    } else {
      test::reply(ws, r, Json::object());
    }
  }
}

TEST_F(PagesTest, ARefusedDownloadFolderKeepsItsWarningAndIsRetriedOnlyByEnsure) {
  std::atomic<int> requests{0};
  Json params;
  test::ScriptedCdpServer browser([&](test::Ws& ws) { refusing_browser(ws, requests, params); });
  auto c = BrowserClient::create();
  ASSERT_TRUE(c.has_value());
  auto& client = *c;
  // Without a page there is nothing to configure.
  auto none = run(rt, client.configure_download_dir());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "No page open. Call navigate() first.");
  run(rt, client.ensure_download_behavior());
  EXPECT_TRUE(test::wait_logged(log, "[Browser] ensure_download_behavior failed: No page open. Call navigate() first."));
  EXPECT_FALSE(client.download_setup_done);

  auto connected = run(rt, connect_and_pump(browser.url(), {}, 10s));
  ASSERT_TRUE(connected.has_value());
  client.browser = *connected;
  ASSERT_TRUE(run(rt, client.get_or_create_page()).has_value());
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(dump_compact(params), dump_compact(Json{{"behavior", "allow"},
                                                    {"downloadPath", client.download_dir.string()},
                                                    {"eventsEnabled", true}}));
  EXPECT_TRUE(client.download_setup_done);
  EXPECT_FALSE(client.download_dir_confirmed);
  ASSERT_TRUE(client.download_warning);
  EXPECT_EQ(*client.download_warning,
            fmt::format("download directory could not be configured via CDP (browser error -32000: Not allowed); downloads land in Chrome's "
                        "default download folder, not {}",
                        client.download_dir.string()));
  EXPECT_TRUE(test::wait_logged(
      log, "[Browser] Failed to set download dir via CDP: browser error -32000: Not allowed. Downloads will use Chrome default."));

  // Taking the page again sends nothing; ensure tries again and keeps the warning.
  ASSERT_TRUE(run(rt, client.get_or_create_page()).has_value());
  EXPECT_EQ(requests.load(), 1);
  run(rt, client.ensure_download_behavior());
  EXPECT_EQ(requests.load(), 2);
  EXPECT_TRUE(client.download_warning);
}

// A browser whose pages open in browser contexts and which refuses a context's download folder `refusals`
// times, then takes it.
void context_refusing_browser(test::Ws& ws, int refusals, std::atomic<int>& download_requests) {
  int targets = 0;
  for (;;) {
    const Json r = test::read_request(ws);
    const std::string method = r.value("method", "");
    if (method == "Target.createBrowserContext") {
      test::reply(ws, r, {{"browserContextId", "C1"}});
    } else if (method == "Target.getTargets") {
      test::reply(ws, r, {{"targetInfos", Json::array()}});
    } else if (method == "Target.createTarget") {
      test::reply(ws, r, {{"targetId", fmt::format("T{}", ++targets)}});
    } else if (method == "Target.attachToTarget") {
      test::reply(ws, r, {{"sessionId", "S" + r["params"].value("targetId", std::string())}});
    } else if (method == "Page.addScriptToEvaluateOnNewDocument") {
      test::reply(ws, r, {{"identifier", "1"}});
    } else if (method == "Runtime.evaluate") {
      test::reply(ws, r, {{"result", {{"type", "undefined"}}}});
    } else if (method == "Browser.setDownloadBehavior") {
      if (r["params"].value("browserContextId", std::string()) != "C1") {
        test::reply(ws, r, Json::object());
      } else if (++download_requests <= refusals) {
        refuse(ws, r);
      } else {
        test::reply(ws, r, Json::object());
      }
    } else {
      test::reply(ws, r, Json::object());
    }
  }
}

// The pages of a conversation (or of the agent in the user's own browser) live in a browser context of their
// own: a browser that refuses that context's download folder is told in the download listing's notice, and
// the next tab opened or switched to asks again until the browser takes it.
TEST_F(PagesTest, ARefusedContextDownloadFolderIsToldAndAskedAgain) {
  std::atomic<int> requests{0};
  test::ScriptedCdpServer browser([&](test::Ws& ws) { context_refusing_browser(ws, 2, requests); });
  auto c = BrowserClient::create();
  ASSERT_TRUE(c.has_value());
  auto& client = *c;
  auto connected = run(rt, connect_and_pump(browser.url(), {}, 10s));
  ASSERT_TRUE(connected.has_value());
  client.browser = *connected;
  client.enter_scope("a conversation");
  const std::string refused = fmt::format(
      "download directory could not be configured via CDP (browser error -32000: Not allowed); downloads land in "
      "Chrome's default download folder, not {}",
      client.download_dir.string());

  auto first = run(rt, client.get_or_create_page());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(client.download_notice(), refused);
  EXPECT_EQ(client.download_warning, std::nullopt);  // the default context was never asked

  auto second = run(rt, client.new_tab("about:blank"));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(client.download_notice(), refused);

  // Another scope's listing has nothing of this context's refusal.
  client.enter_scope("");
  EXPECT_EQ(client.download_notice(), std::nullopt);
  client.enter_scope("a conversation");

  // Taken at the third ask: the notice goes, and nothing more is asked.
  ASSERT_TRUE(run(rt, client.switch_tab((*first)->cdp.target_id())).has_value());
  EXPECT_EQ(requests.load(), 3);
  EXPECT_EQ(client.download_notice(), std::nullopt);
  ASSERT_TRUE(run(rt, client.switch_tab(*second)).has_value());
  EXPECT_EQ(requests.load(), 3);
}

// The egress proxy's rules with the web tools' guard that opens loopback (the test site) and nothing else
// that is not global.
net::EgressRules egress_to_loopback() {
  net::EgressRules rules;
  rules.resolve = web::system_resolver();
  rules.judge = [](const std::string&, std::uint16_t, const std::string& address) -> std::optional<std::string> {
    if (!web::is_restricted_address(address, web::GuardOptions{.allow_private = false, .allow_loopback = true})) return std::nullopt;
    return "SSRF blocked: " + address;
  };
  return rules;
}

// A client attached to `users_browser` as the user's own, its pages behind the egress proxy as the program
// holds them.
BrowserClient attached_to(test::StartedRuntime& runtime, const testing::HeadlessChromium& users_browser) {
  auto c = BrowserClient::create();
  if (!c) throw std::runtime_error(c.error().to_string());
  c->external_cdp_url = fmt::format("http://127.0.0.1:{}", users_browser.port());
  c->egress_rules = egress_to_loopback();
  if (auto attached = run(runtime.rt, c->launch(false)); !attached) throw std::runtime_error(attached.error().to_string());
  return std::move(*c);
}

// The agent's tabs in the user's own browser live in a browser context of the agent's: switching between them
// sets that context's downloads, and the user's own tabs keep saving where the user's browser saves them.
TEST_F(PagesTest, SwitchingTabsInTheUsersBrowserLeavesTheUsersDownloadsAlone) {
  testing::HeadlessChromium users_browser;
  auto client = attached_to(runtime, users_browser);
  auto first = run(rt, client.new_tab(site.url("/page")));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto second = run(rt, client.new_tab(site.url("/page")));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  auto back = run(rt, client.switch_tab(*first));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  ASSERT_TRUE(client.made_context({}).has_value() && !client.made_context({})->empty());

  // A tab of the user's own, in the browser's default context, downloads a file.
  auto own = run(rt, connect_and_pump(users_browser.ws_url(), {}, 10s));
  ASSERT_TRUE(own.has_value()) << own.error().to_string();
  auto opened = run(rt, (*own)->send("Target.createTarget", Json{{"url", site.url("/report.csv")}}));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  const fs::path agents = client.download_dir / "report.csv";
  const fs::path users = home.home() / "Downloads" / "report.csv";
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(agents) || fs::exists(users); }, 60s));
  EXPECT_FALSE(fs::exists(agents)) << "the user's download went into the agent's folder";
  EXPECT_TRUE(fs::exists(users));

  // The agent's own tab still downloads into its folder, and the user's file, told of on the same session
  // before it, is still where the user's browser saved it.
  (void)eval(client, fmt::format("location.href = '{}'; 0", site.url("/report.csv")));
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(agents); }, 60s));
  EXPECT_TRUE(fs::exists(users)) << "the user's download was moved";
  EXPECT_FALSE(fs::exists(client.download_dir / "report (1).csv"));
  close(client);
}

// Closing the browser while attached to the user's own: the agent's tabs go with its connection, the user's
// browser and the user's own tabs stay.
TEST_F(PagesTest, ClosingInTheUsersBrowserEndsOnlyTheAgentsTabs) {
  testing::HeadlessChromium users_browser;
  auto own = run(rt, connect_and_pump(users_browser.ws_url(), {}, 10s));
  ASSERT_TRUE(own.has_value()) << own.error().to_string();
  auto made = run(rt, (*own)->send("Target.createTarget", Json{{"url", site.url("/page")}}));
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  const std::string users_tab = made->value("targetId", std::string());
  // The targets the user's browser lists, or nothing once it no longer answers.
  auto listed = [&]() -> std::optional<std::vector<std::string>> {
    auto targets = run(rt, cdp::get_targets(**own, 5s));
    if (!targets) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& t : *targets) ids.push_back(t.target_id);
    return ids;
  };

  auto client = attached_to(runtime, users_browser);
  auto agents_tab = run(rt, client.new_tab(site.url("/page")));
  ASSERT_TRUE(agents_tab.has_value()) << agents_tab.error().to_string();
  ASSERT_TRUE(listed().has_value());

  close(client);
  EXPECT_FALSE(client.browser);
  ASSERT_TRUE(testing::wait_until([&] {
    const auto ids = listed();
    return !ids || std::ranges::find(*ids, *agents_tab) == ids->end();
  }, 30s));
  const auto after = listed();
  ASSERT_TRUE(after.has_value()) << "the user's browser was closed";
  EXPECT_NE(std::ranges::find(*after, users_tab), after->end());
  // The next launch attaches to it again.
  EXPECT_TRUE(run(rt, client.launch(false)).has_value());
  close(client);
}

TEST(AntiDetectionScript, IsTheFixedText) {
  EXPECT_EQ(kAntiDetectionScript.size(), 159u);
  EXPECT_TRUE(kAntiDetectionScript.starts_with("\n            Object.defineProperty(navigator, 'webdriver', {"));
  EXPECT_TRUE(kAntiDetectionScript.ends_with("\n            });\n        "));
  EXPECT_EQ(dump_compact(BrowserSetDownloadBehavior{"allow", std::nullopt, std::nullopt}.to_params()),
            R"({"behavior":"allow"})");
}

TEST(SharedSlot, AHeldSlotAnswersTheBusyTextAfterItsWait) {
  test::StartedRuntime runtime;
  auto slot = std::make_shared<shared::SharedClient>(ChromeSearch{}, 300ms);
  auto held = run(runtime.rt, shared::hold(slot));
  ASSERT_TRUE(held.has_value());
  auto waited = run(runtime.rt, shared::get_or_launch(slot, true));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(),
            "Browser automation is busy: another operation in this process has held the shared browser client for "
            "over 0.3s; retry later.");
}

TEST(SharedSlot, MissingBrowserIsUnavailable) {
  testing::TempDir root;
  testing::TempHome home;
  test::StartedRuntime runtime;
  ChromeSearch nowhere{root.path(), [](const std::vector<std::string>&) { return std::optional<std::string>(); }};
  auto slot = std::make_shared<shared::SharedClient>(nowhere);
  auto got = run(runtime.rt, shared::get_or_launch(slot, true));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("Browser automation unavailable: ")) << got.error();
  // Without a request check the render does not run at all.
  auto unguarded = run(runtime.rt, shared::fetch_via_browser(slot, "http://127.0.0.1:1/", 100));
  ASSERT_FALSE(unguarded.has_value());
  EXPECT_EQ(unguarded.error(),
            "CDP browser rendering unavailable: the managed browser's requests are not held to the address guard");
  slot->set_request_check([](std::string_view) { return std::optional<std::string>(); });
  // Nor while the browser's connections would not go out through the egress proxy.
  auto unproxied = run(runtime.rt, shared::fetch_via_browser(slot, "http://127.0.0.1:1/", 100));
  ASSERT_FALSE(unproxied.has_value());
  EXPECT_EQ(unproxied.error(), unguarded.error());
  slot->set_egress(egress_to_loopback());
  auto rendered = run(runtime.rt, shared::fetch_via_browser(slot, "http://127.0.0.1:1/", 100));
  ASSERT_FALSE(rendered.has_value());
  EXPECT_TRUE(rendered.error().starts_with("CDP browser rendering unavailable: no Chrome/Chromium/Edge installed."))
      << rendered.error();
}

// The shared client's requests held to the web tools' guard with loopback open, as the program holds them;
// ended by the test that used it (it stays for later work otherwise).
struct GuardedSharedClient {
  explicit GuardedSharedClient(web::GuardOptions guard) {
    shared::shared_client()->set_request_check([guard](std::string_view url) -> std::optional<std::string> {
      auto checked = web::check_ssrf(url, guard, web::system_resolver());
      return checked ? std::nullopt : std::optional<std::string>(checked.error());
    });
    shared::shared_client()->set_egress(egress_to_loopback());
  }
  ~GuardedSharedClient() {
    auto lease = shared::runtime().block_on(shared::hold(shared::shared_client()), 60s);
    EXPECT_TRUE(lease && *lease && (*lease)->client());
    if (!lease || !*lease || !(*lease)->client()) return;
    (void)shared::runtime().block_on((*lease)->client()->close(), 30s);
    (*lease)->slot_client().reset();
  }
};

TEST_F(PagesTest, WebToolsExtractAPageThatRendersByScript) {
  web::ExtractServices services;
  services.fetch.client = std::make_shared<const net::HttpClient>();
  services.fetch.guard = web::GuardOptions{.allow_private = false, .allow_loopback = true};
  // The browser's requests are held to the same guard as the direct fetch.
  const GuardedSharedClient shared_browser(services.fetch.guard);
  services.search_binding = [] { return std::expected<std::optional<config::SearchSourceBinding>, std::string>(std::nullopt); };
  services.reader_proxy = site.url("/reader");  // refused by its own check: never reached
  services.browser = shared::render_page_text;
  const auto result = web::run_extract_chain(site.url("/rendered"), 30'000, services);
  ASSERT_TRUE(result.success && result.output) << result.error.value_or("");
  EXPECT_NE(result.output->find("[via CDP browser render]"), std::string::npos) << *result.output;
  EXPECT_NE(result.output->find("Text the script wrote: lorem ipsum"), std::string::npos) << *result.output;
}

// The render's text is cut at a count of UTF-16 units, a character outside the Basic Multilingual Plane
// counting two; a count that falls between the two halves of one cuts before it, so what reaches the model
// is whole UTF-8. A count of 0 gives the empty text.
TEST_F(PagesTest, TheRenderCutsItsTextInUtf16UnitsAndNeverInsideACharacter) {
  // 中 文 (one unit each), 😀 (two), 尾 (one), 𠀀 (two: a Chinese character outside the BMP): seven units.
  site.reply("GET", "/wide", 200, "<!doctype html><html><head><title>Wide</title></head><body>中文😀尾𠀀</body></html>",
             {{"Content-Type", "text/html; charset=utf-8"}});
  const GuardedSharedClient shared_browser(web::GuardOptions{.allow_private = false, .allow_loopback = true});
  const struct {
    std::uint64_t max_chars;
    std::string text;
  } cases[] = {
      {0, ""},
      {3, "中文"},  // inside 😀
      {4, "中文😀"},
      {6, "中文😀尾"},  // inside 𠀀
      {7, "中文😀尾𠀀"},
      {1000, "中文😀尾𠀀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_chars);
    const auto rendered = shared::render_page_text(site.url("/wide"), c.max_chars, {});
    ASSERT_TRUE(rendered) << rendered.error();
    EXPECT_EQ(*rendered, c.text);
  }
}

// A page whose title and text hold halves of surrogate pairs renders at once, each half as U+FFFD; a
// page of the user's own browser evaluated there reads the same.
TEST_F(PagesTest, TheRenderOfAPageHoldingHalvesOfSurrogatePairsAnswersAtOnce) {
  site.reply("GET", "/halves", 200, R"(<!doctype html><html><head><title>Plain</title></head><body><p id="p"></p>
<script>
  document.title = 'Half \ud83d title';
  document.getElementById('p').textContent = 'High \ud83d, low \udc00, pair \ud83d\ude00, high at the end \ud83d';
  document.getElementById('p').setAttribute('data-half', '\udbff');
</script></body></html>)",
             {{"Content-Type", "text/html; charset=utf-8"}});
  {
    const GuardedSharedClient shared_browser(web::GuardOptions{.allow_private = false, .allow_loopback = true});
    const auto rendered = shared::render_page_text(site.url("/halves"), 1000, {});
    ASSERT_TRUE(rendered) << rendered.error();
    EXPECT_NE(rendered->find("High \uFFFD, low \uFFFD, pair \U0001F600, high at the end \uFFFD"), std::string::npos)
        << *rendered;
  }
  // The shared client's browser is closed with it: no other client can drive it, so this one starts its own.
  auto client = launched();
  auto went = run(rt, client.navigate(site.url("/halves")));
  ASSERT_TRUE(went.has_value()) << went.error().to_string();
  EXPECT_TRUE(went->ends_with("Title: Half \uFFFD title")) << *went;
  EXPECT_EQ(eval(client, "document.getElementById('p').dataset.half + document.title"), "\uFFFDHalf \uFFFD title");
  close(client);
}

}  // namespace
}  // namespace velkor::browser

namespace velkor::browser {
namespace {

// A browser left on the managed profile by an earlier run of the program connects by itself: a client whose
// browser must go out through its proxy does not take it over, but starts one that does; the page then
// loads through the proxy.
TEST_F(PagesTest, ABrowserLeftOnTheProfileWithoutTheProxyGivesWay) {
  auto c = BrowserClient::create();
  ASSERT_TRUE(c.has_value());
  testing::HeadlessChromium left(testing::ChromiumOptions{.profile = c->profile_dir});
  ASSERT_TRUE(testing::wait_until([&] { return BrowserClient::devtools_port_of(c->profile_dir).has_value(); }, 60s));
  c->egress_rules = egress_to_loopback();
  c->monitor_lister = [] { return Result<std::vector<MonitorSize>>(std::vector<MonitorSize>{{1280, 800}}); };
  c->tunables.startup_deadline = kSlowMachineStartup;
  auto launched = run(rt, c->launch(true));
  ASSERT_TRUE(launched.has_value()) << launched.error().to_string();
  ASSERT_TRUE(c->child && c->egress_proxy) << "the left browser was taken over";
  EXPECT_TRUE(testing::wait_until([&] { return ::kill(left.pid(), 0) != 0 || find_profile_browsers(c->profile_dir, list_processes()).size() == 1; }, 30s));
  const auto processes = list_processes();
  const auto pids = find_profile_browsers(c->profile_dir, processes);
  ASSERT_EQ(pids.size(), 1u);
  const auto it = std::ranges::find(processes, pids.front(), &ProcessInfo::pid);
  ASSERT_NE(it, processes.end());
  EXPECT_NE(std::ranges::find(it->args, egress_proxy_switch(c->egress_proxy->port())), it->args.end());
  auto went = run(rt, c->navigate(site.url("/page")));
  ASSERT_TRUE(went.has_value()) << went.error().to_string();
  EXPECT_EQ(*went, fmt::format("Navigated to {}. Title: First", site.url("/page")));
  run(rt, c->close());
}

// A page of many images through the egress proxy loads whole over a few kept server connections, not one
// per request.
TEST_F(PagesTest, APageOfManyImagesLoadsWholeOverAFewKeptConnections) {
  // A 1x1 GIF.
  static constexpr unsigned char kPixel[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00,
                                             0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c,
                                             0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  std::string images;
  for (int i = 0; i < 40; ++i) images += fmt::format("<img src=\"/pixel?n={}\">", i);
  site.reply("GET", "/images", 200, "<html><head><title>Images</title></head><body>" + images + "</body></html>",
             {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}});
  site.reply("GET", "/pixel", 200, std::string(reinterpret_cast<const char*>(kPixel), sizeof kPixel),
             {{"Content-Type", "image/gif"}, {"Cache-Control", "no-store"}});
  auto c = BrowserClient::create();
  ASSERT_TRUE(c.has_value());
  c->egress_rules = egress_to_loopback();
  c->monitor_lister = [] { return Result<std::vector<MonitorSize>>(std::vector<MonitorSize>{{1280, 800}}); };
  c->tunables.startup_deadline = kSlowMachineStartup;
  auto launched = run(rt, c->launch(true));
  ASSERT_TRUE(launched.has_value()) << launched.error().to_string();
  ASSERT_TRUE(c->egress_proxy);
  // Opens the page and checks that all 40 of its images arrived whole.
  auto every_image_loads = [&](const std::string& path, const std::string& title) {
    auto went = run(rt, c->navigate(site.url(path)));
    ASSERT_TRUE(went.has_value()) << went.error().to_string();
    EXPECT_EQ(*went, fmt::format("Navigated to {}. Title: {}", site.url(path), title));
    auto loaded = run(rt, c->evaluate("[...document.images].filter(i => i.complete && i.naturalWidth === 1).length"));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(*loaded, 40) << path;
  };
  const std::size_t before = site.connections_accepted();
  every_image_loads("/images", "Images");
  // The browser opens at most six connections to one server through a proxy: the proxy keeps as many.
  const auto requests = site.requests();
  EXPECT_GE(std::ranges::count(requests, std::string("/pixel"), &testing::ReceivedRequest::path), 40);
  EXPECT_LE(site.connections_accepted() - before, 8U);

  // A server that closes each connection right after its answer, which it gave as one to keep: every
  // image still loads, each request going on a new connection once the kept one is found closed.
  std::string closing;
  for (int i = 0; i < 40; ++i) closing += fmt::format("<img src=\"/pixel-then-close?n={}\">", i);
  site.reply("GET", "/closing", 200, "<html><head><title>Closing</title></head><body>" + closing + "</body></html>",
             {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}});
  site.route("GET", "/pixel-then-close", [](const testing::ReceivedRequest&, testing::HttpResponder& out) {
    out.respond(200, {{"Content-Type", "image/gif"}, {"Cache-Control", "no-store"}},
                std::string_view(reinterpret_cast<const char*>(kPixel), sizeof kPixel));
    out.drop();
  });
  every_image_loads("/closing", "Closing");
  run(rt, c->close());
}

}  // namespace
}  // namespace velkor::browser
