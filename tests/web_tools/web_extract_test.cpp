/*
 * Runs the web_extract chain against a loopback server that plays the page's host, the reader
 * proxy and the bound search service at once, so its list of requests shows who was asked and who
 * was not. The chain tries the bound service first if there is one, then the page itself, then a
 * browser, then the reader proxy, and stops at the first that gives enough text. If none does, the
 * error lists what each stage found. The last test goes through the registered tool, which refuses
 * bad addresses before the chain starts.
 */
#include "web_tools/web_extract.hpp"

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/http_server.hpp"
#include "tools/registry.hpp"

namespace velkor::web {
namespace {

using velkor::testing::HttpResponder;
using velkor::testing::HttpServer;
using velkor::testing::ReceivedRequest;

// The text is exactly `bytes` long, which must be at least 1 as back() needs a character. The
// closing period matters: 2000 bytes of "word " end in a space, and trimming that would leave
// 1999, one short of what the direct fetch needs.
std::string article(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "word ";
  text.resize(bytes);
  text.back() = '.';
  return "<html><body><article><p>" + text + "</p></article></body></html>";
}

// The default set-up of a chain: loopback allowed, no bound service, no browser, and a reader
// proxy on the test server. Each test changes only the stage it is about.
struct ExtractChain : ::testing::Test {
  HttpServer server;
  ExtractServices services;

  ExtractChain() {
    services.fetch.client = std::make_shared<const net::HttpClient>();
    services.fetch.guard = GuardOptions{.allow_private = false, .allow_loopback = true};
    // Names are answered here and not by the system, so the tests do not depend on a name server.
    services.fetch.resolver = [](const std::string& host, long) -> std::expected<std::vector<std::string>, std::string> {
      if (host == "page.test") return std::vector<std::string>{"127.0.0.1"};
      return std::unexpected(std::string("unknown name"));
    };
    services.fetch.pause = [](std::chrono::milliseconds, std::stop_token) { return true; };
    services.search_binding = [] { return std::optional<config::SearchSourceBinding>(); };
    services.reader_proxy = server.url("/reader");
  }
  std::string url(std::string_view path) const { return server.url(path); }
  // Folds success and failure into one string, so that a test can compare either with a single
  // check and a failure shows its reason.
  std::string output(const ToolResult& r) const { return r.success ? r.output.value_or("") : "FAILED: " + r.error.value_or(""); }
  // What the reader proxy was asked for.
  std::vector<std::string> proxied() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      // The 8 is the length of "/reader/"; what remains is the full address of the page, scheme
      // included.
      if (r.target.starts_with("/reader/")) out.push_back(r.target.substr(8));
    }
    return out;
  }
};

TEST_F(ExtractChain, AReadablePageIsReturnedFromTheDirectFetch) {
  // The two pages lie on either side of the limit: 2000 bytes of text are taken from the direct
  // fetch, 1999 are not.
  server.reply("GET", "/long", 200, article(2000), {{"Content-Type", "text/html"}});
  server.reply("GET", "/short", 200, article(1999), {{"Content-Type", "text/html"}});
  server.reply("GET", "/reader/" + url("/short"), 200, "mirror text");

  const ToolResult long_page = run_extract_chain(url("/long"), 30000, services);
  // The 24 is the length of "<html><body><article><p>", so this is the bare text of the page.
  const std::string expected_text = article(2000).substr(24, 2000);
  EXPECT_EQ(output(long_page), "Fetched " + url("/long") + "\n\n" + expected_text);
  EXPECT_TRUE(proxied().empty());

  // 1999 bytes are not enough: the browser is not there, the reader proxy answers.
  const ToolResult short_page = run_extract_chain(url("/short"), 30000, services);
  EXPECT_EQ(output(short_page), "Fetched " + url("/short") + "\n\n[via Jina AI mirror]\n\nmirror text");
  EXPECT_EQ(proxied(), std::vector<std::string>{url("/short")}) << "the page keeps its own scheme";
}

// A page over the 5 MiB cap is read to the cap and the answer says it was cut, whether the server stated
// its length or sent it in chunks.
TEST_F(ExtractChain, APageOverTheCapIsReadToItAndSaidToBeCut) {
  // Shared by both handlers, which keep it alive as long as they exist. Its 6,000,000 bytes are
  // over the cap of 5,242,880.
  const auto page = std::make_shared<const std::string>(article(6'000'000));
  server.route("GET", "/declared", [page](const ReceivedRequest&, HttpResponder& out) {
    out.respond(200, {{"Content-Type", "text/html"}}, *page);
  });
  server.route("GET", "/chunked", [page](const ReceivedRequest&, HttpResponder& out) {
    out.begin_chunked(200, {{"Content-Type", "text/html"}});
    // Five full blocks of 1 MiB and a last one of 757,120 bytes, which substr shortens by itself.
    // A block that cannot be sent means the client has stopped reading at the cap, so the handler
    // ends.
    for (std::size_t i = 0; i < page->size(); i += 1 << 20) {
      if (!out.chunk(std::string_view(*page).substr(i, 1 << 20))) return;
    }
    out.finish();
  });
  for (const char* path : {"/declared", "/chunked"}) {
    // The text is also far longer than the 30000 characters allowed, so only the start and the
    // closing note are compared. The note on the byte cap has to come last, after that other cut.
    const std::string said = output(run_extract_chain(url(path), 30000, services));
    EXPECT_TRUE(said.starts_with("Fetched " + url(path) + "\n\nword word")) << path << ": " << said.substr(0, 200);
    EXPECT_TRUE(said.ends_with("[Truncated: response exceeds 5 MiB byte cap; tail omitted]")) << path;
  }
}

TEST_F(ExtractChain, TheReaderProxysAnswerIsReadAsHtmlOrCutAsText) {
  // None of these pages is served itself, so the direct fetch gets a 404 and the chain goes on to
  // the reader.
  server.reply("GET", "/reader/" + url("/plain"), 200, "0123456789");
  server.reply("GET", "/reader/" + url("/html"), 200, "<P>mirrored paragraph</P>");
  server.reply("GET", "/reader/" + url("/blank"), 200, "<div> </div>");
  // Text of exactly the allowed length is returned whole; the note comes only when something was
  // cut. The markup of "/html" is read as a page, and that of "/blank" is too but holds no text,
  // which leaves the chain with nothing from any stage.
  const struct {
    std::string path;
    std::uint64_t max_chars;
    std::string text;
  } cases[] = {
      {"/plain", 4, "Fetched " + url("/plain") + "\n\n[via Jina AI mirror]\n\n0123\n\n[Truncated: 10 chars total, 4 returned]"},
      {"/plain", 10, "Fetched " + url("/plain") + "\n\n[via Jina AI mirror]\n\n0123456789"},
      {"/html", 30000, "Fetched " + url("/html") + "\n\n[via Jina AI mirror]\n\nmirrored paragraph"},
      {"/blank", 30000, "FAILED: All methods failed for " + url("/blank") + " (direct/browser/mirror all returned empty)"},
  };
  for (const auto& c : cases) EXPECT_EQ(output(run_extract_chain(url(c.path), c.max_chars, services)), c.text) << c.path;
}

TEST_F(ExtractChain, TheFailureListsWhatEachStageFound) {
  // The direct fetch works here but gives just the 10 characters of "short page", too few to be
  // returned. The failure reports that length instead of an HTTP error. No reader route is set, so
  // the mirror answers 404.
  server.reply("GET", "/short", 200, "<body><p>short page</p></body>");
  EXPECT_EQ(output(run_extract_chain(url("/short"), 30000, services)),
            "FAILED: Failed to extract content from " + url("/short") +
                ":\n- Direct: HTTP content (10 chars)\n- Browser: failed\n- Jina mirror: HTTP 404");
  EXPECT_EQ(output(run_extract_chain(url("/gone"), 30000, services)),
            "FAILED: Failed to extract content from " + url("/gone") +
                ":\n- Direct: HTTP error: HTTP 404\n- Browser: failed\n- Jina mirror: HTTP 404");
}

TEST_F(ExtractChain, TheReaderProxyIsReachedOverHttpsOnly) {
  // The reader of the other tests is reached over plain http as well, but on a loopback address.
  // For another host that is refused before a request goes out.
  services.reader_proxy = "http://reader.example";
  const ToolResult r = run_extract_chain(url("/missing"), 30000, services);
  EXPECT_EQ(output(r), "FAILED: Failed to extract content from " + url("/missing") +
                           ":\n- Direct: HTTP error: HTTP 404\n- Browser: failed\n- Jina mirror: reader proxy must be "
                           "reached over https, not 'http://reader.example'");
  EXPECT_EQ(server.requests().size(), 1u) << "only the page itself was asked";
}

TEST_F(ExtractChain, TheBoundServicesFetchComesFirstAndItsFailureIsCarriedOn) {
  config::SearchSourceBinding binding{.provider = "deepseek", .api_key = "k-123", .base_url = server.url("/ds")};
  services.search_binding = [&] { return std::optional(binding); };
  int status = 200;
  std::string answer = R"({"title":"  T ","content":" x "})";
  // status, answer and broken are captured by reference and tell the handler what to do with the
  // next request. They must be set before each run of the chain.
  enum class Break { None, BeforeTheAnswer, InTheBody } broken = Break::None;
  server.route("POST", "/ds/v1/tools/fetch", [&](const ReceivedRequest&, HttpResponder& out) {
    // Closes the connection before a single byte of the answer, so the request itself fails.
    if (broken == Break::BeforeTheAnswer) return out.drop();
    if (broken == Break::InTheBody) {
      // Promises 100 bytes and sends 5, so the status line arrives but the body breaks off. This
      // is the case told as a read error and not as a failed request.
      out.raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"con");
      return out.drop();
    }
    out.respond(status, {{"Content-Type", "application/json"}}, answer);
  });
  // The page "/p" is not served, only its mirror is, so after a failure of the bound service the
  // chain ends at the reader.
  server.reply("GET", "/reader/" + url("/p"), 200, "mirror");

  // The title is trimmed and becomes a heading, the content is trimmed too. With an empty title,
  // as further down, the heading is left out altogether.
  EXPECT_EQ(output(run_extract_chain(url("/p"), 30000, services)), "Fetched " + url("/p") + "\n\n[via DeepSeek Fetch]\n\n# T\n\nx");
  // The last request is the one to the service, because its success ends the chain there.
  const auto sent = server.requests().back();
  EXPECT_EQ(sent.header("Authorization"), "Bearer k-123");
  EXPECT_EQ(Json::parse(sent.body), (Json{{"url", url("/p")}}));

  answer = R"({"title":"","content":"x"})";
  EXPECT_EQ(output(run_extract_chain(url("/p"), 30000, services)), "Fetched " + url("/p") + "\n\n[via DeepSeek Fetch]\n\nx");

  const struct {
    int status;
    std::string answer;
    Break broken;
    std::string note;
  } failures[] = {
      {402, "{}", Break::None, "deepseek fetch HTTP 402: 账户余额不足，请充值后重试"},
      {200, R"({"content":"   "})", Break::None, "deepseek fetch returned empty content"},
      {200, "not json", Break::None, "parse deepseek fetch json failed"},
      // The client's own words follow the stage's, once.
      {200, "", Break::BeforeTheAnswer, "deepseek fetch request failed: "},
      {200, "", Break::InTheBody, "read deepseek fetch response failed: body read error: "},
  };
  for (const auto& f : failures) {
    status = f.status;
    answer = f.answer;
    broken = f.broken;
    const std::string out = output(run_extract_chain(url("/p"), 30000, services));
    // A failure of the bound service does not end the chain: its note is put in front of the text
    // that a later stage found.
    EXPECT_TRUE(out.starts_with("Fetched " + url("/p") + "\n\n[deepseek fetch failed: " + f.note)) << out;
    EXPECT_EQ(out.find("request failed: request failed"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("]\n\n[via Jina AI mirror]\n\nmirror")) << out;
  }
  broken = Break::None;

  // Here the look-up of the service fails, before there is anything to ask. The address "/q" has
  // no mirror either, so the whole chain fails and the reason appears in the list, after the other
  // stages although this one comes first.
  services.search_binding = [] { return std::expected<std::optional<config::SearchSourceBinding>, std::string>(std::unexpected(std::string("segment 'ds' has no api_key"))); };
  EXPECT_EQ(output(run_extract_chain(url("/q"), 30000, services)),
            "FAILED: Failed to extract content from " + url("/q") +
                ":\n- Direct: HTTP error: HTTP 404\n- Browser: failed\n- Jina mirror: HTTP 404\n- DeepSeek Fetch: segment 'ds' has no api_key");
}

// An address that holds a user name or password is sent to its own host alone: neither the bound search
// service nor the public reader proxy is given it, whatever the page answers.
TEST_F(ExtractChain, AnAddressWithAPasswordGoesToItsOwnHostOnly) {
  config::SearchSourceBinding binding{.provider = "deepseek", .api_key = "k-123", .base_url = server.url("/ds")};
  services.search_binding = [binding] { return std::optional(binding); };
  // The service and, below, the reader have good answers ready. Had either been given the address,
  // the call would succeed with their text and not fail as expected.
  server.reply("POST", "/ds/v1/tools/fetch", 200, R"({"title":"","content":"from the service"})",
               {{"Content-Type", "application/json"}});
  server.reply("GET", "/short", 200, "<body><p>short page</p></body>", {{"Content-Type", "text/html"}});
  const std::string page = url("/short");
  const std::string not_tried = "not tried: the address holds a user name or password, which only its own host is sent";
  // A user name with a password, a user name alone and a password alone: each of them is enough to
  // keep the address from the other services.
  for (const std::string& login : {std::string("alice:s3cret@"), std::string("alice@"), std::string(":s3cret@")}) {
    const std::string address = "http://" + login + page.substr(7);
    SCOPED_TRACE(address);
    server.reply("GET", "/reader/" + address, 200, "mirror text");
    tools::ToolRegistry registry;
    register_web_extract_tool(registry, std::make_shared<const ExtractServices>(services));
    const std::size_t before = server.requests().size();
    auto outcome = registry.execute("web_extract", Json{{"url", address}}, {});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(output(*outcome), "FAILED: Failed to extract content from " + address +
                                    ":\n- Direct: HTTP content (10 chars)\n- Browser: failed\n- Jina mirror: " + not_tried +
                                    "\n- DeepSeek Fetch: " + not_tried);
    const auto sent = server.requests();
    // Exactly one more request than before, and it is for the page itself: neither the service nor
    // the reader was contacted.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().target, "/short");
  }
  // The same page without a login goes the whole way.
  server.reply("GET", "/reader/" + page, 200, "mirror text");
  EXPECT_EQ(output(run_extract_chain(page, 30000, services)), "Fetched " + page + "\n\n[via DeepSeek Fetch]\n\nfrom the service");
}

TEST_F(ExtractChain, ABrowserWhenThereIsOneRendersWhatTheDirectFetchCouldNot) {
  std::vector<std::string> rendered;
  // The page "/spa" is not served, so the direct fetch fails and the browser is next. The lambda
  // records the addresses it is given, to show that it ran once.
  services.browser = [&](std::string_view u, std::uint64_t, std::stop_token) -> std::expected<std::string, std::string> {
    rendered.emplace_back(u);
    return std::string(" rendered text ");
  };
  // The browser's text is passed on with its outer spaces, unlike the service's, and the reader is
  // not asked any more.
  EXPECT_EQ(output(run_extract_chain(url("/spa"), 30000, services)),
            "Fetched " + url("/spa") + "\n\n[via CDP browser render]\n\n rendered text ");
  EXPECT_EQ(rendered, std::vector<std::string>{url("/spa")});
  EXPECT_TRUE(proxied().empty());
}

TEST(WebExtractTool, RefusesEmptyAndPrivateAddressesBeforeFetchingAnything) {
  HttpServer server;
  auto services = std::make_shared<ExtractServices>();
  services->fetch.client = std::make_shared<const net::HttpClient>();
  // A name that looks public but resolves to loopback: the check has to look at the resolved
  // address and not only at the text of the host.
  services->fetch.resolver = [](const std::string& host, long) -> std::expected<std::vector<std::string>, std::string> {
    if (host == "looks-public.test") return std::vector<std::string>{"127.0.0.1"};
    return std::unexpected(std::string("unknown name"));
  };
  // Set if the chain ever looks for a bound service. It must stay false, since the refusals have
  // to come before that.
  bool binding_asked = false;
  services->search_binding = [&] {
    binding_asked = true;
    return std::optional<config::SearchSourceBinding>();
  };
  tools::ToolRegistry registry;
  register_web_extract_tool(registry, services);
  const std::string port = std::to_string(server.port());
  // A missing address, one of the wrong type and a blank one share the same error. The guard is
  // left at its default here, so the test server's own loopback address is refused too.
  const struct {
    Json arguments;
    std::string error;
  } cases[] = {
      {Json::object(), "url cannot be empty"},
      {Json{{"url", 42}}, "url cannot be empty"},
      {Json{{"url", "   "}}, "url cannot be empty"},
      {Json{{"url", server.url("/")}}, "SSRF blocked: 127.0.0.1 is a restricted address (allow_private=false)"},
      {Json{{"url", "http://looks-public.test:" + port + "/"}},
       "SSRF blocked: looks-public.test resolves to restricted address 127.0.0.1 (allow_private=false)"},
      {Json{{"url", "http://10.1.2.3/"}}, "SSRF blocked: 10.1.2.3 is a restricted address (allow_private=false)"},
      {Json{{"url", "http://169.254.0.1/"}}, "SSRF blocked: 169.254.0.1 is a restricted address (allow_private=false)"},
      {Json{{"url", "ftp://example.com/"}}, "unsupported scheme 'ftp' (only http/https)"},
  };
  for (const auto& c : cases) {
    auto outcome = registry.execute("web_extract", c.arguments, {});
    // A refusal is an ordinary tool result with success false, not an error of execute(), so the
    // outcome itself must hold a value.
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->success);
    EXPECT_EQ(outcome->error, c.error) << c.arguments.dump();
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(binding_asked);
}

}  // namespace
}  // namespace velkor::web
