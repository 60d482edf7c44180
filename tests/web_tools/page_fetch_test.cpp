#include "web_tools/page_fetch.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <memory>
#include <mutex>
#include <set>

#include "net/http_client.hpp"
#include "support/http_server.hpp"
#include "support/refusing_port.hpp"

namespace velkor::web {
namespace {

using namespace std::chrono_literals;
using velkor::testing::HttpResponder;
using velkor::testing::HttpServer;
using velkor::testing::ReceivedRequest;

std::string gzipped(std::string_view data) {
  z_stream zs{};
  // A window of 15 bits is zlib's largest, and adding 16 asks for a gzip header and trailer in
  // place of the zlib ones.
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // With room for the worst case, a single deflate call with Z_FINISH can reach the end of the
  // stream; no output loop is needed.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  // zlib's input pointer is not const by default, but deflate only reads through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case, so the unused tail is dropped before the bytes are
  // sent as a body.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Names of the cookie sites and names that only look like them, all served by the loopback fixture.
const std::set<std::string> kNamedLoopback = {"www.bilibili.com", "douyin.com",           "notbilibili.com",
                                              "bilibili.com.page.test", "bilibili.comx"};

struct PageFetch : ::testing::Test {
  HttpServer server;
  FetchServices services;
  std::mutex pauses_mutex;
  std::vector<std::chrono::milliseconds> pauses;

  PageFetch() {
    services.client = std::make_shared<const net::HttpClient>();
    // The fixture server is on loopback; the private ranges stay closed.
    services.guard = GuardOptions{.allow_private = false, .allow_loopback = true};
    // intranet.test has one public and one private address, so it shows that a single restricted
    // address is enough for a refusal. Names outside the list fail to resolve, and no real DNS is
    // asked.
    services.resolver = [](const std::string& host, long) -> std::expected<std::vector<std::string>, std::string> {
      if (host == "page.test" || kNamedLoopback.contains(host)) return std::vector<std::string>{"127.0.0.1"};
      if (host == "intranet.test") return std::vector<std::string>{"93.184.216.34", "192.168.1.20"};
      return std::unexpected(std::string("unknown name"));
    };
    // True means the wait was not stopped, so the fetch goes on to its retry. The tests read the
    // list without the lock, after fetch_direct has returned.
    services.pause = [this](std::chrono::milliseconds d, std::stop_token) {
      std::lock_guard lock(pauses_mutex);
      pauses.push_back(d);
      return true;
    };
  }
  // The port is part of the URL because the resolver supplies only an address.
  std::string named_url(std::string_view path, std::string_view host = "page.test") const {
    return "http://" + std::string(host) + ":" + std::to_string(server.port()) + std::string(path);
  }
};

TEST_F(PageFetch, SendsTheBrowsersRequestAndDecodesGzipAndChunkedBodies) {
  const std::string page = "<html><body><p>" + std::string(3000, 'x') + "</p></body></html>";
  server.route("GET", "/gzip", [&](const ReceivedRequest&, HttpResponder& out) {
    out.respond(200, {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Encoding", "gzip"}}, gzipped(page));
  });
  server.route("GET", "/chunked", [&](const ReceivedRequest&, HttpResponder& out) {
    out.begin_chunked(200, {{"Content-Type", "text/html"}});
    // The page is 3033 bytes, so it goes out as four chunks of 700 and one of 233, and the fetch
    // has to join them.
    for (std::size_t i = 0; i < page.size(); i += 700) out.chunk(std::string_view(page).substr(i, 700));
    out.finish();
  });
  for (const char* path : {"/gzip", "/chunked"}) {
    auto got = fetch_direct(named_url(path), services);
    ASSERT_TRUE(got) << path << ": " << got.error();
    EXPECT_EQ(got->body, page) << path;
    EXPECT_FALSE(got->truncated);
  }
  // The first request in the log is the one for /gzip, as the loop above fetches it first.
  const auto sent = server.requests().front();
  EXPECT_EQ(sent.header("User-Agent"), std::string(kBrowserUserAgent));
  EXPECT_EQ(sent.header("Accept"), std::string(kBrowserAccept));
  EXPECT_EQ(sent.header("Accept-Language"), std::string(kAcceptLanguage));
  EXPECT_NE(sent.header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
  EXPECT_FALSE(sent.header("Cookie"));
}

// The browser's cookies are asked for each hop, and only a hop to one of the cookie sites is sent them: a
// page elsewhere, also one whose name merely looks like a cookie site, gets none.
TEST_F(PageFetch, CookiesGoToTheCookieSitesAloneForEachHop) {
  // A relative Location keeps the host, so both hops of a fetch from a cookie site stay on that
  // site.
  server.reply("GET", "/a", 302, "", {{"Location", "/b"}});
  server.reply("GET", "/b", 200, "page");
  // This absolute Location moves the second hop to page.test, where the cookie must no longer be
  // sent.
  server.reply("GET", "/away", 302, "", {{"Location", named_url("/b")}});
  std::vector<std::string> asked;
  services.cookie_header_for = [&](std::string_view url) -> std::optional<std::string> {
    asked.emplace_back(url);
    return "sid=1";
  };
  struct Case {
    std::string url;
    // The length doubles as the number of requests expected: two entries mean one redirect was
    // followed.
    std::vector<std::optional<std::string>> cookies;  // per hop
  };
  // The last three hosts each defeat a careless comparison: one ends with the site's name but has
  // no dot before it, one begins with it, and one has a letter too many.
  const Case cases[] = {
      {named_url("/a", "www.bilibili.com"), {"sid=1", "sid=1"}},
      {named_url("/b", "douyin.com"), {"sid=1"}},
      {named_url("/away", "www.bilibili.com"), {"sid=1", std::nullopt}},
      {named_url("/a"), {std::nullopt, std::nullopt}},
      {named_url("/b", "notbilibili.com"), {std::nullopt}},
      {named_url("/b", "bilibili.com.page.test"), {std::nullopt}},
      {named_url("/b", "bilibili.comx"), {std::nullopt}},
  };
  for (const Case& c : cases) {
    asked.clear();
    // The server's log runs on across the cases, so the hops of this one start at this index.
    const std::size_t before = server.requests().size();
    ASSERT_TRUE(fetch_direct(c.url, services)) << c.url;
    const auto sent = server.requests();
    ASSERT_EQ(sent.size() - before, c.cookies.size()) << c.url;
    std::size_t sent_cookies = 0;
    for (std::size_t i = 0; i < c.cookies.size(); ++i) {
      EXPECT_EQ(sent[before + i].header("Cookie"), c.cookies[i]) << c.url << " hop " << i;
      sent_cookies += c.cookies[i].has_value();
    }
    // Counting the questions shows that the cookie source is not even consulted for other hosts,
    // which a missing header alone would not prove.
    EXPECT_EQ(asked.size(), sent_cookies) << c.url << ": the source is asked for the cookie sites' hops alone";
  }
}

TEST_F(PageFetch, EveryHopPassesTheGuardAndConnectsToTheCheckedAddress) {
  server.reply("GET", "/to-private", 302, "", {{"Location", "http://10.0.0.1/admin"}});
  server.reply("GET", "/to-name", 301, "", {{"Location", "http://intranet.test/"}});
  server.reply("GET", "/to-metadata", 307, "", {{"Location", "http://169.254.169.254/latest/meta-data"}});
  server.reply("GET", "/fine", 200, "<p>fine</p>");
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/to-private", "SSRF blocked: 10.0.0.1 is a restricted address (allow_private=false)"},
      {"/to-name", "SSRF blocked: intranet.test resolves to restricted address 192.168.1.20 (allow_private=false)"},
      {"/to-metadata", "SSRF blocked: 169.254.169.254 is a restricted address (allow_private=false)"},
  };
  // The first hop to page.test passes the guard in each case; the expected error names the target
  // of the redirect, so the check was made again for the second hop.
  for (const auto& c : cases) {
    auto got = fetch_direct(named_url(c.path), services);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error(), c.error);
  }
  // A name only the injected resolver knows reaches the server: the connection used the checked address.
  auto fine = fetch_direct(named_url("/fine"), services);
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->body, "<p>fine</p>");

  // With the web pages' own guard, a name that resolves to loopback is refused before any request.
  const std::size_t before = server.requests().size();
  // Default options do not admit loopback, so the same URL that just succeeded is now refused.
  services.guard = GuardOptions{};
  auto refused = fetch_direct(named_url("/fine"), services);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "SSRF blocked: page.test resolves to restricted address 127.0.0.1 (allow_private=false)");
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(PageFetch, FollowsFiveRedirectsAndRefusesTheSixth) {
  // Each of r0 to r5 points to the next, so a fetch from r1 takes five redirects to reach r6 and
  // one from r0 would take six.
  for (int i = 0; i < 6; ++i) {
    server.reply("GET", "/r" + std::to_string(i), 302, "", {{"Location", "/r" + std::to_string(i + 1)}});
  }
  server.reply("GET", "/r6", 200, "end");
  auto five = fetch_direct(named_url("/r1"), services);
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->body, "end");
  auto six = fetch_direct(named_url("/r0"), services);
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), "too many redirects (>5)");
}

TEST_F(PageFetch, TheBodyIsCappedAtFiveMebibytes) {
  // The handlers own the body: the fetch gives up before they have sent it all, and a handler can still be
  // writing when the test ends.
  const auto big = std::make_shared<const std::string>(6'000'000, 'a');
  server.route("GET", "/chunked-big", [big](const ReceivedRequest&, HttpResponder& out) {
    out.begin_chunked(200, {{"Content-Type", "text/plain"}});
    // Steps of one mebibyte make five full chunks, 5,242,880 bytes in all, and a last one of
    // 757,120 that lies beyond the cap.
    for (std::size_t i = 0; i < big->size(); i += 1 << 20) {
      // A failed write means the client has stopped reading, so the handler leaves without
      // finishing the body.
      if (!out.chunk(std::string_view(*big).substr(i, 1 << 20))) return;
    }
    out.finish();
  });
  server.route("GET", "/declared-big", [big](const ReceivedRequest&, HttpResponder& out) {
    out.respond(200, {{"Content-Type", "text/plain"}}, *big);
  });
  // With a stated length or without one, the page is read to the cap and marked cut.
  for (const char* path : {"/chunked-big", "/declared-big"}) {
    auto cut = fetch_direct(named_url(path), services);
    ASSERT_TRUE(cut) << path << ": " << cut.error();
    // Passing the cap is not an error: the caller gets the first kBodyCap bytes and has to look at
    // truncated to know that more followed.
    EXPECT_EQ(cut->body, big->substr(0, kBodyCap)) << path;
    EXPECT_TRUE(cut->truncated) << path;
  }
}

TEST_F(PageFetch, BusyAnswersAndFailedSendsAreRetriedOnce) {
  int calls = 0;
  server.route("GET", "/busy-then-ok", [&](const ReceivedRequest&, HttpResponder& out) {
    // Only the first request is answered as busy, so the success below can only come from the
    // retry.
    if (++calls == 1) {
      out.respond(429, {{"Retry-After", "+7"}}, "slow down");
    } else {
      out.respond(200, {}, "ok");
    }
  });
  // This route stays busy. The stated 120 seconds are cut to 30, and after one pause the second
  // 503 becomes the error.
  server.reply("GET", "/busy", 503, "", {{"Retry-After", "120"}});
  server.reply("GET", "/missing", 404, "nope");
  server.reply("GET", "/empty", 204, "");
  server.reply("GET", "/blank", 200, "  \n");

  auto ok = fetch_direct(named_url("/busy-then-ok"), services);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->body, "ok");
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{7s}));

  pauses.clear();
  const struct {
    std::string path;
    std::string error;
    std::vector<std::chrono::milliseconds> pauses;
  } cases[] = {
      {"/busy", "HTTP 503", {30s}},
      {"/missing", "HTTP 404", {}},
      {"/empty", "HTTP 204 (empty body)", {}},
      {"/blank", "HTTP 200 (empty body)", {}},
  };
  // An empty pause list means no retry: a 404 and a body that is empty or only white space are
  // final at the first answer.
  for (const auto& c : cases) {
    pauses.clear();
    auto got = fetch_direct(named_url(c.path), services);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(pauses, c.pauses) << c.path;
  }

  pauses.clear();
  const velkor::testing::RefusingPort refusing;
  // The name resolves to loopback and passes the guard, so the failure comes from the connection
  // itself.
  const std::string refused = "http://page.test:" + std::to_string(refusing.port()) + "/";
  auto failed = fetch_direct(refused, services);
  ASSERT_FALSE(failed);
  // Only the prefix is compared, since the wording after it comes from the failed request.
  EXPECT_TRUE(failed.error().starts_with("request failed: ")) << failed.error();
  // A failed send has no Retry-After to follow, so the single retry waits the default half second.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{500ms}));
}

// Surrounding blanks and a plus sign are accepted, and 120 is cut to 30 seconds. A number too
// large to parse is treated as unreadable and gives half a second, as a negative number or an HTTP
// date does.
TEST(RetryAfter, WholeSecondsUpToThirtyElseHalfASecond) {
  const struct {
    std::optional<std::string> value;
    std::chrono::milliseconds wait;
  } cases[] = {
      {std::nullopt, 500ms}, {"0", 0ms},   {" 12 ", 12s},  {"+7", 7s},
      {"120", 30s},          {"+", 500ms}, {"-3", 500ms},  {"Wed, 21 Oct 2015 07:28:00 GMT", 500ms},
      {"99999999999999999999999", 500ms},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after_wait(c.value), c.wait) << c.value.value_or("(none)");
}

TEST(PauseUnlessStopped, AStopEndsTheWaitAtOnce) {
  std::stop_source source;
  source.request_stop();
  // The stop is requested before the call, so the hour must not be waited out, and false tells the
  // caller that the pause was broken off.
  EXPECT_FALSE(pause_unless_stopped(std::chrono::hours(1), source.get_token()));
  // A default stop_token can never be stopped, so this wait of zero ends normally with true.
  EXPECT_TRUE(pause_unless_stopped(0ms, std::stop_token{}));
}

}  // namespace
}  // namespace velkor::web
