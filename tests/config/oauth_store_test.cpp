// The loopback callback server with real HTTP requests, and the inline token store over a real
// configuration file, its lock file held by a second process through flock(1).

#include "config/oauth_store.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "config/custom_provider.hpp"
#include "config/oauth_callback.hpp"
#include "net/http_client.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/runtime.hpp"

namespace velkor::config::oauth {
namespace {

using namespace std::chrono_literals;
using velkor::testing::read_file;
using velkor::testing::TempDir;
using velkor::testing::wait_until;
namespace fs = std::filesystem;

// Keeps a runtime running for the length of one test. Declared first in a test, it is destroyed
// last, so the listener and callback built on it are gone before stop() runs. A failed start is
// recorded with EXPECT_TRUE, because the fatal ASSERT macros cannot be used in a constructor.
struct Started {
  Runtime runtime;
  Started() { EXPECT_TRUE(runtime.start()); }
  ~Started() { runtime.stop(); }
};

// Returns the HTTP status whether the client reports it as a response or as an error of kind
// Status, since these tests expect 400, 404 and 409 as ordinary answers. Any other error gives -1,
// which cannot be mistaken for an expected status.
int get_status(std::uint16_t port, std::string_view target, std::string* body = nullptr) {
  net::HttpClient client;
  net::HttpOptions options;
  options.total_timeout = 10s;
  auto got = client.send({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + std::string(target)},
                         options);
  if (!got) {
    if (body) *body = got.error().body();
    return got.error().kind() == net::HttpErrorKind::Status ? got.error().status_code() : -1;
  }
  if (body) *body = got->body;
  return got->status;
}

// Probes by binding the port itself. The listener is a temporary, destroyed at the end of the
// return expression.
bool port_free(std::uint16_t port, Runtime& runtime) { return CallbackListener::bind(runtime, port).has_value(); }

TEST(OAuthCallbackServer, HandsOverTheFirstMatchingRedirectOnly) {
  Started s;
  // Port 0 lets the system choose a free port. The number must be read before the listener is
  // moved into the callback.
  auto listener = CallbackListener::bind(s.runtime, 0);
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = *listener->port();
  auto callback = Callback::start(std::move(*listener), "/callback", "st-1");

  std::string body;
  EXPECT_EQ(get_status(port, "/callback", &body), 400);
  EXPECT_EQ(get_status(port, "/callback?state=wrong&code=c"), 400);
  EXPECT_EQ(get_status(port, "/elsewhere?state=st-1&code=c"), 404);
  // The state matches here but "%zz" is no valid percent escape. The refusal must not use up the
  // single redirect: the next request is still accepted.
  EXPECT_EQ(get_status(port, "/callback?state=st-1&code=%zz"), 400);
  // A redirect that carries an error counts as the match too, because its state is right. The "+"
  // in "c+1" stands for a space, so wait() hands over "c 1".
  EXPECT_EQ(get_status(port, "/callback?state=st-1&error=access_denied&code=c+1", &body), 200);
  EXPECT_EQ(body, "Return to Velkor to complete sign-in.");
  // Nobody has called wait() yet, so the server must remember by itself that the redirect was
  // taken and go on answering.
  EXPECT_EQ(get_status(port, "/callback?state=st-1&code=again", &body), 409);
  EXPECT_EQ(body, "This callback has already been used.");

  // A default stop_token can never be stopped, so only the accepted redirect or the 10 s limit can
  // end this wait.
  auto params = callback.wait(10s, std::stop_token());
  ASSERT_TRUE(params) << params.error();
  EXPECT_EQ(*params, (QueryParams{{"state", "st-1"}, {"error", "access_denied"}, {"code", "c 1"}}));
  // The port may be let go a little after wait() returns, so the check polls instead of probing
  // once.
  EXPECT_TRUE(wait_until([&] { return port_free(port, s.runtime); }, 5s));
}

TEST(OAuthCallbackServer, CancelAndTimeOutReleaseThePortEvenWithAnOpenConnection) {
  Started s;
  // The first round ends the wait through the stop token, the second through the time limit. Both
  // must release the port in the same way.
  for (const bool cancel_it : {true, false}) {
    auto listener = CallbackListener::bind(s.runtime, 0);
    ASSERT_TRUE(listener);
    const std::uint16_t port = *listener->port();
    auto callback = Callback::start(std::move(*listener), "/callback", "st");
    // The refused request shows that the server is already serving and that a wrong state does not
    // end the wait.
    EXPECT_EQ(get_status(port, "/callback?state=no"), 400);
    // A browser that keeps a connection open and sends nothing.
    const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // The source is declared before the thread that refers to it, so the jthread joins before the
    // source is destroyed.
    std::stop_source stop;
    std::jthread canceller;
    // The stop may come before or after wait() begins. Either order has to end the wait.
    if (cancel_it) canceller = std::jthread([&] { stop.request_stop(); });
    const auto started = std::chrono::steady_clock::now();
    // With 30 s allowed in the cancel round, finishing within the 10 s checked below proves that
    // the stop ended the wait and not the limit.
    auto got = callback.wait(cancel_it ? 30s : 200ms, stop.get_token());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), cancel_it ? "OAuth sign-in cancelled" : "OAuth sign-in timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The idle socket is closed only after this check, so the port has to come free while that
    // connection is still open.
    EXPECT_TRUE(wait_until([&] { return port_free(port, s.runtime); }, 5s)) << cancel_it;
    ::close(idle);
  }
}

// A configuration with one inline OAuth segment whose token endpoint is the loopback server.
struct TokenFixture {
  TempDir dir;
  ConfigLocation where;
  // Built from dir, which therefore has to be declared before it.
  fs::path config = dir / "providers.toml";
  // What the token endpoint answers and counts: both outlive the server, whose destructor waits for a
  // handler still on its way out of a response the client has already read.
  std::atomic<int> refreshes{0};
  // Read by the handler at each request, so a test can assign another answer between two calls.
  std::string answer = R"({"access_token":"new-access","token_type":"Bearer","expires_in":3600})";
  velkor::testing::HttpServer server;
  // Both write() and stored() use this name, so a test that wants another one sets it before the
  // first write().
  std::string name = "acme";

  TokenFixture() {
    where.vault_key = dir / "vault.key";
    server.route("POST", "/token", [this](const velkor::testing::ReceivedRequest& req, velkor::testing::HttpResponder& out) {
      // Counted before the answer goes out, so a caller that has received its token also sees the
      // raised count.
      ++refreshes;
      EXPECT_NE(req.body.find("grant_type=refresh_token"), std::string::npos);
      out.respond(200, {{"Content-Type", "application/json"}}, answer);
    });
  }
  // Replaces the whole file, so nothing stored by an earlier step survives. The tokens go in as
  // plain text and unescaped, so they must hold no quotes or backslashes. Without expires_at the
  // key is left out altogether.
  void write(std::string_view access, std::string_view refresh, std::optional<std::int64_t> expires_at) {
    std::string text = "[[providers]]\nname = \"" + name + "\"\nprovider_type = \"openai\"\napi_key = \"\"\n[providers.oauth]\n";
    text += "authorize_url = \"" + server.url("/authorize") + "\"\n";
    text += "token_url = \"" + server.url("/token") + "\"\n";
    text += "client_id = \"cid\"\n";
    text += "access_token = \"" + std::string(access) + "\"\n";
    text += "refresh_token = \"" + std::string(refresh) + "\"\n";
    if (expires_at) text += "expires_at = " + std::to_string(*expires_at) + "\n";
    dir.write("providers.toml", text);
  }
  // Reads with the fixture's vault key, so sealed tokens come back as plain text. A segment that
  // cannot be read makes value() throw, which fails the test.
  ProviderOAuth stored() const { return read_oauth_segment(config, name, where.vault_key).value(); }
};

TEST(OAuthTokenStore, RefreshesAtSixtySecondsBeforeExpiryAndSealsWhatItWrites) {
  TokenFixture f;
  // The time is passed in, so the limits can be tested to the second without depending on the
  // clock.
  const std::int64_t now = 1'800'000'000;
  // With 61 s left the stored token is returned and no request is sent. With 60 s left, further
  // down, it is refreshed.
  f.write("old-access", "old-refresh", now + 61);
  auto fresh = ensure_fresh_oauth_token_at(f.where, f.config, "acme", now);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, "old-access");
  EXPECT_EQ(f.refreshes.load(), 0);

  f.write("old-access", "old-refresh", now + 60);
  auto renewed = ensure_fresh_oauth_token_at(f.where, f.config, "acme", now);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(*renewed, "new-access");
  EXPECT_EQ(f.refreshes.load(), 1);
  // An answer without a refresh token keeps the stored one; the file holds only sealed tokens.
  const ProviderOAuth after = f.stored();
  EXPECT_EQ(after.refresh_token, "old-refresh");
  EXPECT_EQ(after.expires_at, now + 3600);
  // stored() would open the seals, so the raw text is searched for the tokens instead.
  const std::string text = read_file(f.config);
  EXPECT_EQ(text.find("new-access"), std::string::npos) << text;
  EXPECT_EQ(text.find("old-refresh"), std::string::npos) << text;

  // No expiry in the answer removes expires_at; without one a token is never fresh.
  f.answer = R"({"access_token":"third","refresh_token":"r3","expires_in":0})";
  f.write("old-access", "old-refresh", std::nullopt);
  ASSERT_EQ(ensure_fresh_oauth_token_at(f.where, f.config, "acme", now).value_or("?"), "third");
  EXPECT_FALSE(f.stored().expires_at);
  EXPECT_EQ(f.stored().refresh_token, "r3");

  // With no expiry a refresh is due, but there is no refresh token to send. That reads as not
  // signed in, while a name without a segment gets a different message.
  f.write("old-access", "", std::nullopt);
  EXPECT_EQ(ensure_fresh_oauth_token_at(f.where, f.config, "acme", now).error(), "尚未授权登录");
  EXPECT_EQ(ensure_fresh_oauth_token_at(f.where, f.config, "nobody", now).error(), "尚未配置 OAuth 授权");

  // Adding this lifetime to now would overflow a signed 64-bit integer. The sum has to stop at the
  // largest value instead of wrapping to a time in the past.
  f.answer = R"({"access_token":"big","expires_in":9223372036854775807})";
  f.write("a", "r", std::nullopt);
  ASSERT_TRUE(ensure_fresh_oauth_token_at(f.where, f.config, "acme", now));
  EXPECT_EQ(f.stored().expires_at, std::numeric_limits<std::int64_t>::max());
}

TEST(OAuthTokenStore, TwoThreadsAndASecondProcessShareOneRefresh) {
  TokenFixture f;
  const std::int64_t now = 1'800'000'000;
  // The token expires exactly at now, so both threads find a refresh due when they start.
  f.write("old-access", "old-refresh", now);
  std::array<std::string, 2> got;
  {
    // Each thread writes its own slot, and both join at the end of the block, before got is read.
    std::jthread a([&] { got[0] = ensure_fresh_oauth_token_at(f.where, f.config, "acme", now).value_or("fail"); });
    std::jthread b([&] { got[1] = ensure_fresh_oauth_token_at(f.where, f.config, "acme", now).value_or("fail"); });
  }
  EXPECT_EQ(got, (std::array<std::string, 2>{"new-access", "new-access"}));
  // One request for two callers means that the second one sees the token the first one stored
  // instead of acting on what was there before.
  EXPECT_EQ(f.refreshes.load(), 1);

  // Another process holds providers.oauth.lock while it refreshes: this one waits for it, then reads the
  // token that process wrote instead of refreshing again.
  f.refreshes = 0;
  f.write("old-access", "old-refresh", now);
  const fs::path held = f.dir / "held";
  const fs::path go = f.dir / "go";
  // The script creates the first file once it runs under the lock and leaves when the second file
  // appears. It gives up after 400 rounds of 0.05 s, about 20 s, so a test that fails early does
  // not hang on joining this process.
  const fs::path script = f.dir.write("hold.sh", "touch \"$1\"; i=0; while [ ! -e \"$2\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n");
  const fs::path lock_file = session_lock_path(f.config);
  EXPECT_EQ(lock_file.filename(), "providers.oauth.lock");
  std::jthread other([&] {
    // flock(1) creates the lock file if it is missing and holds the lock for as long as the script
    // runs.
    const std::string cmd = "flock '" + lock_file.string() + "' sh '" + script.string() + "' '" + held.string() +
                            "' '" + go.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  });
  // Until the marker exists the other process may not have the lock yet, and the next call could
  // take it first.
  ASSERT_TRUE(wait_until([&] { return fs::exists(held); }, 20s));
  // A short limit shows the refusal itself. The 100 ms appear as "0.1 s" in the message.
  auto refused = lock_session(f.config, 100ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Could not lock OAuth credentials: providers.oauth.lock stayed held by another process for 0.1 s");
  std::string mine;
  std::jthread waiter([&] { mine = ensure_fresh_oauth_token_at(f.where, f.config, "acme", now).value_or("fail"); });
  // What the other process writes before it lets go.
  ASSERT_TRUE(write_oauth_tokens_inner(f.where, f.config, "acme", "their-access", "their-refresh", now + 3600,
                                       std::nullopt));
  f.dir.write("go", "");
  // The waiter can finish only after the lock is released, and mine may be read only after the
  // waiter has joined.
  other.join();
  waiter.join();
  EXPECT_EQ(mine, "their-access");
  EXPECT_EQ(f.refreshes.load(), 0);
}

TEST(OAuthTokenStore, SignInWriteAndSignOut) {
  TokenFixture f;
  f.write("", "", std::nullopt);
  Tokens tokens;
  tokens.access_token = "signed-in";
  tokens.expires_in = 100;
  // The sign-in ends at time 1000 with a lifetime of 100, so expires_at becomes 1100. The issued
  // client id replaces the "cid" that write() put in the file.
  ASSERT_TRUE(write_oauth_session(f.where, f.config, "acme", f.stored(), "issued-client", tokens, 1000));
  ProviderOAuth after = f.stored();
  EXPECT_EQ(after.access_token, "signed-in");
  EXPECT_EQ(after.refresh_token, "");
  EXPECT_EQ(after.expires_at, 1100);
  EXPECT_EQ(after.client_id, "issued-client");
  EXPECT_FALSE(after.dynamic_client_registration);

  auto out = clear_oauth_tokens(f.where, f.config, "acme");
  ASSERT_TRUE(out) << out.error();
  // This segment names no issuer, so the sign-out clears the tokens and reports that no revocation
  // was on offer, which is not an error.
  EXPECT_EQ(*out, Revocation::NotOffered);
  after = f.stored();
  EXPECT_EQ(after.access_token, "");
  EXPECT_FALSE(after.expires_at);
  // Signing out again with nothing left to clear succeeds as well. Only an unknown segment is an
  // error.
  EXPECT_TRUE(clear_oauth_tokens(f.where, f.config, "acme"));
  EXPECT_EQ(clear_oauth_tokens(f.where, f.config, "nobody").error(), "providers.toml 中不存在段: nobody");
}

TEST(OAuthTokenStore, SignOutRevokesTheRefreshTokenWhereTheIssuerOffersIt) {
  TokenFixture f;
  std::string revoked_body;
  // The revocation address is not in the segment: it comes from this document, found through the
  // issuer.
  f.server.reply("GET", "/.well-known/openid-configuration", 200,
                 Json{{"issuer", f.server.url("")}, {"revocation_endpoint", f.server.url("/revoke")}}.dump());
  f.server.route("POST", "/revoke", [&](const velkor::testing::ReceivedRequest& req, velkor::testing::HttpResponder& out) {
    revoked_body = req.body;
    out.respond(200, {}, "");
  });
  f.write("a", "r-secret", std::nullopt);
  std::string text = read_file(f.config);
  // write() sets no issuer. Inserting the line before client_id keeps it inside the
  // [providers.oauth] table.
  text.insert(text.find("client_id"), "issuer = \"" + f.server.url("") + "\"\n");
  f.dir.write("providers.toml", text);

  auto out = clear_oauth_tokens(f.where, f.config, "acme");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, Revocation::Confirmed);
  EXPECT_EQ(revoked_body, "token=r-secret&token_type_hint=refresh_token&client_id=cid");
  EXPECT_EQ(f.stored().refresh_token, "");

  f.server.reply("POST", "/revoke", 503, "");
  f.write("a", "r2", std::nullopt);
  text = read_file(f.config);
  text.insert(text.find("client_id"), "issuer = \"" + f.server.url("") + "\"\n");
  f.dir.write("providers.toml", text);
  // A failed revocation is reported, but the local tokens are removed all the same.
  EXPECT_EQ(clear_oauth_tokens(f.where, f.config, "acme").value(), Revocation::Failed);
  EXPECT_EQ(f.stored().access_token, "");
}

// A token goes only to the servers that issued it: once the settings page points the segment's endpoints
// at another server, neither the stored tokens nor those of a sign-in or refresh still on their way reach it.
TEST(OAuthTokenStore, TokensNeverReachTheServerTheEndpointsMovedTo) {
  TokenFixture f;
  f.name = "custom-acme";
  velkor::testing::HttpServer other;
  std::atomic<int> other_requests{0};
  other.route("", "/token", [&](const velkor::testing::ReceivedRequest&, velkor::testing::HttpResponder& out) {
    ++other_requests;
    out.respond(200, {{"Content-Type", "application/json"}}, R"({"access_token":"b-access","token_type":"Bearer"})");
  });
  const std::int64_t now = 1'800'000'000;
  // Changes the endpoints through the same update that saves a custom provider, leaving the client
  // id as it was.
  auto move_to = [&](const velkor::testing::HttpServer& to, std::string_view authorize_path) {
    CustomProviderFields fields{.name = f.name, .provider_type = "custom", .base_url = "https://relay.example/v1"};
    fields.oauth = OauthSettings{.authorize_url = to.url(std::string(authorize_path)), .token_url = to.url("/token"),
                                 .client_id = "cid"};
    return update_custom_provider_segment(f.where, f.config, fields);
  };
  // The token handed out, or the refusal.
  auto token_now = [&] {
    auto token = ensure_fresh_oauth_token_at(f.where, f.config, f.name, now);
    return token ? "token " + *token : token.error();
  };

  // Another page on the same server keeps the sign-in: the refresh still goes to it.
  f.write("old-access", "old-refresh", now);
  ASSERT_TRUE(move_to(f.server, "/authorize-v2"));
  EXPECT_EQ(token_now(), "token new-access");
  EXPECT_EQ(f.refreshes.load(), 1);

  // Another server: the user signs in again, and nothing goes out meanwhile.
  f.write("old-access", "old-refresh", now);
  ASSERT_TRUE(move_to(other, "/authorize"));
  // The move has cleared the tokens, so no refresh token is left that could be sent to the new
  // server.
  EXPECT_EQ(token_now(), "尚未授权登录");
  EXPECT_EQ(f.stored().access_token, "");
  EXPECT_EQ(f.stored().refresh_token, "");
  EXPECT_FALSE(f.stored().expires_at);

  // A sign-in begun with the first server ends after the move: its tokens are not written.
  f.write("", "", std::nullopt);
  // The attempt keeps the endpoints as they were when the sign-in began, and config() gives them
  // back after the move.
  auto attempt = prepare_login(f.where, f.config, f.name, "http://127.0.0.1:1/callback");
  ASSERT_TRUE(attempt) << attempt.error();
  ASSERT_TRUE(move_to(other, "/authorize"));
  Tokens tokens;
  tokens.access_token = "a-access";
  tokens.refresh_token = "a-refresh";
  tokens.expires_in = 3600;
  // The attempt's endpoints differ from those now in the file, and that difference is what refuses
  // the write.
  const auto written = write_oauth_session(f.where, f.config, f.name, attempt->config(), "cid", tokens, now);
  EXPECT_EQ(written ? "written" : written.error(), "OAuth 授权服务地址已更改，请重新授权登录");
  EXPECT_EQ(f.stored().refresh_token, "");

  // A refresh the first server answers while the settings move: the answer is not kept for the new server.
  f.write("old-access", "old-refresh", now);
  // Moving the settings inside the handler fixes the moment: the refresh request has arrived and
  // its answer has not left. The move has to succeed while that refresh is still in progress.
  f.server.route("POST", "/token", [&](const velkor::testing::ReceivedRequest&, velkor::testing::HttpResponder& out) {
    ++f.refreshes;
    EXPECT_TRUE(move_to(other, "/authorize"));
    out.respond(200, {{"Content-Type", "application/json"}}, f.answer);
  });
  EXPECT_EQ(token_now(), "OAuth 授权服务地址已更改，请重新授权登录");
  // One refresh from the first step and one from this one. The refused answer still counts as a
  // request.
  EXPECT_EQ(f.refreshes.load(), 2);
  EXPECT_EQ(f.stored().refresh_token, "");
  EXPECT_EQ(token_now(), "尚未授权登录");
  EXPECT_EQ(other_requests.load(), 0);
}

}  // namespace
}  // namespace velkor::config::oauth
