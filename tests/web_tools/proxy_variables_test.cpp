// The web tools behind a network that reaches out only through a proxy named in the usual variables: each
// tool's request goes through the proxy the variable of the address's scheme names (tinyproxy says so in
// the Via header it adds), and NO_PROXY still sends a listed host direct.

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "support/tiny_proxy.hpp"
#include "tools/registry.hpp"
#include "web_tools/http_request.hpp"
#include "web_tools/web_extract.hpp"
#include "web_tools/web_search.hpp"

namespace velkor::web {
namespace {

using velkor::testing::HttpServer;
using velkor::testing::ReceivedRequest;

// The text is 3000 bytes, 600 times the five of "word ". The extract chain is content with a
// directly fetched page only from 2000 bytes of text up; a shorter article would send it on to the
// reader proxy and the test would count a second request.
std::string article() {
  std::string text;
  while (text.size() < 3000) text += "word ";
  return "<html><body><article><p>" + text + "</p></article></body></html>";
}

// The three tools as the program registers them, over services that let the loopback server through the
// address guard; the search has the server bound as its search service.
tools::ToolRegistry web_tools(const HttpServer& server, const velkor::testing::TempDir& dir) {
  FetchServices fetch;
  fetch.client = std::make_shared<const net::HttpClient>();
  fetch.guard = GuardOptions{.allow_private = false, .allow_loopback = true};
  // Returns at once, so a wait the fetch asks for takes no time in the test.
  fetch.pause = [](std::chrono::milliseconds, std::stop_token) { return true; };

  auto extract = std::make_shared<ExtractServices>();
  extract->fetch = fetch;
  // With no bound service the extract starts at the page itself, which is the request the test
  // looks at.
  extract->search_binding = [] { return std::optional<config::SearchSourceBinding>(); };
  // The reader is on the same server as the page, so a fallback to it would show up in the
  // server's list of requests.
  extract->reader_proxy = server.url("/reader");

  auto search = std::make_shared<WebSearchServices>();
  search->search.fetch = fetch;
  const config::SearchSourceBinding binding{.provider = "ds", .api_key = "sk-1", .base_url = server.url("/ds")};
  search->search_binding = [binding] { return std::optional(binding); };

  // The guard set above is not handed to these services: for http_request the loopback address is
  // let through by the allow_private argument the test sends with the call.
  HttpRequestServices request = default_http_request_services(dir.path());

  tools::ToolRegistry registry;
  register_web_search_tool(registry, search);
  register_web_extract_tool(registry, extract);
  register_http_request_tool(registry, std::move(request));
  return registry;
}

TEST(WebToolsBehindAProxy, EachToolsRequestFollowsTheProxyVariables) {
  ASSERT_TRUE(velkor::testing::TinyProxy::program()) << "tinyproxy is not installed: run scripts/install-deps.sh";
  velkor::testing::TempDir dir;
  velkor::testing::TinyProxy proxy(dir);
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start listening on " << proxy.url();
  struct Case {
    std::string tool;
    std::string variable;
    std::optional<std::string> no_proxy;
    bool via_proxy;
  };
  const std::vector<Case> cases = {
      {"http_request", "http_proxy", std::nullopt, true},
      {"web_extract", "http_proxy", std::nullopt, true},
      {"web_search", "http_proxy", std::nullopt, true},
      {"http_request", "ALL_PROXY", std::nullopt, true},
      {"web_extract", "ALL_PROXY", std::nullopt, true},
      {"http_request", "http_proxy", "localhost,127.0.0.1", false},
      {"web_extract", "http_proxy", "127.0.0.1", false},
      {"web_search", "http_proxy", "127.0.0.1", false},
      {"web_search", "HTTPS_PROXY", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const std::string name = c.tool + " with " + c.variable + (c.no_proxy ? " and NO_PROXY=" + *c.no_proxy : "");
    velkor::testing::ScopedEnv env;
    // Set before web_tools makes the client, so the case holds whether the variables are read when
    // the client is made or when a request goes out.
    velkor::testing::set_only_proxy_variable(env, c.variable, proxy.url(), c.no_proxy);

    // A new server for each case, so requests() holds what this one tool call sent.
    HttpServer server;
    server.reply("GET", "/api", 200, R"({"ok":true})", {{"Content-Type", "application/json"}});
    server.reply("GET", "/page", 200, article(), {{"Content-Type", "text/html"}});
    server.reply("POST", "/ds/v1/tools/search", 200,
                 R"({"results":[{"title":"Tokio","url":"https://tokio.rs/","summary":"","snippet":"runtime"}]})",
                 {{"Content-Type", "application/json"}});
    const tools::ToolRegistry registry = web_tools(server, dir);
    const Json arguments = c.tool == "http_request" ? Json{{"url", server.url("/api")}, {"allow_private", true}}
                           : c.tool == "web_extract" ? Json{{"url", server.url("/page")}}
                                                     : Json{{"query", "tokio"}};
    auto outcome = registry.execute(c.tool, arguments, {});
    ASSERT_TRUE(outcome) << name << ": " << outcome.error();
    ASSERT_TRUE(outcome->success) << name << ": " << outcome->error.value_or("");

    const auto requests = server.requests();
    // Exactly one request: none would leave requests[0] unreadable, and a second would mean a
    // retry or a fallback whose route the check below does not look at.
    ASSERT_EQ(requests.size(), 1u) << name;
    // A request that came without a Via header reads as "direct", which does not contain
    // "tinyproxy" and so counts as not proxied.
    const std::string via = requests[0].header("Via").value_or("direct");
    EXPECT_EQ(via.find("tinyproxy") != std::string::npos, c.via_proxy) << name << ": came " << via;
  }
}

}  // namespace
}  // namespace velkor::web
