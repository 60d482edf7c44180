/*
 * Runs http_request against a local HTTP server, from argument reading through the address check,
 * the connection, redirects and the wording of the answer. Most tests build HttpRequestArgs and
 * call perform_http_request with the fixture's services; others register the tool and call its
 * handler, to cover the URL checks and texts the model sees. Any HTTP status is a successful
 * answer, while refusals, network failures and too many redirects come back as error texts. The
 * server sits on loopback, so requests reach it only with allow_private set.
 */
#include "web_tools/http_request.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "net/http_client.hpp"
#include "support/http_server.hpp"
#include "support/refusing_port.hpp"
#include "support/temp_env.hpp"
#include "tools/registry.hpp"

namespace velkor::web {
namespace {

using velkor::testing::HttpResponder;
using velkor::testing::HttpServer;
using velkor::testing::ReceivedRequest;

// GoogleTest builds a new fixture for each test, so a test may replace services.resolver or add
// routes without touching the others. Downloads land under the temporary folder.
struct HttpRequestTool : ::testing::Test {
  HttpServer server;
  velkor::testing::TempDir dir;
  HttpRequestServices services;

  HttpRequestTool() {
    services.client = std::make_shared<const net::HttpClient>();
    services.download_dir = dir / "responses";
    // A name only this resolver knows: a request to it can only arrive if the connection uses the address
    // the guard checked.
    services.resolver = [](const std::string& host, long) -> std::expected<std::vector<std::string>, std::string> {
      if (host == "api.test") return std::vector<std::string>{"127.0.0.1"};
      return std::unexpected(std::string("unknown name"));
    };
  }

  // Approves private addresses by default, as nothing would reach the server otherwise; tests of
  // the refusal switch it off again.
  HttpRequestArgs args(std::string path, std::string method = "GET") {
    HttpRequestArgs a;
    a.method = std::move(method);
    a.url = server.url(path);
    a.allow_private = true;  // the test server is on loopback
    return a;
  }
  // Goes below the registered tool, so its URL checks, such as the one for an empty url, do not
  // run here.
  std::expected<std::string, std::string> run(const HttpRequestArgs& a) { return perform_http_request(a, services); }
};

TEST_F(HttpRequestTool, ArgumentsAreReadLenientlyWithTheirBoundsAndDefaults) {
  const auto a = read_http_request_args(Json::parse(
      R"({"method":"post","url":"  http://x.test/a  ","headers":{"A":"1","B":2,"C":"3"},"body":"hi",
          "timeout_ms":500,"max_bytes":10,"use_cookies":true,"allow_private":"yes"})"));
  EXPECT_EQ(a.method, "POST");
  EXPECT_EQ(a.url, "http://x.test/a");
  // Header B holds a number, not a string, and is dropped while its neighbours stay.
  EXPECT_EQ(a.headers, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"C", "3"}}));
  EXPECT_EQ(a.body, "hi");
  // 500 lies under the lower bound and is raised to 1000, not replaced by the default.
  EXPECT_EQ(a.timeout_ms, 1000u);
  EXPECT_EQ(a.max_bytes, 10u);
  EXPECT_TRUE(a.use_cookies);
  // Only a JSON boolean grants approval; the string "yes" does not count as true.
  EXPECT_FALSE(a.allow_private);
  // A whole number above the upper bound is lowered to 110000, while a fraction, a negative number
  // or a string falls back to the default of 30000.
  for (const auto& [timeout, expected] : std::vector<std::pair<Json, std::uint64_t>>{
           {200000, 110000}, {2.5, 30000}, {-1, 30000}, {"5000", 30000}}) {
    EXPECT_EQ(read_http_request_args(Json{{"timeout_ms", timeout}}).timeout_ms, expected) << timeout.dump();
  }
  // Values of the wrong type never throw here: a numeric method reads as GET, and arguments that
  // are no object leave url empty for the later check to refuse.
  EXPECT_EQ(read_http_request_args(Json{{"method", 42}}).method, "GET");
  EXPECT_EQ(read_http_request_args(Json::array()).url, "");
}

TEST_F(HttpRequestTool, HeadersAndBodyFollowTheMethodAndTheBodysKind) {
  // The empty method lets one route serve POST, PUT and GET. User-Agent values are gathered in a
  // loop because a request may carry more than one, and a single lookup would hide the second.
  server.route("", "/echo", [](const ReceivedRequest& r, HttpResponder& out) {
    std::string ua;
    for (const auto& [name, value] : r.headers) {
      if (name == "User-Agent") ua += "[" + value + "]";
    }
    out.respond(200, {{"Content-Type", "text/plain"}},
                r.method + " ct=" + r.header("content-type").value_or("-") + " ua=" + ua + " body=" + r.body);
  });
  struct Row {
    std::string method;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string echoed;
  };
  // A body that parses as JSON gets a JSON content type unless the caller set one, in whatever
  // letter case. " 42 " parses too and is sent with its spaces. GET sends no body. A caller's
  // User-Agent is added after the tool's own, not put in its place.
  const Row rows[] = {
      {"POST", R"({"a":1})", {}, "POST ct=application/json ua=[Velkor-http_request/0.1] body={\"a\":1}"},
      {"POST", " 42 ", {}, "POST ct=application/json ua=[Velkor-http_request/0.1] body= 42 "},
      {"PUT", "hello", {}, "PUT ct=- ua=[Velkor-http_request/0.1] body=hello"},
      {"POST", R"({"a":1})", {{"CONTENT-TYPE", "text/x"}}, "POST ct=text/x ua=[Velkor-http_request/0.1] body={\"a\":1}"},
      {"GET", R"({"a":1})", {}, "GET ct=- ua=[Velkor-http_request/0.1] body="},
      {"GET", std::nullopt, {{"User-Agent", "mine"}}, "GET ct=- ua=[Velkor-http_request/0.1][mine] body="},
  };
  for (const auto& row : rows) {
    auto a = args("/echo", row.method);
    a.body = row.body;
    a.headers = row.headers;
    auto out = run(a);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "HTTP 200 (Content-Type: text/plain)\n\n" + row.echoed);
  }
}

TEST_F(HttpRequestTool, TheConnectionGoesToTheAddressTheGuardChecked) {
  server.reply("GET", "/pinned", 200, "reached", {{"Content-Type", "text/plain"}});
  auto a = args("/pinned");
  // No system resolver knows api.test, so reaching the server shows that the connection took its
  // address from the guard's result and did no second lookup.
  a.url = "http://api.test:" + std::to_string(server.port()) + "/pinned";
  auto out = run(a);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "HTTP 200 (Content-Type: text/plain)\n\nreached");
  // Without the user's approval (allow_private) the same name is refused before any connection.
  a.allow_private = false;
  EXPECT_EQ(run(a).error(), "SSRF blocked: api.test resolves to restricted address 127.0.0.1 (allow_private=false)");
  // The count is still one from the first call: the refused call never reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpRequestTool, RedirectsAreFollowedByHandAndEachHopIsChecked) {
  // The 302 keeps the method and body, so /landing sees "POST payload".
  server.route("", "/post-302", [](const ReceivedRequest&, HttpResponder& out) {
    out.respond(302, {{"Location", "/landing"}}, "");
  });
  // The 303 turns the request into a GET without a body. Its Location is relative, and "landing"
  // taken against /post-303 gives /landing.
  server.route("", "/post-303", [](const ReceivedRequest&, HttpResponder& out) {
    out.respond(303, {{"Location", "landing"}}, "");
  });
  server.route("", "/landing", [](const ReceivedRequest& r, HttpResponder& out) {
    out.respond(200, {{"Content-Type", "text/plain"}}, r.method + " " + r.body);
  });
  server.route("", "/metadata", [](const ReceivedRequest&, HttpResponder& out) {
    out.respond(301, {{"Location", "http://169.254.169.254/latest/meta-data"}}, "");
  });
  // Each hop points to the next. The reply registered below for /hop5 takes the place of the
  // redirect made here, so the chain from /hop0 ends after exactly five redirects.
  for (int i = 0; i < 7; ++i) {
    server.route("", "/hop" + std::to_string(i), [i](const ReceivedRequest&, HttpResponder& out) {
      out.respond(307, {{"Location", "/hop" + std::to_string(i + 1)}}, "");
    });
  }
  server.reply("", "/hop5", 200, "after five", {{"Content-Type", "text/plain"}});

  auto post = args("/post-302", "POST");
  post.body = "payload";
  EXPECT_EQ(run(post).value_or("?"), "HTTP 200 (Content-Type: text/plain)\n\nPOST payload");
  post.url = server.url("/post-303");
  EXPECT_EQ(run(post).value_or("?"), "HTTP 200 (Content-Type: text/plain)\n\nGET ");

  // The first hop is approved, yet the target is link-local, a range that allow_private does not
  // open. This shows that the check runs again on the redirect's target.
  EXPECT_EQ(run(args("/metadata")).error(),
            "SSRF blocked: 169.254.169.254 is a restricted address (allow_private=true)");
  EXPECT_EQ(run(args("/hop0")).value_or("?"), "HTTP 200 (Content-Type: text/plain)\n\nafter five");

  // Turns /hop5 back into a redirect, which makes a sixth one. Five are followed and the sixth
  // ends the request with an error.
  server.route("", "/hop5", [](const ReceivedRequest&, HttpResponder& out) {
    out.respond(307, {{"Location", "/hop6"}}, "");
  });
  EXPECT_EQ(run(args("/hop0")).error(), "too many redirects (>5)");
}

TEST_F(HttpRequestTool, CredentialsGoToTheirOwnOriginAloneAcrossRedirects) {
  // Another port is another origin; so is another name for the same address.
  HttpServer elsewhere;
  // Echoes what arrived, with "-" for an absent header, so one line of text shows which headers
  // crossed. Routes on both servers hold references to locals of this test, so their requests must
  // end before it does.
  const auto seen = [](const ReceivedRequest& r) {
    return r.path + " auth=" + r.header("authorization").value_or("-") + " cookie=" + r.header("cookie").value_or("-") +
           " key=" + r.header("x-api-key").value_or("-");
  };
  elsewhere.route("", "/landing", [&](const ReceivedRequest& r, HttpResponder& out) {
    out.respond(200, {{"Content-Type", "text/plain"}}, seen(r));
  });
  elsewhere.route("", "/back", [&](const ReceivedRequest&, HttpResponder& out) {
    out.respond(302, {{"Location", server.url("/landing")}}, "");
  });
  server.route("", "/landing", [&](const ReceivedRequest& r, HttpResponder& out) {
    out.respond(200, {{"Content-Type", "text/plain"}}, seen(r));
  });
  server.route("", "/away", [&](const ReceivedRequest&, HttpResponder& out) {
    out.respond(307, {{"Location", elsewhere.url("/landing")}}, "");
  });
  server.route("", "/renamed", [&](const ReceivedRequest&, HttpResponder& out) {
    out.respond(301, {{"Location", "http://localhost:" + std::to_string(server.port()) + "/landing"}}, "");
  });
  server.route("", "/here", [](const ReceivedRequest&, HttpResponder& out) {
    out.respond(302, {{"Location", "/landing"}}, "");
  });
  server.route("", "/round", [&](const ReceivedRequest&, HttpResponder& out) {
    out.respond(302, {{"Location", elsewhere.url("/back")}}, "");
  });
  // Replaces the fixture's resolver because /renamed leads to localhost. That name gives the
  // server's own address and port, so only the host name differs from the first origin.
  services.resolver = [](const std::string& host, long) -> std::expected<std::vector<std::string>, std::string> {
    if (host == "localhost") return std::vector<std::string>{"127.0.0.1"};
    return std::unexpected(std::string("unknown name"));
  };
  const std::string kept = "auth=Bearer sk-secret cookie=sid=1 key=k1";
  const std::string dropped = "auth=- cookie=- key=k1";
  // Authorization and Cookie are withheld at another origin. /round goes from server to elsewhere
  // and back: they arrive again at the end, so they are left out hop by hop and not erased from
  // the request for good.
  const std::pair<const char*, std::string> rows[] = {
      {"/away", "/landing " + dropped},
      {"/renamed", "/landing " + dropped},
      {"/here", "/landing " + kept},
      {"/round", "/landing " + kept},  // back at the origin the credentials were given for
  };
  for (const auto& [path, echoed] : rows) {
    auto a = args(path);
    // The capitals in COOKIE check that credential headers are recognised whatever their letter
    // case.
    a.headers = {{"Authorization", "Bearer sk-secret"}, {"COOKIE", "sid=1"}, {"X-Api-Key", "k1"}};
    EXPECT_EQ(run(a).value_or("?"), "HTTP 200 (Content-Type: text/plain)\n\n" + echoed) << path;
  }
}

TEST_F(HttpRequestTool, TextAnswersAreCutAtMaxBytesAndEveryStatusIsAnAnswer) {
  server.reply("GET", "/eleven", 200, "01234567890", {{"Content-Type", "text/plain; charset=utf-8"}});
  server.reply("GET", "/ten", 200, "0123456789", {{"Content-Type", "application/problem+json"}});
  server.reply("GET", "/missing", 404, "<h1>gone</h1>", {{"Content-Type", "text/html"}});
  server.reply("", "/untyped", 200, "plain");
  server.reply("GET", "/split", 200, "ab\xe4\xb8\xad", {{"Content-Type", "text/plain"}});
  // Eleven bytes against a limit of ten are cut and marked. The ten-byte answer below meets the
  // limit exactly and carries no mark, so the limit itself is still allowed.
  auto a = args("/eleven");
  a.max_bytes = 10;
  EXPECT_EQ(run(a).value_or("?"),
            "HTTP 200 (Content-Type: text/plain; charset=utf-8)\n\n0123456789...\n\n"
            "[Truncated: exceeded max_bytes 10, 10 bytes returned]");
  a.url = server.url("/ten");
  EXPECT_EQ(run(a).value_or("?"), "HTTP 200 (Content-Type: application/problem+json)\n\n0123456789");
  a.url = server.url("/split");
  a.max_bytes = 4;  // cuts the three-byte character after its first two bytes
  // Four bytes are kept: "ab" and two bytes of the cut character. Those two become one U+FFFD,
  // which takes three bytes in UTF-8, so the text reports 5 bytes, above the limit of 4.
  EXPECT_EQ(run(a).value_or("?"),
            "HTTP 200 (Content-Type: text/plain)\n\nab\xef\xbf\xbd...\n\n"
            "[Truncated: exceeded max_bytes 4, 5 bytes returned]");
  EXPECT_EQ(run(args("/missing")).value_or("?"), "HTTP 404 (Content-Type: text/html)\n\n<h1>gone</h1>");
  EXPECT_EQ(run(args("/untyped")).value_or("?"), "HTTP 200 (Content-Type: unknown)\n\nplain");
  // HEAD has no body to show, but the status line and the blank line after it remain.
  EXPECT_EQ(run(args("/untyped", "HEAD")).value_or("?"), "HTTP 200 (Content-Type: unknown)\n\n");
}

// An error answer's body is kept only up to the network layer's own limit: the model is told when it was cut
// there, whatever max_bytes allows.
TEST_F(HttpRequestTool, AnErrorAnswerCutBelowMaxBytesSaysSo) {
  // The size is 2 MiB, over net::kStatusBodyLimit and under the 3 MiB that the calls below allow.
  // Any cut therefore comes from the network layer, not from max_bytes.
  const std::string long_body(std::size_t{2} << 20, 'e');
  server.reply("GET", "/text", 500, long_body, {{"Content-Type", "text/plain"}});
  server.reply("GET", "/binary", 500, long_body, {{"Content-Type", "application/octet-stream"}});
  server.reply("GET", "/short", 500, "short", {{"Content-Type", "text/plain"}});
  tools::ToolRegistry registry;
  register_http_request_tool(registry, services);
  const std::string kept(net::kStatusBodyLimit, 'e');
  // Text and binary answers word the cut differently, and /short shows that an error answer below
  // the limit carries no mark.
  const std::pair<const char*, std::string> rows[] = {
      {"/text", fmt::format("HTTP 500 (Content-Type: text/plain)\n\n{}...\n\n[Truncated: the error response exceeded {} bytes, "
                            "{} bytes returned]",
                            kept, net::kStatusBodyLimit, kept.size())},
      {"/binary", fmt::format("({} bytes, truncated at cap)", net::kStatusBodyLimit)},
      {"/short", "HTTP 500 (Content-Type: text/plain)\n\nshort"},
  };
  for (const auto& [path, ending] : rows) {
    const auto out = registry.execute(
        "http_request", Json{{"url", server.url(path)}, {"max_bytes", 3 << 20}, {"allow_private", true}}, {});
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->success) << path << ": " << out->error.value_or("");
    const std::string shown = out->output.value_or("");
    // Only the ending is compared, because a binary answer names a file before it. On failure the
    // last 120 characters are shown instead of a text that may be very long.
    EXPECT_TRUE(shown.ends_with(ending)) << path << ": ... " << shown.substr(shown.size() - std::min<std::size_t>(shown.size(), 120));
  }
}

TEST_F(HttpRequestTool, BinaryAnswersGoToFilesOfTheirOwnInAPrivateFolder) {
  // The explicit length keeps the zero byte in the middle, where a plain literal would end. It is
  // 8 signature bytes, 12 for "binary", the zero and "bytes", and the literal's own closing zero:
  // 21.
  const std::string png("\x89PNG\r\n\x1a\nbinary\0bytes", 21);
  server.reply("GET", "/image", 200, png, {{"Content-Type", "image/png"}});
  server.reply("GET", "/xml", 200, "<a/>", {{"Content-Type", "application/xml"}});

  std::vector<std::filesystem::path> saved;
  // /image is fetched twice so that two answers with the same type and content compete for a file
  // name.
  for (const char* path : {"/image", "/image", "/xml"}) {
    auto out = run(args(path));
    ASSERT_TRUE(out) << out.error();
    const std::string marker = "Binary response saved to: ";
    const auto at = out->find(marker);
    ASSERT_NE(at, std::string::npos) << *out;
    // The path runs from the marker to the " (" before the size, so the wording of the answer
    // matters to this parsing.
    const auto rest = out->substr(at + marker.size());
    saved.emplace_back(rest.substr(0, rest.find(" (")));
    EXPECT_TRUE(out->ends_with(path == std::string("/xml") ? "(4 bytes)" : "(21 bytes)")) << *out;
  }
  EXPECT_EQ(saved[0].extension(), ".png");
  // application/xml is saved as a file here, not shown as text, and its extension falls back to
  // .bin.
  EXPECT_EQ(saved[2].extension(), ".bin");
  EXPECT_NE(saved[0], saved[1]) << "a second answer in the same second must not replace the first";
  // Reads the second file in full, in binary mode, to show that the bytes after the inner zero
  // were written too.
  std::ifstream in(saved[1], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
  struct stat st{};
  ASSERT_EQ(::stat(services.download_dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(saved[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HttpRequestTool, FailuresAreTextsForTheModel) {
  // The method is checked before anything is sent: both the empty one and one with a space inside
  // are refused and quoted back as given.
  auto a = args("/x", "");
  EXPECT_EQ(run(a).error(), "unsupported HTTP method: ");
  a.method = "GE T";
  EXPECT_EQ(run(a).error(), "unsupported HTTP method: GE T");

  auto refused = args("/x");
  // Must stay alive until the request below is over, since the request uses its port.
  const velkor::testing::RefusingPort refusing;
  refused.url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
  // Only the start is fixed; the part in brackets carries detail that may differ between systems.
  EXPECT_TRUE(run(refused).error().starts_with("HTTP request failed: connection error (")) << run(refused).error();

  // The headers arrive at once and then nothing for 30 seconds, so the time limit must also cover
  // the wait for the body. The smallest timeout keeps the test short.
  server.route("GET", "/slow", [](const ReceivedRequest&, HttpResponder& out) {
    out.begin_chunked(200, {{"Content-Type", "text/plain"}});
    out.pause(std::chrono::seconds(30));
  });
  auto slow = args("/slow");
  slow.timeout_ms = kMinTimeoutMs;
  EXPECT_TRUE(run(slow).error().starts_with("HTTP request failed: timeout (")) << run(slow).error();

  // The connection drops after a first chunk and before the closing one. The half text must come
  // back as an error, never as a complete answer.
  server.route("GET", "/broken", [](const ReceivedRequest&, HttpResponder& out) {
    out.begin_chunked(200, {{"Content-Type", "text/plain"}});
    out.chunk("half an ans");
    out.drop();
  });
  const auto broken = run(args("/broken"));
  ASSERT_FALSE(broken.has_value()) << *broken;
  EXPECT_TRUE(broken.error().starts_with("read response body failed: ")) << broken.error();

  auto unapproved = args("/x");
  unapproved.allow_private = false;
  EXPECT_EQ(run(unapproved).error(), "SSRF blocked: 127.0.0.1 is a restricted address (allow_private=false)");
}

// use_cookies sends the browser's cookies to the cookie sites alone: the tool tells the model so, and the
// address is the model's to choose.
TEST_F(HttpRequestTool, CookiesGoToTheCookieSitesAlone) {
  server.route("GET", "/me", [](const ReceivedRequest& r, HttpResponder& out) {
    out.respond(200, {{"Content-Type", "text/plain"}}, "cookie=" + r.header("cookie").value_or("-"));
  });
  // All three names lead to the same server, so the host name alone decides about the cookie. The
  // last one merely begins with the cookie site's name and belongs under api.test.
  services.resolver = [](const std::string& host, long) -> std::expected<std::vector<std::string>, std::string> {
    if (host == "www.bilibili.com" || host == "api.test" || host == "bilibili.com.api.test") {
      return std::vector<std::string>{"127.0.0.1"};
    }
    return std::unexpected(std::string("unknown name"));
  };
  // Offers a cookie whatever it is asked for, so a missing cookie in the rows below must come from
  // the tool's own choice of sites.
  services.cookie_header_for = [](std::string_view) -> std::optional<std::string> { return "sid=1"; };
  tools::ToolRegistry registry;
  register_http_request_tool(registry, services);
  const std::pair<const char*, const char*> rows[] = {
      {"www.bilibili.com", "cookie=sid=1"}, {"api.test", "cookie=-"}, {"bilibili.com.api.test", "cookie=-"}};
  for (const auto& [host, seen] : rows) {
    const auto out = registry.execute(
        "http_request",
        Json{{"url", fmt::format("http://{}:{}/me", host, server.port())}, {"use_cookies", true}, {"allow_private", true}}, {});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->output, "HTTP 200 (Content-Type: text/plain)\n\n" + std::string(seen)) << host << ": " << out->error.value_or("");
  }
}

// The trailing underscore makes this a suite of its own: GoogleTest does not allow TEST and TEST_F
// with different fixture classes under one suite name.
TEST(HttpRequestTool_, TheToolChecksTheUrlBeforeAnythingElse) {
  tools::ToolRegistry registry;
  HttpRequestServices services;
  services.client = std::make_shared<const net::HttpClient>();
  register_http_request_tool(registry, services);
  const auto* def = registry.get("http_request");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->category, ToolCategory::WebSearch);
  EXPECT_EQ(def->parameters["required"], Json::array({"url"}));
  // Shows that the schema keeps the order in which its properties were written. An object sorted
  // by key would put allow_private before method.
  EXPECT_EQ(def->parameters["properties"].begin().key(), "method");
  for (const auto& [arguments, failure] : std::vector<std::pair<Json, std::string>>{
           {Json::object(), "url cannot be empty"},
           {Json{{"url", "   "}}, "url cannot be empty"},
           {Json{{"url", 7}}, "url cannot be empty"},
           {Json{{"url", "HTTP://example.com"}}, "url must start with http:// or https://"},
           {Json{{"url", "file:///etc/passwd"}}, "url must start with http:// or https://"}}) {
    auto out = def->handler(arguments, tools::ToolCtx{});
    // The handler's own result is present even for bad arguments: the failure is told through
    // success and error inside it, as text the model can read.
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->success);
    EXPECT_EQ(out->error, failure) << arguments.dump();
  }
  // What the model is told of the guard is what the guard does: loopback waits for allow_private too.
  const std::string allow_private = def->parameters["properties"]["allow_private"]["description"].get<std::string>();
  EXPECT_EQ(def->description.find("localhost allowed"), std::string::npos) << def->description;
  EXPECT_NE(def->description.find("localhost (127/8, ::1), private ranges"), std::string::npos) << def->description;
  EXPECT_TRUE(allow_private.starts_with("Allow requests to localhost (127/8, ::1) and private IP ranges")) << allow_private;
  // Both loopback forms are refused when allow_private is absent, which ties the wording checked
  // above to what the guard does.
  for (const char* local : {"http://127.0.0.1:9/", "http://[::1]:9/"}) {
    auto out = def->handler(Json{{"url", local}}, tools::ToolCtx{});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->error.value_or("").starts_with("SSRF blocked: ")) << local << ": " << out->error.value_or("");
  }
}

}  // namespace
}  // namespace velkor::web
