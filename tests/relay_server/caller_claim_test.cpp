// What a phone's request names and shows, read from heads as the phone page and a browser send them, and the
// head its device gets: the relay's credentials (every device's) taken out, the rest as it was.
#include "relay_server/caller_claim.hpp"

#include <gtest/gtest.h>

namespace velkor::relay_server {
namespace {

net::HttpHead head(std::string method, std::string target, net::HttpFields fields) {
  net::HttpHead h;
  h.method = std::move(method);
  h.target = std::move(target);
  h.fields = std::move(fields);
  return h;
}

TEST(CallerClaim, TheDeviceAndTheTokenComeFromWhereThePagePutsThem) {
  using From = CallerClaim::From;
  struct Case {
    const char* name;
    net::HttpHead request;
    std::optional<std::string> device;
    std::optional<std::string> token;
    From from;
  };
  const Case cases[] = {
      {"an asset under /d/", head("GET", "/d/dev-1/assets/app.js", {{"Cookie", "velkor_caller_dev-1=c1"}}), "dev-1", "c1",
       From::Cookie},
      {"a call with the device header", head("GET", "/boot", {{"X-Tunnel-Device", " dev-1 "}, {"Cookie", "a=b; velkor_caller_dev-1=c1"}}),
       "dev-1", "c1", From::Cookie},
      {"the stream with the device in the query", head("GET", "/ws?device=dev-1", {{"Cookie", "velkor_caller_dev-1=c1"}}),
       "dev-1", "c1", From::Cookie},
      {"device_id and an escaped token in a scanned link", head("GET", "/?device_id=dev%2D1&caller_token=c%201&t=5", {}),
       "dev-1", "c 1", From::Query},
      {"the header wins over the cookie", head("POST", "/_relay/task?device=dev-1",
                                              {{"X-Relay-Caller-Token", "h1"}, {"Cookie", "velkor_caller_dev-1=c1"}}),
       "dev-1", "h1", From::Header},
      {"the only caller cookie names the device", head("GET", "/favicon.ico", {{"Cookie", "velkor_caller_dev-2=c2"}}), "dev-2",
       "c2", From::Cookie},
      {"two caller cookies name no device", head("GET", "/favicon.ico", {{"Cookie", "velkor_caller_a=1; velkor_caller_b=2"}}),
       std::nullopt, std::nullopt, From::None},
      {"another device's cookie is not this one's token", head("GET", "/boot", {{"X-Tunnel-Device", "dev-1"},
                                                                                {"Cookie", "velkor_caller_dev-2=c2"}}),
       "dev-1", std::nullopt, From::None},
      {"an id outside the alphabet names nothing", head("GET", "/d/../x", {{"X-Tunnel-Device", "a b"}}), std::nullopt,
       std::nullopt, From::None},
      {"a malformed escape names nothing", head("GET", "/?device=%zz", {}), std::nullopt, std::nullopt, From::None},
  };
  for (const auto& c : cases) {
    const auto claim = read_claim(c.request);
    EXPECT_EQ(claim.device, c.device) << c.name;
    EXPECT_EQ(claim.token, c.token) << c.name;
    EXPECT_EQ(claim.from, c.from) << c.name;
  }
}

TEST(CallerClaim, TheDeviceGetsTheHeadWithoutTheRelaysCredentials) {
  const auto forwarded = forwarded_head(head(
      "GET", "/?device=dev-1&caller_token=secret&t=5&caller_token=again",
      {{"Host", "relay.test:18081"}, {"Cookie", "theme=dark; velkor_caller_dev-1=secret"}, {"X-Relay-Caller-Token", "h"},
       {"cookie", "velkor_caller_dev-2=other"}, {"X-Mobile-Token", "phone"}}));
  EXPECT_EQ(forwarded.target, "/?device=dev-1&t=5");
  EXPECT_EQ(forwarded.fields, (net::HttpFields{{"Host", "relay.test:18081"}, {"X-Mobile-Token", "phone"}, {"Cookie", "theme=dark"}}));
  const auto none = forwarded_head(head("GET", "/boot", {{"Cookie", "velkor_caller_dev-1=secret"}}));
  EXPECT_EQ(none.fields, net::HttpFields{});
  EXPECT_EQ(without_query_key("/a?caller_token=x", "caller_token"), "/a");
  EXPECT_EQ(without_query_key("/a?b&c=&d=1", "caller_token"), "/a?b&c=&d=1");
  EXPECT_EQ(form_value("device=dev-1&caller_token=a%2Bb+c", "caller_token"), std::optional<std::string>("a+b c"));
}

TEST(CallerClaim, NavigationsAndCookies) {
  EXPECT_TRUE(is_navigation(head("GET", "/", {{"Sec-Fetch-Mode", "navigate"}})));
  EXPECT_FALSE(is_navigation(head("GET", "/boot", {{"Sec-Fetch-Mode", "cors"}, {"Accept", "text/html"}})));
  EXPECT_TRUE(is_navigation(head("GET", "/", {{"Accept", "text/html,application/xhtml+xml"}})));
  EXPECT_FALSE(is_navigation(head("POST", "/", {{"Sec-Fetch-Mode", "navigate"}})));
  EXPECT_EQ(caller_cookie("dev-1", "c1", true), "velkor_caller_dev-1=c1; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax; Secure");
  EXPECT_EQ(forget_caller_cookie("dev-1", false), "velkor_caller_dev-1=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

}  // namespace
}  // namespace velkor::relay_server
