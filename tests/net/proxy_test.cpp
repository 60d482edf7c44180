#include "net/proxy.hpp"
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/temp_env.hpp"
#include "utils/log_setup.hpp"

namespace velkor::net {
namespace {

using velkor::testing::ScopedEnv;

constexpr const char* kProxyVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                      "NO_PROXY",    "no_proxy",    "ALL_PROXY",  "all_proxy"};

// Clears every proxy variable, then sets the given ones.
void set_only(ScopedEnv& env, const std::vector<std::pair<const char*, const char*>>& vars) {
  for (const char* v : kProxyVars) env.set(v, std::nullopt);
  for (const auto& [name, value] : vars) env.set(name, std::string(value));
}

TEST(DetectProxyUrl, TakesTheFirstSetVariableInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> vars;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"nothing set", {}, std::nullopt},
      {"host and port, trimmed", {{"HTTPS_PROXY", "  proxy.local:3128 "}}, "http://proxy.local:3128"},
      {"a URL is kept", {{"HTTPS_PROXY", "socks5://127.0.0.1:1080"}}, "socks5://127.0.0.1:1080"},
      {"empty stops the search", {{"HTTPS_PROXY", ""}, {"HTTP_PROXY", "http://other:1"}}, std::nullopt},
      {"blank stops the search", {{"HTTPS_PROXY", "  "}, {"HTTP_PROXY", "http://other:1"}}, std::nullopt},
      {"lower-case https before HTTP", {{"https_proxy", "a:1"}, {"HTTP_PROXY", "b:2"}}, "http://a:1"},
      {"HTTP_PROXY before http_proxy", {{"HTTP_PROXY", "b:2"}, {"http_proxy", "c:3"}}, "http://b:2"},
      {"invalid UTF-8 counts as unset", {{"HTTPS_PROXY", "\xff\xfe"}, {"http_proxy", "c:3"}}, "http://c:3"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    set_only(env, c.vars);
    EXPECT_EQ(detect_proxy_url(), c.url) << c.name;
  }
}

TEST(DetectProxyUrl, LogsTheUrlWithoutCredentials) {
  velkor::testing::TempDir dir;
  std::FILE* err = std::fopen((dir / "err.txt").c_str(), "w+");
  {
    log::LoggingOptions options;
    options.log_dir = dir.path();
    options.err = err;
    options.filter = "";
    log::LogPipeline pipeline(options);
    log::ScopedLogPipeline scoped(pipeline);
    ScopedEnv env;
    set_only(env, {{"HTTPS_PROXY", "http://alice:s3cret@proxy.local:3128"}});
    EXPECT_EQ(detect_proxy_url(), "http://alice:s3cret@proxy.local:3128");
  }
  std::fclose(err);
  auto text = velkor::testing::read_file(dir / "err.txt");
  EXPECT_NE(text.find("[PROXY] 环境变量代理: http://proxy.local:3128"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("alice"), std::string::npos);
}

TEST(BuildClientProxy, AttachesTheFirstSetExclusionList) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> vars;
    std::optional<std::string> no_proxy;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"upper case", {{"NO_PROXY", "localhost,.internal"}, {"no_proxy", "other"}}, "localhost,.internal"},
      {"lower case alone", {{"no_proxy", "10.0.0.0/8"}}, "10.0.0.0/8"},
      {"empty upper case hides lower case", {{"NO_PROXY", ""}, {"no_proxy", "other"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    set_only(env, c.vars);
    auto setting = build_client_proxy("http://127.0.0.1:3128");
    ASSERT_TRUE(setting.has_value()) << c.name;
    EXPECT_EQ(setting->url, "http://127.0.0.1:3128");
    EXPECT_EQ(setting->no_proxy, c.no_proxy) << c.name;
  }
}

TEST(BuildClientProxy, RefusesUrlsThatAreNoProxy) {
  ScopedEnv env;
  set_only(env, {});
  for (const char* url : {"ftp://proxy:21", "http://", "not a url", "file:///tmp/x", ""})
    EXPECT_FALSE(build_client_proxy(url).has_value()) << url;
  for (const char* url : {"https://proxy:443", "socks5h://127.0.0.1:1080", "http://u:p@proxy:8080"})
    EXPECT_TRUE(build_client_proxy(url).has_value()) << url;
}

TEST(NoProxyMatches, FollowsTheConventionalRules) {
  struct Case {
    const char* host;
    const char* list;
    bool bypass;
  };
  const Case cases[] = {
      {"api.example.com", "example.com", true},
      {"api.example.com", ".example.com", true},
      {"example.com", ".example.com", true},
      {"badexample.com", "example.com", false},
      {"EXAMPLE.com.", "example.com", true},
      {"a.com", "b.com, a.com", true},
      {"a.com", "b.com c.com", false},
      {"anything", "*", true},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.4", false},
      {"192.168.1.5", "192.168.1.0/24", true},
      {"192.168.2.5", "192.168.1.0/24", false},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"fd00::5", "fd00::/8", true},
      {"127.0.0.1", "localhost", false},
      {"localhost", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(no_proxy_matches(c.host, c.list), c.bypass) << c.host << " / " << c.list;
}

TEST(WithoutCredentials, LeavesOutUserAndPassword) {
  EXPECT_EQ(without_credentials("http://u:p@h:1/x?y=@z"), "http://h:1/x?y=@z");
  EXPECT_EQ(without_credentials("socks5://u@h"), "socks5://h");
  EXPECT_EQ(without_credentials("http://h:1"), "http://h:1");
  EXPECT_EQ(without_credentials("h:1"), "h:1");
}

// A password typed into a URL may hold '/', '?', '#' or '@': none of it is shown, and a path holding '@'
// after a port stays as it is.
TEST(WithoutCredentials, PasswordsHoldingDelimitersAreLeftOutWhole) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://u:pa/ss@proxy.local:3128/x", "http://proxy.local:3128/x"},
      {"http://u:pa?ss@proxy.local:3128", "http://proxy.local:3128"},
      {"http://u:pa#ss@proxy.local:3128", "http://proxy.local:3128"},
      {"http://u:p/a?s#s@h/x?y=1#f", "http://h/x?y=1#f"},
      {"http://u:p@ss@h/x", "http://h/x"},
      {"https://medium.com/@writer/post", "https://medium.com/@writer/post"},
      {"http://localhost:8080/users/a@b.example", "http://localhost:8080/users/a@b.example"},
      // Without a scheme, as the proxy variables take it.
      {"user:S3CR3T@proxy:3128", "proxy:3128"},
      {"u:pa/ss@proxy.local:3128", "proxy.local:3128"},
      {"proxy.local:3128", "proxy.local:3128"},
      {"host:8080/@user", "host:8080/@user"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(without_credentials(url), shown) << url;
  EXPECT_EQ(display_url("user:S3CR3T@proxy:3128"), "proxy:3128");
  EXPECT_EQ(display_url("http://u:p/a?s#s@h/x?y=1#f"), "http://h/x");
  EXPECT_EQ(display_url("https://u:se#cret@api.example/v1"), "https://api.example/v1");
}

TEST(ProxyOrigin, ShowsOnlySchemeHostAndPortWhateverThePasswordHolds) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://u:pa/ss#w?rd@proxy.local:3128/x", "http://proxy.local:3128"},
      {"socks5h://u:p@@h:1080", "socks5h://h:1080"},
      {"https://proxy.local", "https://proxy.local"},
      {"proxy.local:8080", "http://proxy.local:8080"},
      {"http://[::1]:3128", "http://[::1]:3128"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(proxy_origin(url), shown) << url;
}

}  // namespace
}  // namespace velkor::net
