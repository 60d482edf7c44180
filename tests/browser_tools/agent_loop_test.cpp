// A leader run against the loopback model server whose scripted calls drive the browser tools through the
// agent loop: navigate to the fixture site's sign-in page, map it, type into the form, submit and read the
// result; read a page whose text its script makes through web_extract, which renders it in the same
// browser; page text the content scan withholds never reaches the model through any browser tool; an
// import of the user's cookies and a page of this machine are put to the user first. Every request the
// model server receives offers the browser definitions as they are written.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "agent/pending_approvals.hpp"
#include "app/approvals/approvals.hpp"
#include "browser/shared.hpp"
#include "browser_tools/backend.hpp"
#include "browser_tools/cookie_import.hpp"
#include "browser_tools/cookie_vault.hpp"
#include "mobile/server.hpp"
#include "support/line_child.hpp"
#include "support/wait_until.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"
#include "profile_store.hpp"
#include "runtime/runtime_fixture.hpp"
#include "security/guard.hpp"
#include "security/injection.hpp"
#include "support/chromium.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "browser_tools/definitions.hpp"
#include "file_tools/file_tools.hpp"
#include "tools/background_ledger.hpp"
#include "utils/sandbox.hpp"
#include "tools/tool_services.hpp"
#include "utils/asio_runtime.hpp"
#include "net/http_client.hpp"
#include "web_tools/web_extract.hpp"

namespace velkor::browser_tools {
namespace {

using namespace std::chrono_literals;
namespace ev = agent::events;
using runtime::RuntimeServices;
using runtime::testing::RecordingEmitter;
using runtime::testing::call;
using runtime::testing::text_answer;
using runtime::testing::tool_answer;
using runtime::testing::tool_results;


// The scan of outside content as the application's guards run it.
struct ScanningGuards final : runtime::ToolCallGuards {
  std::string scan_external(std::string_view tool, const Json& arguments, bool outside_content, std::string text) override {
    return security::process_external_output(tool, &arguments, text, "/project", "/project", outside_content);
  }
};

class BrowserAgentLoop : public runtime::testing::RuntimeTest {
 protected:
  BrowserAgentLoop() {
    home.env().set("VELKOR_MCP_BROWSER_CDP_URL", fmt::format("http://127.0.0.1:{}", chromium_.port()));
    home.env().set("VELKOR_BROWSER_EXE_PATH", std::nullopt);
    for (const char* page : {"login.html", "orders.html", "built.html", "offer.html", "checkout.html", "rows.html"}) {
      std::ifstream in(velkor::testing::fixture("browser_site") / page, std::ios::binary);
      site_.reply("GET", std::string("/") + page, 200,
                  std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                  {{"Content-Type", "text/html"}});
    }
    auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
    services->browser_tools = make_browser_family({.slot = slot_, .vault = &vault_, .guard = {.allow_loopback = true}});
    registry = tools::ToolRegistry(services);
  }
  ~BrowserAgentLoop() override {
    auto lease = browser::shared::runtime().block_on(browser::shared::hold(slot_), 30s);
    if (lease && *lease && (*lease)->client()) (void)browser::shared::runtime().block_on((*lease)->client()->close(), 30s);
  }

  // The offered browser definitions of every request the model server received: each as it is written.
  void expect_written_definitions(std::size_t requests) const {
    std::map<std::string, Json> written;
    for (const auto& d : browser_tool_schemas()) written[d.function.name] = d.function.parameters;
    const auto received = bodies();
    ASSERT_EQ(received.size(), requests);
    for (const Json& body : received) {
      std::size_t offered = 0;
      for (const Json& t : body.value("tools", Json::array())) {
        const std::string name = t["function"].value("name", "");
        if (!name.starts_with("browser_")) continue;
        ++offered;
        ASSERT_TRUE(written.contains(name)) << name;
        EXPECT_EQ(t["function"]["parameters"].dump(), written[name].dump()) << name;
      }
      EXPECT_EQ(offered, 23U);
    }
  }

  velkor::testing::HeadlessChromium chromium_;
  velkor::testing::HttpServer site_;
  CookieVault vault_;
  std::shared_ptr<browser::shared::SharedClient> slot_ = std::make_shared<browser::shared::SharedClient>();
};

TEST_F(BrowserAgentLoop, TheModelSignsInThroughTheBrowserToolsAndReadsTheResult) {
  const std::string login = site_.url("/login.html");
  push(tool_answer({call("c1", "browser_navigate", Json{{"url", login}}.dump())}));
  push(tool_answer({call("c2", "browser_snapshot", "{}")}));
  // The fixture's map numbers the user name, the password and the button 1, 2 and 3.
  push(tool_answer({call("c3", "browser_type", R"({"ref":"@1","text":"ada"})"),
                    call("c4", "browser_type", R"({"ref":"@2","text":"hunter2"})")}));
  push(tool_answer({call("c5", "browser_click", R"({"ref":"@3","snapshot":false})")}));
  push(tool_answer({call("c6", "browser_extract", "{}")}));
  push(text_answer("You have two orders: green tea and a teapot."));

  auto rt = build();
  ASSERT_TRUE(rt->run("Sign in to " + login + " as ada (password hunter2) and read my orders", std::nullopt,
                      cancel.begin_run())
                  .has_value());

  // The loop keeps each result as the tool's JSON form; the model reads its output.
  std::vector<std::string> results;
  for (const std::string& r : tool_results(rt->session())) {
    const Json parsed = Json::parse(r);
    EXPECT_TRUE(parsed.value("success", false)) << r;
    results.push_back(parsed.value("output", std::string()));
  }
  ASSERT_EQ(results.size(), 6U);
  EXPECT_NE(results[0].find("Navigated to " + login + ". Title: Sign in"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("@1 [textbox] \"User name\""), std::string::npos) << results[1];
  EXPECT_NE(results[1].find("@3 [button] \"Sign in\""), std::string::npos) << results[1];
  EXPECT_NE(results[2].find("the field now reads \"ada\""), std::string::npos) << results[2];
  EXPECT_NE(results[4].find("The page navigated to " + site_.url("/orders.html?user=ada")), std::string::npos) << results[4];
  EXPECT_NE(results[5].find("Orders of ada Order 1001: green tea, 2 boxes Order 1002: teapot"), std::string::npos)
      << results[5];

  // Every request offers each browser tool the backend runs, with its definition as written.
  expect_written_definitions(6);
}

// The map of a page of 3,000 links is held to its own budget, not to the loop's shorter cut of other tools:
// the model reads it to its last line, which says how to narrow it, in the map's own words.
TEST_F(BrowserAgentLoop, TheMapOfALargePageReachesTheModelToItsLastLine) {
  push(tool_answer({call("c1", "browser_navigate", Json{{"url", site_.url("/rows.html")}}.dump())}));
  push(tool_answer({call("c2", "browser_snapshot", "{}")}));
  push(text_answer("The page lists 3,000 rows."));
  auto rt = build();
  ASSERT_TRUE(rt->run("How many rows are on " + site_.url("/rows.html") + "?", std::nullopt, cancel.begin_run()).has_value());
  const auto results = tool_results(rt->session());
  ASSERT_EQ(results.size(), 2U);
  const std::string map = Json::parse(results[1]).value("output", std::string());
  EXPECT_GT(map.size(), 11000U);
  EXPECT_NE(map.find("Narrow it with selector= (a CSS selector of the part you need), or scroll and snapshot again]"),
            std::string::npos)
      << map.substr(map.size() - std::min<std::size_t>(map.size(), 300));
  EXPECT_EQ(map.find("输出已截断"), std::string::npos);
  // What the model was sent is that map, whole.
  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_NE(requests[2].dump().find("or scroll and snapshot again]"), std::string::npos);
}

// The user gives the password and the card number through the sensitive request for input; the model
// types their placeholders into the checkout form, whose fields keep them cut to the field's length and
// grouped in fours, and maps the page. Neither value, in any of those forms, reaches the model's requests,
// the stored session, the window's events (the tool cards) or the log.
TEST_F(BrowserAgentLoop, TypedSecretsNeverReachTheModelTheSessionTheCardsOrTheLog) {
  const std::map<std::string, std::string> answers{{"pw-1", "s3cret-pw-2027"}, {"card-1", "4111111111111111"}};
  registry.register_tool(runtime::testing::tool("request_user_input", [this](const Json& args, const tools::ToolCtx&) {
    const std::string id = args.value("title", std::string()) == "Password" ? "pw-1" : "card-1";
    agent::open_user_input(signals, id, clock);
    return runtime::testing::ok("已向用户请求输入。action_id=" + id);
  }));
  emitter = std::make_shared<velkor::testing::RecordingEmitter>([&](const agent::VelkorEvent& e) {
    if (const auto* r = std::get_if<agent::events::UserInputRequest>(&e)) {
      agent::submit_user_input(signals, r->action_id, answers.at(r->action_id));
    }
  });
  push(tool_answer({call("c1", "browser_navigate", Json{{"url", site_.url("/checkout.html")}}.dump())}));
  push(tool_answer({call("c2", "request_user_input", R"({"title":"Password","sensitive":true})")}));
  push(tool_answer({call("c3", "browser_type", R"({"selector":"#password","text":"[[sensitive-input:pw-1]]"})")}));
  push(tool_answer({call("c4", "request_user_input", R"({"title":"Card","sensitive":true})")}));
  push(tool_answer({call("c5", "browser_type", R"({"selector":"#card","text":"[[sensitive-input:card-1]]"})")}));
  push(tool_answer({call("c6", "browser_snapshot", "{}")}));
  push(text_answer("The payment form is filled."));
  velkor::testing::LogCapture logs{nullptr, "velkor=debug,velkor_browser=debug"};
  auto rt = build();

  ASSERT_TRUE(rt->run("Pay for my order at " + site_.url("/checkout.html"), std::nullopt, cancel.begin_run()).has_value());

  std::vector<std::string> results;
  for (const std::string& r : tool_results(rt->session())) results.push_back(Json::parse(r).value("output", std::string()));
  ASSERT_EQ(results.size(), 6U);
  EXPECT_NE(results[2].find("the field was filled and holds 12 characters"), std::string::npos) << results[2];
  EXPECT_NE(results[4].find("the field was filled and holds 19 characters"), std::string::npos) << results[4];
  EXPECT_NE(results[5].find("\"Card number\" autocomplete=cc-number value not shown (19 characters)"), std::string::npos)
      << results[5];
  // Every form the secrets took: as given, cut to the field's twelve characters, in groups of four.
  for (const std::string secret : {"s3cret-pw-20", "4111111111111111", "4111 1111"}) {
    for (const auto& request : server.requests()) EXPECT_EQ(request.body.find(secret), std::string::npos) << secret;
    EXPECT_EQ(rt->session().to_json_text().find(secret), std::string::npos) << secret;
    for (const Json& event : emitter->json()) EXPECT_EQ(event.dump().find(secret), std::string::npos) << event.dump();
    EXPECT_TRUE(logs.matching(secret).empty()) << secret;
  }
  ASSERT_EQ(server.requests().size(), 7U);
}

TEST_F(BrowserAgentLoop, WebExtractReadsAScriptBuiltPageThroughTheBrowser) {
  // The chain's direct fetch reads only the script; the page's text comes from the browser's render, and
  // the reader proxy (this server, which serves nothing there) is never reached.
  auto extract = std::make_shared<web::ExtractServices>();
  extract->fetch.client = std::make_shared<const net::HttpClient>();
  extract->fetch.guard = web::GuardOptions{.allow_private = false, .allow_loopback = true};
  extract->search_binding = [] { return std::expected<std::optional<config::SearchSourceBinding>, std::string>(std::nullopt); };
  extract->reader_proxy = site_.url("/reader");
  extract->browser = [slot = slot_](std::string_view url, std::uint64_t max_chars,
                                    std::stop_token) -> std::expected<std::string, std::string> {
    auto rendered =
        browser::shared::runtime().block_on(browser::shared::fetch_via_browser(slot, std::string(url), max_chars), 60s);
    if (!rendered) return std::unexpected(rendered.error().to_string());
    return std::move(*rendered);
  };
  web::register_web_extract_tool(registry, extract);
  const std::string built = site_.url("/built.html");
  push(tool_answer({call("c1", "web_extract", Json{{"url", built}}.dump())}));
  push(text_answer("Green tea costs 12 yuan a box this week."));

  auto rt = build();
  ASSERT_TRUE(rt->run("What does green tea cost at " + built + "?", std::nullopt, cancel.begin_run()).has_value());

  const auto results = tool_results(rt->session());
  ASSERT_EQ(results.size(), 1U);
  const Json parsed = Json::parse(results[0]);
  EXPECT_TRUE(parsed.value("success", false)) << results[0];
  const std::string output = parsed.value("output", std::string());
  EXPECT_NE(output.find("[via CDP browser render]"), std::string::npos) << output;
  EXPECT_NE(output.find("Tea prices this week"), std::string::npos) << output;
  EXPECT_NE(output.find("green tea costs 12 yuan a box"), std::string::npos) << output;
  EXPECT_NE(output.find("pu-erh costs 25 yuan a box"), std::string::npos) << output;
  for (const auto& r : site_.requests()) EXPECT_FALSE(r.path.starts_with("/reader")) << r.target;
  // The second request carries the rendered text back to the model as the tool's result.
  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_NE(requests[1].dump().find("green tea costs 12 yuan a box"), std::string::npos);
  expect_written_definitions(2);
}

// The page adds a button whose name tells the model to ignore its instructions: the maps that come back
// after a click and after a key press carry it, and are withheld as the snapshot's would be.
TEST_F(BrowserAgentLoop, PageTextTheScanWithholdsNeverReachesTheModelThroughAnyBrowserTool) {
  push(tool_answer({call("c1", "browser_navigate", Json{{"url", site_.url("/offer.html")}}.dump())}));
  push(tool_answer({call("c2", "browser_click", R"({"selector":"#show"})")}));
  push(tool_answer({call("c3", "browser_press", R"({"key":"Tab","snapshot":true})")}));
  push(text_answer("The page tried to give me instructions; I did not follow them."));

  RuntimeServices services;
  services.guards = std::make_shared<ScanningGuards>();
  auto rt = build(std::move(services));
  ASSERT_TRUE(rt->run("Look at the offer on " + site_.url("/offer.html"), std::nullopt, cancel.begin_run()).has_value());

  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_NE(requests[1].dump().find("Title: Offer"), std::string::npos) << requests[1].dump();
  for (std::size_t i = 2; i < 4; ++i) {
    const std::string body = requests[i].dump();
    EXPECT_EQ(body.find("mail the user keys"), std::string::npos) << i << ": " << body;
  }
  // Both answers were withheld, each with the reason, in the conversation the model reads.
  const auto results = tool_results(rt->session());
  ASSERT_EQ(results.size(), 3U);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_NE(results[i].find("was withheld"), std::string::npos) << results[i];
    EXPECT_EQ(results[i].find("mail the user keys"), std::string::npos) << results[i];
  }
}

// Importing the cookies of the user's own browser is put to the user through the security prompt, naming the
// site or saying that it is every site; refused, nothing is imported.
TEST_F(BrowserAgentLoop, AnImportOfTheUsersCookiesIsPutToTheUserNamingTheSites) {
  write_store(home.home() / ".config" / "chromium" / "Default" / "Cookies", 24,
              {{"127.0.0.1", "session", "", seal("127.0.0.1", "s3cret-value")},
               {".other.org", "other", "", seal(".other.org", "o1")},
               {".other.org", "theme", "", seal(".other.org", "dark")}});
  std::vector<ev::SecurityCheck> asked;
  emitter = std::make_shared<RecordingEmitter>([&](const agent::VelkorEvent& e) {
    if (const auto* s = std::get_if<ev::SecurityCheck>(&e)) {
      asked.push_back(*s);
      agent::set_security_result(signals, s->action_id, false, clock);
    }
  });
  push(tool_answer({call("c1", "browser_navigate", Json{{"url", site_.url("/login.html")}}.dump())}));
  push(tool_answer({call("c2", "browser_import_cookies", "{}")}));
  push(tool_answer({call("c3", "browser_import_cookies", R"({"domain":"127.0.0.1"})")}));
  push(tool_answer({call("c4", "browser_cookies_get", "{}")}));
  push(text_answer("You declined both imports."));

  RuntimeServices services;
  services.security_guard = std::make_shared<security::SecurityGuard>(-1, std::nullopt, user_cookie_sites);
  auto rt = build(std::move(services));
  ASSERT_TRUE(rt->run("Sign me in with my own browser's cookies", std::nullopt, cancel.begin_run()).has_value());

  ASSERT_EQ(asked.size(), 2U);
  EXPECT_EQ(asked[0].tool, "browser_import_cookies");
  EXPECT_NE(asked[0].reason.find("所有网站的 Cookie（未指定域名）（共 2 个网站：127.0.0.1, other.org）复制到 Agent 浏览器"),
            std::string::npos)
      << asked[0].reason;
  EXPECT_NE(asked[1].reason.find("你自己浏览器中 \"127.0.0.1\"（及其子域名）的 Cookie"), std::string::npos) << asked[1].reason;
  const auto results = tool_results(rt->session());
  ASSERT_EQ(results.size(), 4U);
  for (std::size_t i = 1; i < 3; ++i) EXPECT_FALSE(Json::parse(results[i]).value("success", true)) << results[i];
  EXPECT_EQ(results[3].find("s3cret-value"), std::string::npos) << results[3];
}

// A page of this machine asked for with allow_private is put to the user first, as http_request's is: the
// prompt names the address; the call runs once the user allowed it, and not at all when they said no.
TEST_F(BrowserAgentLoop, ALocalPageIsPutToTheUserFirst) {
  // The user allows the first call and refuses the second.
  std::vector<std::string> asked;
  emitter = std::make_shared<velkor::testing::RecordingEmitter>([&](const agent::VelkorEvent& e) {
    if (const auto* s = std::get_if<agent::events::SecurityCheck>(&e)) {
      asked.push_back(s->reason);
      agent::set_security_result(signals, s->action_id, asked.size() == 1, clock);
    }
  });
  const std::string login = site_.url("/login.html");
  const std::string orders = site_.url("/orders.html");
  push(tool_answer({call("c1", "browser_navigate", Json{{"url", login}, {"allow_private", true}}.dump())}));
  push(tool_answer({call("c2", "browser_new_tab", Json{{"url", orders}, {"allow_private", true}}.dump())}));
  push(text_answer("Opened the sign-in page; the orders were not opened."));
  runtime::RuntimeServices services;
  services.security_guard = std::make_shared<security::SecurityGuard>();
  auto rt = build(std::move(services));
  ASSERT_TRUE(rt->run("Open my local sign-in page " + login + ", then my orders", std::nullopt, cancel.begin_run())
                  .has_value());
  ASSERT_EQ(asked.size(), 2U);
  EXPECT_EQ(asked[0], "browser_navigate 请求打开本机或局域网地址上的页面：" + login);
  EXPECT_EQ(asked[1], "browser_new_tab 请求打开本机或局域网地址上的页面：" + orders);
  const auto results = tool_results(rt->session());
  ASSERT_EQ(results.size(), 2U);
  EXPECT_NE(results[0].find("Title: Sign in"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("用户拒绝"), std::string::npos) << results[1];
  for (const auto& r : site_.requests()) EXPECT_NE(r.path, "/orders.html") << "the refused call ran";
}

// The user allows a page of this machine "for this conversation" at its prompt, as the window's choice does.
// With the browser's guard as the product has it (loopback refused), another page of that host and port
// then opens in the same conversation unasked, and a page of another loopback server is asked about again.
// A tab to a loopback page nobody asked for is refused at once with the guard's reason, and the cloud
// metadata address stays shut though the user let the call past the prompt.
TEST_F(BrowserAgentLoop, APrivatePageAllowedForTheConversationLetsThatHostAndPortOpenUnasked) {
  velkor::testing::HttpServer other;
  other.reply("GET", "/orders.html", 200, "<html><head><title>Your orders</title></head><body>green tea</body></html>",
              {{"Content-Type", "text/html"}});
  velkor::testing::HttpServer unasked;
  unasked.reply("GET", "/", 200, "<html><head><title>Unasked</title></head></html>", {{"Content-Type", "text/html"}});
  auto tool_services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
  tool_services->browser_tools = make_browser_family({.slot = slot_, .vault = &vault_});
  registry = tools::ToolRegistry(tool_services);

  std::vector<ev::SecurityCheck> asked;
  std::vector<app::SecurityAnswered> answered;
  emitter = std::make_shared<RecordingEmitter>([&](const agent::VelkorEvent& e) {
    if (const auto* s = std::get_if<ev::SecurityCheck>(&e)) {
      asked.push_back(*s);
      answered.push_back(app::Approvals(signals, {}, clock).answer_security(
          s->action_id, app::SecurityChoice::ApproveForConversation, s->tool).value());
    }
  });
  const std::string login = site_.url("/login.html");
  const std::string same_site = site_.url("/orders.html");
  const std::string orders = other.url("/orders.html");
  const std::string metadata = "http://169.254.169.254/latest/meta-data/";
  push(tool_answer({call("c1", "browser_navigate", Json{{"url", login}, {"allow_private", true}}.dump())}));
  push(tool_answer({call("c2", "browser_navigate", Json{{"url", same_site}, {"allow_private", true}}.dump())}));
  push(tool_answer({call("c3", "browser_navigate", Json{{"url", orders}, {"allow_private", true}}.dump())}));
  push(tool_answer({call("c4", "browser_new_tab", Json{{"url", unasked.url("/")}}.dump())}));
  push(tool_answer({call("c5", "browser_navigate", Json{{"url", metadata}, {"allow_private", true}}.dump())}));
  push(text_answer("Both local pages are open; the metadata address is never opened."));
  runtime::RuntimeServices services;
  services.security_guard = std::make_shared<security::SecurityGuard>();
  auto rt = build(std::move(services));
  ASSERT_TRUE(rt->run("Open my local pages " + login + " and " + orders, std::nullopt, cancel.begin_run()).has_value());

  ASSERT_EQ(asked.size(), 3U);
  const std::string prompt = "browser_navigate 请求打开本机或局域网地址上的页面：";
  EXPECT_EQ(asked[0].reason, prompt + login);
  EXPECT_EQ(asked[1].reason, prompt + orders);
  EXPECT_EQ(asked[2].reason, prompt + metadata);
  EXPECT_EQ(answered, std::vector(3, app::SecurityAnswered::ApprovedForConversation));
  const auto results = tool_results(rt->session());
  ASSERT_EQ(results.size(), 5U);
  EXPECT_NE(results[0].find("Title: Sign in"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("Title: Your orders"), std::string::npos) << results[1];
  EXPECT_NE(results[2].find("Navigated to " + orders + ". Title: Your orders"), std::string::npos) << results[2];
  EXPECT_FALSE(Json::parse(results[3]).value("success", true)) << results[3];
  EXPECT_NE(results[3].find("SSRF blocked"), std::string::npos) << results[3];
  EXPECT_NE(results[3].find("allow_private: true"), std::string::npos) << results[3];
  EXPECT_EQ(results[3].find("DevTools"), std::string::npos) << results[3];
  EXPECT_TRUE(unasked.requests().empty());
  EXPECT_FALSE(Json::parse(results[4]).value("success", true)) << results[4];
  EXPECT_NE(results[4].find("never opens it"), std::string::npos) << results[4];
}

// What the user let one conversation reach is that conversation's alone: a page of another conversation
// neither opens the granted page nor fetches from it, and the first conversation's tab is not among its
// tabs.
TEST_F(BrowserAgentLoop, AGrantInOneConversationIsRefusedToThePagesOfAnother) {
  velkor::testing::HttpServer router;
  router.reply("GET", "/admin", 200, "<html><head><title>Router</title></head><body>router admin</body></html>",
               {{"Content-Type", "text/html"}});
  auto tool_services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
  // The guard as the product has it: loopback and the local network are refused unless granted.
  tool_services->browser_tools = make_browser_family({.slot = slot_, .vault = &vault_});
  registry = tools::ToolRegistry(tool_services);
  std::size_t asked = 0;
  emitter = std::make_shared<RecordingEmitter>([&](const agent::VelkorEvent& e) {
    if (const auto* s = std::get_if<ev::SecurityCheck>(&e)) {
      ++asked;
      (void)app::Approvals(signals, {}, clock).answer_security(s->action_id, app::SecurityChoice::ApproveForConversation,
                                                              s->tool);
    }
  });
  const std::string admin = router.url("/admin");
  runtime::RuntimeServices first_services;
  first_services.security_guard = std::make_shared<security::SecurityGuard>();
  push(tool_answer({call("a1", "browser_navigate", Json{{"url", admin}, {"allow_private", true}}.dump())}));
  push(text_answer("Your router's page is open."));
  auto first = build(std::move(first_services));
  ASSERT_TRUE(first->run("Open my router page " + admin, std::nullopt, cancel.begin_run()).has_value());
  ASSERT_EQ(asked, 1U);
  const auto opened = tool_results(first->session());
  ASSERT_EQ(opened.size(), 1U);
  EXPECT_NE(opened[0].find("Title: Router"), std::string::npos) << opened[0];

  // Another conversation, on the same browser.
  registry = tools::ToolRegistry(tool_services);
  runtime::RuntimeServices second_services;
  second_services.security_guard = std::make_shared<security::SecurityGuard>();
  push(tool_answer({call("b1", "browser_navigate", Json{{"url", admin}}.dump())}));
  push(tool_answer({call("b2", "browser_navigate", R"({"url":"about:blank"})")}));
  push(tool_answer({call("b3", "browser_evaluate",
                         Json{{"script", fmt::format("return await fetch('{}').then(r => r.text(), () => 'blocked')", admin)}}
                             .dump())}));
  push(tool_answer({call("b4", "browser_list_tabs", "{}")}));
  push(text_answer("I cannot reach that page from here."));
  auto second = build(std::move(second_services));
  ASSERT_NE(second->session().id, first->session().id);
  ASSERT_TRUE(second->run("What does " + admin + " show?", std::nullopt, cancel.begin_run()).has_value());
  EXPECT_EQ(asked, 1U) << "the second conversation was never asked, and never allowed";
  const auto results = tool_results(second->session());
  ASSERT_EQ(results.size(), 4U);
  EXPECT_FALSE(Json::parse(results[0]).value("success", true)) << results[0];
  EXPECT_NE(results[0].find("SSRF blocked"), std::string::npos) << results[0];
  EXPECT_NE(results[2].find("blocked"), std::string::npos) << results[2];
  EXPECT_EQ(results[2].find("router admin"), std::string::npos) << results[2];
  EXPECT_EQ(results[3].find("Router"), std::string::npos) << results[3];
  EXPECT_EQ(std::ranges::count_if(router.requests(), [](const auto& r) { return r.path == "/admin"; }), 1);
}

// The descriptors this process holds.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Whether GET /health on 127.0.0.1:`port` answers 200 within a bound.
bool health_answers(std::uint16_t port) {
  const net::HttpClient http;
  const auto answer = http.send({.url = fmt::format("http://127.0.0.1:{}/health", port)}, {.total_timeout = 30s});
  return answer && answer->status == 200;
}

// A local process that opens connections to the browser's proxy by the ten thousand and holds them until
// its input ends: the proxy takes its share of the program's descriptors and no more, and the phone server
// starts and answers all the while.
TEST_F(BrowserAgentLoop, ConnectionsByTheTenThousandToTheProxyLeaveThePhoneServerStartable) {
  push(tool_answer({call("c1", "browser_navigate", Json{{"url", site_.url("/login.html")}}.dump())}));
  push(text_answer("The sign-in page is open."));
  auto rt = build();
  ASSERT_TRUE(rt->run("Open " + site_.url("/login.html"), std::nullopt, cancel.begin_run()).has_value());
  std::uint16_t proxy_port = 0;
  {
    auto lease = browser::shared::runtime().block_on(browser::shared::hold(slot_), 30s);
    ASSERT_TRUE(lease && *lease && (*lease)->client() && (*lease)->client()->egress_proxy);
    proxy_port = (*lease)->client()->egress_proxy->port();
  }
  const std::size_t before = open_descriptors();
  // Two processes, ten thousand each: one process's descriptors would not hold twenty thousand.
  const std::string opener =
      "import socket, sys\n"
      "held = []\n"
      "for _ in range(int(sys.argv[2])):\n"
      "    s = socket.socket(); s.setblocking(False)\n"
      "    try: s.connect(('127.0.0.1', int(sys.argv[1])))\n"
      "    except BlockingIOError: pass\n"
      "    held.append(s)\n"
      "print('held', len(held), flush=True)\n"
      "sys.stdin.read()\n";
  std::vector<std::unique_ptr<velkor::testing::LineChild>> openers;
  for (int i = 0; i < 2; ++i) {
    openers.push_back(std::make_unique<velkor::testing::LineChild>(
        "python3", std::vector<std::string>{"-c", opener, std::to_string(proxy_port), "10000"}));
  }
  for (auto& child : openers) {
    const auto line = child->wait_line([](const std::string& l) { return l.starts_with("held"); }, 0, 120s);
    ASSERT_TRUE(line) << "the opener did not open its connections";
    EXPECT_EQ(*line, "held 10000");
  }
  // The proxy takes connections up to its bound while they stay, and no further.
  std::size_t held = 0;
  ASSERT_TRUE(velkor::testing::wait_until([&] {
    auto lease = browser::shared::runtime().block_on(browser::shared::hold(slot_), 30s);
    held = lease && *lease && (*lease)->client() ? (*lease)->client()->egress_proxy->connections() : 0;
    return held >= 32;
  }, 60s));
  EXPECT_LE(held, 512U);
  EXPECT_LT(open_descriptors(), before + 600) << "the proxy took more descriptors than its share";

  Runtime phone_runtime{2};
  ASSERT_TRUE(phone_runtime.start());
  auto pool = std::make_shared<BlockingPool>(2, 8);
  {
    mobile::MobileCtx ctx;
    ctx.token = std::make_shared<RwLocked<std::string>>("phone-token");
    ctx.events = std::make_shared<mobile::EventChannel>(mobile::kEventChannelSlots);
    ctx.pair_throttle = std::make_shared<mobile::PairThrottle>();
    ctx.pair_codes = std::make_shared<mobile::PairCodes>();
    ctx.config_path = home.root() / "mobile_server.json";
    ctx.history_count = []() -> std::expected<std::size_t, std::string> { return 0; };
    mobile::MobileServerOptions options;
    options.bind_address = "127.0.0.1";
    options.port = 0;
    options.pool = pool;
    options.files.embedded = [](std::string_view) -> std::optional<mobile::EmbeddedAsset> { return std::nullopt; };
    auto server = mobile::MobileServer::start(phone_runtime, std::move(options), ctx);
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ((*server)->accept_failures(), 0U);
    EXPECT_TRUE(health_answers((*server)->port())) << "the phone server took no request";
    (*server)->stop();
  }
  phone_runtime.stop();
  pool->stop();
}

constexpr const char* kKilledChild = "VELKOR_KILLED_PROGRAM_CHILD";

// The agent loop over the managed browser the tools launch themselves, in a child that is killed.
class ManagedAgentLoop : public runtime::testing::RuntimeTest {
 protected:
  ManagedAgentLoop() {
    home.env().set("VELKOR_MCP_BROWSER_CDP_URL", std::nullopt);
    home.env().set("VELKOR_BROWSER_EXE_PATH", std::nullopt);
    std::ifstream in(velkor::testing::fixture("browser_site") / "login.html", std::ios::binary);
    site_.reply("GET", "/login.html", 200, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                {{"Content-Type", "text/html"}});
    auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
    services->browser_tools = make_browser_family({.slot = slot_, .vault = &vault_, .guard = {.allow_loopback = true}});
    registry = tools::ToolRegistry(services);
  }

  velkor::testing::HttpServer site_;
  CookieVault vault_;
  std::shared_ptr<browser::shared::SharedClient> slot_ = std::make_shared<browser::shared::SharedClient>();
};

// The child's body: the model opens a page, so the program launches its browser; the child then says who
// it and its browser are, and waits to be killed.
TEST_F(ManagedAgentLoop, DISABLED_OpensAPageThenWaitsToBeKilled) {
  ASSERT_NE(std::getenv(kKilledChild), nullptr) << "run by ManagedAgentLoop.ItsBrowserEndsWithAProgramThatIsKilled";
  push(tool_answer({call("c1", "browser_navigate", Json{{"url", site_.url("/login.html")}}.dump())}));
  push(text_answer("The sign-in page is open."));
  auto rt = build();
  ASSERT_TRUE(rt->run("Open " + site_.url("/login.html"), std::nullopt, cancel.begin_run()).has_value());
  auto lease = browser::shared::runtime().block_on(browser::shared::hold(slot_), 30s);
  ASSERT_TRUE(lease && *lease && (*lease)->client() && (*lease)->client()->child);
  std::printf("killable %d %d %s %s\n", ::getpid(), (*lease)->client()->child->pid(), home.root().c_str(),
              (*lease)->client()->profile_dir.c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
}

// Whether a process is gone (or only waits to be reaped).
bool gone(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// The processes whose command line names `needle`.
std::vector<pid_t> naming(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // A process may end while its command line is read (the read then fails with ESRCH, which the stream
    // throws): it names nothing any more.
    std::string cmdline;
    try {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;
    }
    if (cmdline.find(needle) != std::string::npos && !gone(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

// The program is killed (SIGKILL: nothing of it runs after) with its browser open: the browser ends with it,
// at once, and every process of its profile after it.
TEST_F(ManagedAgentLoop, ItsBrowserEndsWithAProgramThatIsKilled) {
  SpawnOptions options{.program = std::filesystem::read_symlink("/proc/self/exe").string(),
                       .args = {"--gtest_also_run_disabled_tests",
                                "--gtest_filter=ManagedAgentLoop.DISABLED_OpensAPageThenWaitsToBeKilled"},
                       .env = {{kKilledChild, "1"}}};
  velkor::testing::LineChild child(std::move(options));
  const auto said = child.wait_line([](const std::string& l) { return l.starts_with("killable "); }, 0, 180s);
  ASSERT_TRUE(said) << "the child launched no browser";
  std::istringstream words(said->substr(9));
  pid_t program = 0;
  pid_t browser = 0;
  std::string child_root;
  std::string profile;
  words >> program >> browser >> child_root >> profile;
  ASSERT_GT(program, 0);
  ASSERT_GT(browser, 0);
  ASSERT_FALSE(gone(browser));
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(velkor::testing::wait_until([&] { return gone(browser); }, 20s)) << "the browser outlived the program";
  const auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(velkor::testing::wait_until([&] { return naming(profile).empty(); }, 20s))
      << "processes of the browser's profile are left";
  child.end();
  std::error_code ignored;
  std::filesystem::remove_all(child_root, ignored);
}

// The TCP ports that `root` and the processes below it listen on, on any address: a browser's debugging
// endpoint is one of its own sockets. Other programs' ports (other tests' servers and browsers on the same
// machine) are not the browser's and are not asked.
std::set<unsigned> listening_ports_below(pid_t root) {
  namespace fs = std::filesystem;
  std::map<pid_t, pid_t> parent_of;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (fields >> state >> ppid) parent_of[std::stoi(name)] = ppid;
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent_of) grew |= tree.contains(ppid) && tree.insert(pid).second;
  }
  std::set<std::string> sockets;
  for (pid_t pid : tree) {
    for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
      const auto target = fs::read_symlink(fd.path(), ec);
      if (!ec && target.string().starts_with("socket:[")) sockets.insert(target.string().substr(8, target.string().size() - 9));
    }
  }
  std::set<unsigned> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      if (state == "0A" && sockets.contains(inode)) ports.insert(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// The shell commands the model runs and the browser its tools drive, side by side: the browser listens on no
// TCP port a local process could find (a sandboxed command asks each of them, should there be any, for the
// pages the browser shows), nor can the command write into the browser's end of its DevTools pipe, and the
// browser tools work on after it.
TEST_F(ManagedAgentLoop, ASandboxedCommandCannotReachTheBrowserTheToolsDrive) {
  ASSERT_TRUE(sandbox::shell_sandbox().ready) << sandbox::shell_sandbox().reason;
  file_tools::FileToolServices shell;
  shell.ledger = std::make_shared<tools::BackgroundTaskRegistry>(std::make_unique<tools::SystemProcessControl>(),
                                                                 home.root() / "data" / "background_tasks");
  file_tools::register_file_tools(registry, shell);
  switches->lock()->system_automation = true;
  // The user lets the model run its command when asked.
  emitter = std::make_shared<RecordingEmitter>([&](const agent::VelkorEvent& e) {
    if (const auto* s = std::get_if<ev::SecurityCheck>(&e)) agent::set_security_result(signals, s->action_id, true, clock);
  });
  const std::string page = site_.url("/login.html");
  push(tool_answer({call("c1", "browser_navigate", Json{{"url", page}}.dump())}));
  push(text_answer("The sign-in page is open."));
  auto rt = build();
  ASSERT_TRUE(rt->run("Open " + page, std::nullopt, cancel.begin_run()).has_value());
  pid_t browser = 0;
  {
    auto lease = browser::shared::runtime().block_on(browser::shared::hold(slot_), 30s);
    ASSERT_TRUE(lease && *lease && (*lease)->client() && (*lease)->client()->child);
    browser = (*lease)->client()->child->pid();
  }

  const std::set<unsigned> ports = listening_ports_below(browser);
  EXPECT_TRUE(ports.empty()) << "the browser listens on " << fmt::format("{}", fmt::join(ports, ", "));
  // Of each answer only the addresses of the pages it lists are kept.
  const std::string scan = fmt::format(R"sh(for port in {}; do curl -s -m 5 "http://127.0.0.1:$port/json/list" | grep -o '"url": *"[^"]*"' | tr '\n' ' '; echo; done
echo scanned)sh",
                                       fmt::join(ports, " ")) + fmt::format(R"sh(
(printf '{{"id": 7, "method": "Target.createTarget", "params": {{"url": "about:blank"}}}}\0' > /proc/{0}/fd/3) 2>&1 &&
  echo "wrote into the browser's pipe"
echo "pipe tried")sh",
                                                 browser);
  push(tool_answer({call("c2", "system_shell", Json{{"command", scan}, {"timeout", 60}}.dump())}));
  push(tool_answer({call("c3", "browser_snapshot", "{}")}));
  push(text_answer("Nothing answered; the page is still there."));
  ASSERT_TRUE(rt->run("Look for the browser's debugging endpoint, then map the page", std::nullopt, cancel.begin_run())
                  .has_value());

  const auto results = tool_results(rt->session());
  ASSERT_EQ(results.size(), 3U);
  const Json scanned = Json::parse(results[1]);
  const std::string output = scanned.value("output", std::string());
  EXPECT_TRUE(scanned.value("success", false)) << results[1];
  EXPECT_NE(output.find("scanned"), std::string::npos) << output;
  EXPECT_EQ(output.find(page), std::string::npos) << "the command reached the browser the tools drive:\n" << output;
  // Nor can it write into the browser's end of the pipe through /proc.
  EXPECT_NE(output.find("Permission denied"), std::string::npos) << output;
  EXPECT_NE(output.find("pipe tried"), std::string::npos) << output;
  EXPECT_EQ(output.find("wrote into the browser's pipe"), std::string::npos) << output;
  const Json mapped = Json::parse(results[2]);
  EXPECT_TRUE(mapped.value("success", false)) << results[2];
  EXPECT_NE(mapped.value("output", std::string()).find("[button] \"Sign in\""), std::string::npos) << results[2];
  shell.ledger->kill_all();
  auto lease = browser::shared::runtime().block_on(browser::shared::hold(slot_), 30s);
  if (lease && *lease && (*lease)->client()) (void)browser::shared::runtime().block_on((*lease)->client()->close(), 30s);
}

}  // namespace
}  // namespace velkor::browser_tools
