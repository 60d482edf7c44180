#include "net/net_diag.hpp"

#include <gtest/gtest.h>

#include "utils/cancel.hpp"
#include "utils/utf8.hpp"

namespace velkor::net {
namespace {

using namespace std::chrono_literals;

TEST(TruncateChars, CutsByCharactersWithAnEllipsisWhenThereIsRoom) {
  struct Case {
    const char* text;
    std::size_t max;
    const char* out;
  };
  const Case cases[] = {
      {"abcdef", 5, "ab..."}, {"abcdef", 3, "abc"}, {"abc", 3, "abc"},     {"abcdef", 0, ""},
      {"日本語テキスト", 5, "日本..."}, {"日本語", 2, "日本"}, {"日本語", 3, "日本語"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.max), c.out) << c.text << " / " << c.max;
}

TEST(ErrorChain, ShowsTheFirstFourNonEmptyTextsOnOneLine) {
  const std::vector<std::string> six{"request failed", "", "connect error", "tcp\nrefused", "os error 111",
                                     "fifth", "sixth"};
  EXPECT_EQ(error_chain(six), "request failed: connect error: tcp refused: os error 111");

  const std::vector<std::string> long_one{std::string(300, 'x')};
  auto cut = error_chain(long_one);
  EXPECT_EQ(char_count(cut), 240u);
  EXPECT_TRUE(cut.ends_with("..."));
}

TEST(FamilySegment, ListsAtMostTwoAddressesWhenAsked) {
  const std::vector<std::string> three{"1.1.1.1", "2.2.2.2", "3.3.3.3"};
  EXPECT_EQ(family_segment("v4", three, true), "v4=3[1.1.1.1,2.2.2.2]");
  EXPECT_EQ(family_segment("v4", three, false), "v4=3");
  EXPECT_EQ(family_segment("v6", {}, true), "v6=0");
}

ResolutionRecord record(std::string host, std::vector<std::string> v4, std::vector<std::string> v6,
                        std::optional<std::string> error = std::nullopt) {
  return ResolutionRecord{12, std::move(host), std::move(v4), std::move(v6), std::move(error)};
}

TEST(FormatDiag, DescribesTheLookupAndHintsAtMissingFamilies) {
  struct Case {
    const char* name;
    std::optional<ResolutionRecord> rec;
    const char* line;
  };
  const Case cases[] = {
      {"no lookup", std::nullopt,
       R"([net] host=api.example.com dns=not-resolved v6=0 v4=0 class=connect attempt=1/3 elapsed=40ms chain="boom")"},
      {"IPv6 only", record("api.example.com", {}, {"2001:db8::1"}),
       R"([net] host=api.example.com dns=12ms v6=1[2001:db8::1] v4=0 class=connect attempt=1/3 elapsed=40ms )"
       R"(chain="boom" hint=仅解析到 IPv6（无 A 记录）)"},
      {"IPv4 only", record("api.example.com", {"1.2.3.4"}, {}),
       R"([net] host=api.example.com dns=12ms v6=0 v4=1[1.2.3.4] class=connect attempt=1/3 elapsed=40ms )"
       R"(chain="boom" hint=仅解析到 IPv4（无 AAAA 记录）)"},
      {"both families", record("api.example.com", {"1.2.3.4"}, {"2001:db8::1"}),
       R"([net] host=api.example.com dns=12ms v6=1[2001:db8::1] v4=1[1.2.3.4] class=connect attempt=1/3 )"
       R"(elapsed=40ms chain="boom")"},
      {"failed lookup", record("api.example.com", {}, {}, "Name or service not known"),
       R"([net] host=api.example.com dns=12ms v6=0 v4=0 class=connect attempt=1/3 elapsed=40ms chain="boom" )"
       R"(hint=DNS 解析失败)"},
      {"another host's lookup", record("proxy.local", {"10.0.0.1"}, {"fd00::1"}),
       R"([net] host=api.example.com dns=12ms@proxy.local v6=1[fd00::1] v4=1[10.0.0.1] class=connect )"
       R"(attempt=1/3 elapsed=40ms chain="boom")"},
      {"same host in other case", record("API.Example.COM", {"1.2.3.4"}, {"2001:db8::1"}),
       R"([net] host=api.example.com dns=12ms v6=1[2001:db8::1] v4=1[1.2.3.4] class=connect attempt=1/3 )"
       R"(elapsed=40ms chain="boom")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_diag("api.example.com", c.rec, "connect", "boom", 40, 1, 3), c.line) << c.name;
}

TEST(FormatDiag, LongLinesDropAddressesFirstThenShortenTheChain) {
  const std::vector<std::string> v6{"2001:db8:aaaa:bbbb:cccc:dddd:eeee:1", "2001:db8:aaaa:bbbb:cccc:dddd:eeee:2"};
  auto rec = record("api.example.com", {"1.2.3.4", "5.6.7.8"}, v6);

  // Fits once the address lists are gone: the chain stays whole.
  const std::string medium(150, 'c');
  auto line = format_diag("api.example.com", rec, "timeout", medium + "\nmore", 5000, 2, 3);
  EXPECT_NE(line.find(" v6=2 v4=2 "), std::string::npos) << line;
  EXPECT_EQ(line.find("=2["), std::string::npos) << line;
  EXPECT_NE(line.find("chain=\"" + medium + " more\""), std::string::npos);

  // Still too long: the chain is cut so the line is exactly 300 characters.
  auto cut = format_diag("api.example.com", rec, "timeout", std::string(400, 'c'), 5000, 2, 3);
  EXPECT_EQ(char_count(cut), 300u);
  EXPECT_TRUE(cut.ends_with("...\"")) << cut;
}

TEST(HostOf, GivesTheHostOrUnknown) {
  struct Case {
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {"https://API.Example.com:8443/v1/chat?x=1", "api.example.com"},
      {"http://user:pw@10.0.0.1/", "10.0.0.1"},
      {"http://[::1]:8080/x", "[::1]"},
      {"not a url", "unknown"},
      {"", "unknown"},
      {"https://", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of(c.url), c.host) << c.url;
}

TEST(DiagResolver, RecordsTheLatestLookup) {
  auto resolver = DiagResolver::new_arc();
  EXPECT_FALSE(resolver->last().has_value());

  auto addrs = resolver->resolve("127.0.0.1", 5s);
  ASSERT_TRUE(addrs.has_value()) << addrs.error().to_string();
  EXPECT_EQ(*addrs, std::vector<std::string>{"127.0.0.1"});
  auto last = resolver->last();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->host, "127.0.0.1");
  EXPECT_EQ(last->ipv4_addrs, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(last->ipv6_addrs.empty());
  EXPECT_FALSE(last->error.has_value());

  // A name under .invalid never resolves; each lookup replaces the slot.
  auto missing = resolver->resolve("no-such-host.invalid", 10s);
  ASSERT_FALSE(missing.has_value());
  last = resolver->last();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->host, "no-such-host.invalid");
  EXPECT_TRUE(last->error.has_value());
  EXPECT_TRUE(last->ipv4_addrs.empty() && last->ipv6_addrs.empty());
}

TEST(DiagResolver, ACancelledLookupIsRecordedAsFailed) {
  auto resolver = DiagResolver::new_arc();
  std::stop_source cancel;
  cancel.request_stop();
  auto result = resolver->resolve("localhost", 5s, cancel.get_token());
  ASSERT_FALSE(result.has_value());
  auto last = resolver->last();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->error, "lookup cancelled");
}

}  // namespace
}  // namespace velkor::net
