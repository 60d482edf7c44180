// A leader run against the loopback model server whose scripted calls drive the browser tools through the
// agent loop: navigate to the fixture site's sign-in page, map it, type into the form, submit and read the
// result; read a page whose text its script makes through web_extract, which renders it in the same
// browser; page text the content scan withholds never reaches the model through any browser tool; an
// import of the user's cookies and a page of this machine are put to the user first. Every request the
// model server receives offers the browser definitions as they are written.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "agent/pending_approvals.hpp"
#include "app/approvals/approvals.hpp"
#include "browser/shared.hpp"
#include "browser_tools/backend.hpp"
#include "browser_tools/cookie_import.hpp"
#include "browser_tools/cookie_vault.hpp"
#include "profile_store.hpp"
#include "runtime/runtime_fixture.hpp"
#include "security/guard.hpp"
#include "security/injection.hpp"
#include "support/chromium.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "browser_tools/definitions.hpp"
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
    return security::process_external_output(tool, &arguments, text, "/project", outside_content);
  }
};

class BrowserAgentLoop : public runtime::testing::RuntimeTest {
 protected:
  BrowserAgentLoop() {
    home.env().set("VELKOR_MCP_BROWSER_CDP_URL", fmt::format("http://127.0.0.1:{}", chromium_.port()));
    home.env().set("VELKOR_BROWSER_EXE_PATH", std::nullopt);
    for (const char* page : {"login.html", "orders.html", "built.html", "offer.html", "checkout.html"}) {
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

// The user allows a page of this machine "for this conversation" at the first prompt, as the window's
// choice does. With the browser's guard as the product has it (loopback refused), the next page of another
// loopback server opens in the same conversation without a second prompt. A tab to a loopback page nobody
// asked for is refused at once with the guard's reason, and the cloud metadata address stays shut though
// the grant lets the call past the prompt.
TEST_F(BrowserAgentLoop, APrivatePageAllowedForTheConversationLetsTheNextOneOpenUnasked) {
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
  const std::string orders = other.url("/orders.html");
  push(tool_answer({call("c1", "browser_navigate", Json{{"url", login}, {"allow_private", true}}.dump())}));
  push(tool_answer({call("c2", "browser_navigate", Json{{"url", orders}, {"allow_private", true}}.dump())}));
  push(tool_answer({call("c3", "browser_new_tab", Json{{"url", unasked.url("/")}}.dump())}));
  push(tool_answer({call("c4", "browser_navigate",
                         Json{{"url", "http://169.254.169.254/latest/meta-data/"}, {"allow_private", true}}.dump())}));
  push(text_answer("Both local pages are open; the metadata address is never opened."));
  runtime::RuntimeServices services;
  services.security_guard = std::make_shared<security::SecurityGuard>();
  auto rt = build(std::move(services));
  ASSERT_TRUE(rt->run("Open my local pages " + login + " and " + orders, std::nullopt, cancel.begin_run()).has_value());

  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].reason, "browser_navigate 请求打开本机或局域网地址上的页面：" + login);
  EXPECT_EQ(answered, std::vector{app::SecurityAnswered::ApprovedForConversation});
  const auto results = tool_results(rt->session());
  ASSERT_EQ(results.size(), 4U);
  EXPECT_NE(results[0].find("Title: Sign in"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("Navigated to " + orders + ". Title: Your orders"), std::string::npos) << results[1];
  EXPECT_FALSE(Json::parse(results[2]).value("success", true)) << results[2];
  EXPECT_NE(results[2].find("SSRF blocked"), std::string::npos) << results[2];
  EXPECT_NE(results[2].find("allow_private: true"), std::string::npos) << results[2];
  EXPECT_EQ(results[2].find("DevTools"), std::string::npos) << results[2];
  EXPECT_TRUE(unasked.requests().empty());
  EXPECT_FALSE(Json::parse(results[3]).value("success", true)) << results[3];
  EXPECT_NE(results[3].find("never opens it"), std::string::npos) << results[3];
}

}  // namespace
}  // namespace velkor::browser_tools
