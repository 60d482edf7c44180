// The cookie vault over a real headless Chromium attached as the user's endpoint: loopback pages on two
// host names set host-only, domain, expiring and session cookies (and one secure cookie through the
// DevTools Protocol, which a plain-http page may not set); the vault answers each host only the cookies
// that domain-match it, caches for 300 s on a fake clock, and writes files other programs read.
#include "browser_tools/cookie_vault.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "browser/client.hpp"
#include "browser/coro_run.hpp"
#include "browser/shared.hpp"
#include "browser_tools/backend.hpp"
#include "support/chromium.hpp"
#include "support/fake_clock.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "utils/fs.hpp"
#include "utils/process.hpp"
#include "web_tools/web_extract.hpp"
#include "net/http_client.hpp"

namespace velkor::browser_tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> names(const std::vector<CookieEntry>& cookies) {
  std::vector<std::string> out;
  for (const auto& c : cookies) out.push_back(c.name);
  std::ranges::sort(out);
  return out;
}

TEST(CookieDomains, MatchAsRfc6265Says) {
  struct Case {
    const char* host;
    const char* domain;
    bool matches;
  };
  const std::vector<Case> cases{
      {"example.com", "example.com", true},         {"EXAMPLE.com", "example.COM", true},
      {"www.example.com", "example.com", false},    // host-only never goes to a subdomain
      {"www.example.com", ".example.com", true},    {"a.b.example.com", ".example.com", true},
      {"example.com", ".example.com", true},        {"badexample.com", ".example.com", false},
      {"example.com.attacker.net", ".example.com", false}, {"example.com.attacker.net", "example.com", false},
      {"com", ".example.com", false},               {"example.com.", "example.com", true},
      {"1.2.3.4", ".3.4", false},                   {"1.2.3.4", "1.2.3.4", true},
      {"", ".example.com", false},                  {"example.com", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(domain_matches(c.host, c.domain), c.matches) << c.host << " / " << c.domain;
}

TEST(CookieFormats, HeaderAndNetscapeText) {
  const CookieEntry host_only{.name = "sid", .value = "a b", .domain = "shop.example.com", .path = "/", .secure = true,
                              .expires = 1900000000};
  const CookieEntry domain{.name = "lang", .value = "zh", .domain = ".example.com", .path = "/docs"};
  struct Case {
    std::vector<CookieEntry> cookies;
    std::optional<std::string> header;
    std::string netscape;
  };
  const std::vector<Case> cases{
      {{}, std::nullopt, "# Netscape HTTP Cookie File\n"},
      {{host_only}, "sid=a b",
       "# Netscape HTTP Cookie File\nshop.example.com\tFALSE\t/\tTRUE\t1900000000\tsid\ta b\n"},
      {{host_only, domain}, "sid=a b; lang=zh",
       "# Netscape HTTP Cookie File\nshop.example.com\tFALSE\t/\tTRUE\t1900000000\tsid\ta b\n"
       ".example.com\tTRUE\t/docs\tFALSE\t0\tlang\tzh\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_header(c.cookies), c.header);
    EXPECT_EQ(to_netscape(c.cookies), c.netscape);
  }
}

TEST(CookieFormats, DevToolsRepliesAreReadDefensively) {
  const Json reply = Json::parse(R"({"cookies":[
    {"name":"a","value":"1","domain":"x.test","path":"/p","secure":true,"expires":1900000000.5,"session":false},
    {"name":"b","value":"2","domain":".x.test","path":"","expires":-1,"session":true},
    {"name":"c","value":"3","domain":7},
    "not a cookie",
    {"name":"d","value":"4","domain":"x.test","expires":"soon","secure":"yes"},
    {"name":"e","value":"5\r\nSet-Cookie: x=1","domain":"x.test"},
    {"name":"f","value":"6","domain":"x.test\n.attacker.net\tTRUE\t/\tFALSE\t0\tg\t7"}]})");
  EXPECT_EQ(cookies_from_devtools(reply),
            (std::vector<CookieEntry>{{"a", "1", "x.test", "/p", true, 1900000000},
                                      {"b", "2", ".x.test", "/", false, std::nullopt},
                                      {"d", "4", "x.test", "/", false, std::nullopt}}));
  EXPECT_TRUE(cookies_from_devtools(Json::array()).empty());
  EXPECT_TRUE(cookies_from_devtools(Json{{"cookies", "none"}}).empty());
}

TEST(CookieVaultAlone, AnswersNothingWithoutASourceAndNeverStartsABrowser) {
  CookieVault vault;
  EXPECT_TRUE(vault.cookies_for_host("example.com").empty());
  EXPECT_FALSE(cookie_header_for(vault, "https://example.com/"));
  // A source whose browser is not connected answers nothing either, and nothing is launched for it.
  testing::TempHome home;
  auto slot = std::make_shared<browser::shared::SharedClient>();
  register_cookie_source(vault, slot);
  EXPECT_TRUE(vault.cookies_for_host("example.com").empty());
  auto lease = browser::shared::runtime().block_on(browser::shared::hold(slot), 10s);
  ASSERT_TRUE(lease && *lease);
  EXPECT_EQ((*lease)->client(), nullptr) << "the vault created a browser client";
}

class BrowserCookies : public ::testing::Test {
 protected:
  BrowserCookies() : chromium_({"--host-resolver-rules=MAP *.test 127.0.0.1, MAP www.bilibili.com 127.0.0.1"}) {
    env_.set("VELKOR_MCP_BROWSER_CDP_URL", fmt::format("http://127.0.0.1:{}", chromium_.port()));
    env_.set("VELKOR_BROWSER_EXE_PATH", std::nullopt);
    const std::string later = "Max-Age=86400";
    site_.reply("GET", "/set-shop", 200, "<html><body>shop</body></html>",
                {{"Content-Type", "text/html"},
                 {"Set-Cookie", "session_id=s1; Path=/"},
                 {"Set-Cookie", "wide=d1; Domain=example.test; Path=/"},
                 {"Set-Cookie", "lasting=e1; Path=/; " + later}});
    site_.reply("GET", "/set-other", 200, "<html><body>other</body></html>",
                {{"Content-Type", "text/html"}, {"Set-Cookie", "other=o1; Path=/"}});
    site_.reply("GET", "/set-late", 200, "<html><body>late</body></html>",
                {{"Content-Type", "text/html"}, {"Set-Cookie", "late=l1; Path=/"}});
    site_.route("GET", "/ticket", [](const testing::ReceivedRequest& request, testing::HttpResponder& out) {
      const bool admitted = request.header("Cookie").value_or("").find("ticket=t1") != std::string::npos;
      if (admitted) {
        out.respond(200, {{"Content-Type", "video/mp4"}}, std::string(2048, 'v'));
      } else {
        out.respond(403, {{"Content-Type", "text/plain"}}, "no ticket");
      }
    });
    site_.route("GET", "/members", [](const testing::ReceivedRequest& request, testing::HttpResponder& out) {
      const bool admitted = request.header("Cookie").value_or("").find("ticket=t1") != std::string::npos;
      std::string members = "<html><head><title>Members</title></head><body><article>";
      for (int i = 0; i < 30; ++i) {
        members += fmt::format("<p>Only for members, part {}: the quarterly figures are in the second table of the "
                               "report, and the notes beside it explain how each was counted.</p>", i);
      }
      members += "</article></body></html>";
      const std::string page = admitted ? members : "<html><body>sign in first</body></html>";
      out.respond(admitted ? 200 : 403, {{"Content-Type", "text/html"}}, page);
    });
    site_.reply("GET", "/set-ticket", 200, "<html><body>ticket</body></html>",
                {{"Content-Type", "text/html"}, {"Set-Cookie", "ticket=t1; Path=/"}});
  }

  // Attaches the slot's client to the test browser through the backend, as the tool entry does.
  void attach() {
    // The test hosts are names the browser maps to loopback; the guard is told the same.
    auto backend = make_browser_backend({.slot = slot_,
                                         .vault = &vault_,
                                         .guard = {.allow_loopback = true},
                                         .resolver = [](const std::string&, long) {
                                           return std::expected<std::vector<std::string>, std::string>(
                                               std::vector<std::string>{"127.0.0.1"});
                                         }});
    const auto failed = backend->ensure_browser({});
    ASSERT_FALSE(failed) << *failed;
    ASSERT_TRUE(vault_.has_source());
  }
  void visit(const std::string& host, const std::string& path) {
    const std::string url = fmt::format("http://{}:{}{}", host, site_.port(), path);
    auto rt_lease = browser::shared::runtime().block_on(browser::shared::hold(slot_), 30s);
    ASSERT_TRUE(rt_lease && *rt_lease);
    browser::BrowserClient* client = (*rt_lease)->client();
    ASSERT_NE(client, nullptr);
    auto went = browser::shared::runtime().block_on(client->navigate(url), 60s);
    ASSERT_TRUE(went && *went) << url;
  }
  void set_secure_cookie() {
    auto lease = browser::shared::runtime().block_on(browser::shared::hold(slot_), 30s);
    ASSERT_TRUE(lease && *lease);
    auto connection = (*lease)->client()->browser;
    // Into the browser context of the tools' pages.
    const auto context = (*lease)->client()->made_context({});
    ASSERT_TRUE(context);
    Json params{{"cookies", Json::array({Json{{"name", "secret"}, {"value", "x1"}, {"domain", "shop.example.test"},
                                             {"path", "/"}, {"secure", true}}})}};
    if (!context->empty()) params["browserContextId"] = *context;
    auto set = browser::shared::runtime().block_on(connection->send("Storage.setCookies", params), 30s);
    ASSERT_TRUE(set && *set);
  }

  testing::TempHome home_;
  testing::ScopedEnv env_;
  testing::HeadlessChromium chromium_;
  testing::HttpServer site_;
  testing::FakeClock clock_;
  CookieVault vault_{clock_};
  std::shared_ptr<browser::shared::SharedClient> slot_ = std::make_shared<browser::shared::SharedClient>();
};

TEST_F(BrowserCookies, EachHostGetsOnlyTheCookiesThatDomainMatchItAndTheCacheHoldsForItsTime) {
  attach();
  visit("shop.example.test", "/set-shop");
  visit("other.test", "/set-other");
  set_secure_cookie();

  struct Case {
    const char* host;
    std::vector<std::string> cookies;
  };
  const std::vector<Case> cases{
      {"shop.example.test", {"lasting", "secret", "session_id", "wide"}},
      {"example.test", {"wide"}},
      {"sub.shop.example.test", {"wide"}},
      {"www.example.test", {"wide"}},
      {"example.test.attacker.net", {}},
      {"other.test", {"other"}},
      {"sub.other.test", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(vault_.cookies_for_host(c.host)), c.cookies) << c.host;

  const auto shop = vault_.cookies_for_host("shop.example.test");
  for (const auto& c : shop) {
    if (c.name == "lasting") {
      EXPECT_TRUE(c.expires.has_value());
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      EXPECT_NEAR(static_cast<double>(*c.expires), static_cast<double>(now + 86400), 600.0);
    } else {
      EXPECT_FALSE(c.expires.has_value()) << c.name;
    }
    EXPECT_EQ(c.secure, c.name == "secret") << c.name;
    EXPECT_EQ(c.domain, c.name == "wide" ? ".example.test" : "shop.example.test") << c.name;
  }
  // Secure cookies go to https addresses only.
  EXPECT_EQ(cookie_header_for(vault_, fmt::format("http://shop.example.test:{}/", site_.port())).value_or("").find("secret"),
            std::string::npos);
  EXPECT_NE(cookie_header_for(vault_, "https://shop.example.test/").value_or("").find("secret=x1"), std::string::npos);

  // A cookie set meanwhile is not seen until the host's entry is 300 s old, or the host is refreshed.
  visit("other.test", "/set-late");
  clock_.advance(299s);
  EXPECT_EQ(names(vault_.cookies_for_host("other.test")), std::vector<std::string>{"other"});
  clock_.advance(1s);
  EXPECT_EQ(names(vault_.cookies_for_host("other.test")), (std::vector<std::string>{"late", "other"}));
  EXPECT_EQ(names(vault_.cookies_for_host("shop.example.test")), (std::vector<std::string>{"lasting", "secret", "session_id", "wide"}));
  visit("shop.example.test", "/set-late");
  EXPECT_EQ(names(vault_.cookies_for_host("shop.example.test")), (std::vector<std::string>{"lasting", "secret", "session_id", "wide"}));
  EXPECT_EQ(names(vault_.refresh_host("shop.example.test")),
            (std::vector<std::string>{"lasting", "late", "secret", "session_id", "wide"}));
}

TEST_F(BrowserCookies, TheNetscapeFileIsPrivateAndReadByPythonAndYtDlp) {
  attach();
  visit("127.0.0.1", "/set-ticket");
  visit("shop.example.test", "/set-shop");
  testing::TempDir task;
  const fs::path file = task.path() / "cookies.txt";
  std::vector<CookieEntry> cookies = vault_.cookies_for_host("127.0.0.1");
  ASSERT_EQ(names(cookies), std::vector<std::string>{"ticket"});
  for (auto& c : vault_.cookies_for_host("shop.example.test")) cookies.push_back(c);
  ASSERT_TRUE(write_netscape_file(file, cookies));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  const auto jar = run_capture("python3", {"-c",
                                "import http.cookiejar,sys\n"
                                "j=http.cookiejar.MozillaCookieJar(sys.argv[1]); j.load(ignore_discard=True, ignore_expires=True)\n"
                                "print(' '.join(sorted(f'{c.domain}|{c.name}={c.value}|{int(bool(c.expires))}' for c in j)))",
                                file.string()},
                               60s);
  ASSERT_TRUE(jar) << jar.error().to_string();
  EXPECT_TRUE(jar->status.success()) << jar->err;
  EXPECT_EQ(jar->out,
            ".example.test|wide=d1|0 127.0.0.1|ticket=t1|0 shop.example.test|lasting=e1|1 "
            "shop.example.test|session_id=s1|0\n");

  // yt-dlp takes the page only with the ticket the file carries.
  const fs::path out = task.path() / "clip.mp4";
  const auto fetched = run_capture("yt-dlp", {"--no-config", "--no-playlist", "--cookies", file.string(), "-o", out.string(),
                                    fmt::format("http://127.0.0.1:{}/ticket", site_.port())},
                                   120s);
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_TRUE(fetched->status.success()) << fetched->out << fetched->err;
  EXPECT_EQ(fs::file_size(out), 2048U);
}

}  // namespace
}  // namespace velkor::browser_tools

namespace velkor::browser_tools {
namespace {

// web_extract sends a page the cookie the browser holds for it when the page is on a cookie site, and to
// no other page, although the browser holds one for it too.
TEST_F(BrowserCookies, WebExtractSendsTheCookieTheBrowserHoldsForAPageOfACookieSiteAlone) {
  attach();
  web::ExtractServices services;
  services.fetch.client = std::make_shared<const net::HttpClient>();
  services.fetch.guard = web::GuardOptions{.allow_private = false, .allow_loopback = true};
  // The test's names are the browser's loopback; the fetch is told the same.
  services.fetch.resolver = [](const std::string&, long) -> std::expected<std::vector<std::string>, std::string> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  services.search_binding = [] { return std::expected<std::optional<config::SearchSourceBinding>, std::string>(std::nullopt); };
  services.reader_proxy = site_.url("/reader");  // refused by its own check: never reached
  services.fetch.cookie_header_for = [this](std::string_view url) { return cookie_header_for(vault_, url); };
  const std::string members = fmt::format("http://www.bilibili.com:{}/members", site_.port());
  const std::string elsewhere = fmt::format("http://shop.example.test:{}/members", site_.port());

  const auto before = web::run_extract_chain(members, 30'000, services);
  EXPECT_EQ(before.output.value_or("").find("Only for members"), std::string::npos) << before.output.value_or("");

  for (const char* host : {"www.bilibili.com", "shop.example.test"}) {
    visit(host, "/set-ticket");
    vault_.refresh_host(host);
  }
  ASSERT_TRUE(cookie_header_for(vault_, elsewhere)) << "the browser holds a ticket for the other page too";
  const auto after = web::run_extract_chain(members, 30'000, services);
  ASSERT_TRUE(after.success) << after.error.value_or("");
  EXPECT_NE(after.output.value_or("").find("Only for members"), std::string::npos) << after.output.value_or("");
  // The cookie went as a header and nowhere into what the tool answers.
  EXPECT_EQ(after.output.value_or("").find("t1"), std::string::npos);
  const auto other = web::run_extract_chain(elsewhere, 30'000, services);
  EXPECT_EQ(other.output.value_or("").find("Only for members"), std::string::npos) << other.output.value_or("");
}

}  // namespace
}  // namespace velkor::browser_tools
