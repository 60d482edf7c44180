// Provider sign-in end to end: a loopback authorization server (an authorization endpoint that redirects
// with a code, a token endpoint that checks the PKCE verifier against the challenge it was sent), the
// browser leg in headless Chromium, and the commands' table of pending sign-ins.

#include "app/oauth_signin.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "config/oauth_store.hpp"
#include "core/command_registry.hpp"
#include "core/command_surface.hpp"
#include "support/chromium.hpp"  // kChromiumPath
#include "support/browser_leg.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "net/http_client.hpp"
#include "utils/runtime.hpp"

namespace velkor::app::oauth_signin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using config::oauth::form_decode;
using config::oauth::pkce_challenge;
using velkor::testing::wait_until;

// Collects what emit reports. The sign-in's task appends while the test thread polls, so both
// sides go through the one mutex.
struct Events {
  std::mutex mutex;
  std::vector<Json> seen;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  // Returns a copy, because a reference into the vector could dangle once the lock is released and
  // another event makes it grow. An index past the end throws.
  Json at(std::size_t i) {
    std::lock_guard lock(mutex);
    return seen.at(i);
  }
};

// An authorization server on loopback and a configuration naming it.
struct SignInFixture {
  velkor::testing::TempHome home;
  velkor::testing::HttpServer server;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>();
  // Shared with the emit callback, which holds its own reference and so does not depend on the
  // fixture for the list.
  std::shared_ptr<Events> events = std::make_shared<Events>();
  fs::path config = home.root() / "providers.toml";
  // Guards challenge and redirect_error, which the server's handlers use while the test thread
  // runs.
  std::mutex mutex;
  std::string challenge;  // what the authorization request carried
  std::string redirect_error;
  // Called by the token endpoint before it checks the request and with no lock held, so a test may
  // block in it to hold an exchange open.
  std::function<void()> before_token_answer;

  SignInFixture() {
    // EXPECT rather than ASSERT: a fatal assertion returns from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(runtime->start());
    server.route("GET", "/authorize", [this](const velkor::testing::ReceivedRequest& req, velkor::testing::HttpResponder& out) {
      auto q = form_decode(req.target.substr(req.target.find('?') + 1)).value();
      // The state goes back as it was received, so that the callback can match this answer to the
      // request it belongs to.
      std::string location = q["redirect_uri"] + "?state=" + q["state"];
      {
        std::lock_guard lock(mutex);
        // Only the latest challenge is kept. One authorization request per exchange is therefore
        // assumed; a second one in between would make the first verifier fail.
        challenge = q["code_challenge"];
        location += redirect_error.empty() ? "&code=the-code" : "&error=" + redirect_error;
      }
      out.respond(302, {{"Location", location}}, "");
    });
    server.route("POST", "/token", [this](const velkor::testing::ReceivedRequest& req, velkor::testing::HttpResponder& out) {
      auto form = form_decode(req.body).value();
      std::string expected;
      {
        std::lock_guard lock(mutex);
        // The challenge is copied out so that the lock is free again before before_token_answer,
        // which can wait for up to 20 s.
        expected = challenge;
      }
      if (before_token_answer) before_token_answer();
      // Hashing the verifier must give the challenge seen at the authorization endpoint. A sign-in
      // that sent an unrelated pair would get 400 and store no tokens.
      if (form["code"] != "the-code" || pkce_challenge(form["code_verifier"]) != expected) {
        out.respond(400, {{"Content-Type", "application/json"}}, R"({"error":"invalid_grant"})");
        return;
      }
      out.respond(200, {{"Content-Type", "application/json"}},
                  R"({"access_token":"acc-1","refresh_token":"ref-1","token_type":"Bearer","expires_in":3600})");
    });
    // Written once the server member exists, since the text holds the server's own addresses.
    write_config("");
  }
  // Tests declare their SignIns after the fixture, so those are destroyed first and the runtime
  // stops with no sign-in left on it.
  ~SignInFixture() { runtime->stop(); }

  // Replaces the whole file, so settings from an earlier call are gone. The extra text lands
  // inside acme's oauth table, because it comes before the next [[providers]] header.
  void write_config(std::string_view extra) {
    std::string text = "[[providers]]\nname = \"acme\"\nprovider_type = \"openai\"\napi_key = \"\"\n[providers.oauth]\n";
    text += "authorize_url = \"" + server.url("/authorize") + "\"\ntoken_url = \"" + server.url("/token") + "\"\n";
    text += "client_id = \"cid\"\nscopes = \"openid email\"\n" + std::string(extra);
    // A provider without an oauth table, for the refusals that need one.
    text += "\n[[providers]]\nname = \"plain\"\nprovider_type = \"openai\"\napi_key = \"k\"\n";
    home.dir().write("providers.toml", text);
  }

  // Handed out as a pointer so that a test can reset() it midway and so wait for its tasks before
  // counting events.
  std::unique_ptr<SignIns> make(std::chrono::milliseconds wait = 30s) {
    config::ConfigLocation where(config);
    where.vault_key = home.root() / "vault.key";
    return std::make_unique<SignIns>(SignInDeps{.where = where,
                                                .runtime = runtime,
                                                .emit = [events = events](std::string_view name, std::string payload) -> Status {
                                                  EXPECT_EQ(name, kLoginResultEvent);
                                                  std::lock_guard lock(events->mutex);
                                                  events->seen.push_back(Json::parse(payload));
                                                  return {};
                                                },
                                                .callback_wait = wait});
  }
  // Reads the file again on each call, so a test sees what was really stored and not a cached
  // copy.
  config::ProviderOAuth stored() {
    return config::oauth::read_oauth_segment(config, "acme", home.root() / "vault.key").value();
  }
};

TEST(OAuthSignIn, FullSignInThroughHeadlessChromium) {
  SignInFixture f;
  auto sign_ins = f.make();
  auto begun = sign_ins->begin("acme");
  ASSERT_TRUE(begun) << begun.error();
  const std::string url = begun->authorize_url;
  // The sign-in counts as pending from begin until its outcome is known; the same question after
  // the event must answer false.
  EXPECT_TRUE(sign_ins->pending("acme"));
  // The browser opens the address, follows the authorization endpoint's redirect to the callback and
  // prints the page it answered.
  const fs::path page = f.home.root() / "page.txt";
  const std::string command = "timeout 90 " + std::string(velkor::testing::kChromiumPath) +
                              " --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking"
                              " --disable-component-update --disable-sync --user-data-dir='" +
                              (f.home.root() / "profile").string() + "' --dump-dom '" + url + "' > '" + page.string() +
                              "' 2>/dev/null";
  // Zero means that the browser finished within its 90 s. A timeout or a failed start ends the
  // test here instead of as a missing page below.
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_NE(velkor::testing::read_file(page).find("Return to Velkor to complete sign-in."), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return f.events->size() == 1; }));
  EXPECT_EQ(f.events->at(0), (Json{{"provider", "acme"}, {"ok", true}, {"error", nullptr}}));
  EXPECT_FALSE(sign_ins->pending("acme"));
  const config::ProviderOAuth stored = f.stored();
  EXPECT_EQ(stored.access_token, "acc-1");
  EXPECT_EQ(stored.refresh_token, "ref-1");
  // The token was just read back through the vault key, yet it must not appear as plain text in
  // the file.
  EXPECT_EQ(velkor::testing::read_file(f.config).find("acc-1"), std::string::npos);
  auto status = sign_ins->status("acme");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->logged_in);
  EXPECT_FALSE(status->needs_login);
}

TEST(OAuthSignIn, ANewSignInReplacesThePendingOneWhichEndsSilently) {
  SignInFixture f;
  auto sign_ins = f.make();
  auto first = sign_ins->begin("acme");
  auto second = sign_ins->begin("acme");
  ASSERT_TRUE(first && second);
  const auto first_port = first->port;
  // Binding the first sign-in's port works only after its listener has let go. That happens on
  // another task, so it is polled, and each listener bound here is dropped at once.
  EXPECT_TRUE(wait_until([&] { return config::oauth::CallbackListener::bind(*f.runtime, first_port).has_value(); }, 5s));
  EXPECT_EQ(velkor::testing::follow_sign_in(second->authorize_url), 200);
  ASSERT_TRUE(wait_until([&] { return f.events->size() == 1; }));
  sign_ins.reset();  // joins every task: the first has ended too
  // Counted again after the join: an event from the replaced sign-in could have come after the
  // first count, but none can come now.
  ASSERT_EQ(f.events->size(), 1u);
  EXPECT_TRUE(f.events->at(0)["ok"].get<bool>());
}

TEST(OAuthSignIn, SignOutDuringTheExchangeStoresNothing) {
  SignInFixture f;
  // reached tells the test that the code has arrived at the token endpoint; release lets the
  // endpoint answer. A promise can be set only once, so this hook suits a single token request.
  std::promise<void> reached;
  std::promise<void> release;
  auto released = release.get_future().share();
  f.before_token_answer = [&] {
    reached.set_value();
    // The wait is bounded so that a test that fails before the release does not leave the server's
    // handler blocked for good.
    released.wait_for(20s);
  };
  auto sign_ins = f.make();
  auto begun = sign_ins->begin("acme");
  ASSERT_TRUE(begun);
  // The browser leg has its own thread, since this one must sign out while the exchange is held
  // open.
  std::jthread browser([&] { velkor::testing::follow_sign_in(begun->authorize_url); });
  ASSERT_EQ(reached.get_future().wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(sign_ins->logout("acme"));
  // Released only after the sign-out, so the server now answers with valid tokens. They arrive too
  // late and must be thrown away.
  release.set_value();
  browser.join();
  // Ending the tasks first makes the count of zero final; without it the test could pass just
  // because the event had not come yet.
  sign_ins.reset();
  EXPECT_EQ(f.events->size(), 0u);
  EXPECT_EQ(f.stored().access_token, "");
}

TEST(OAuthSignIn, SignOutDuringTheWaitAndTheOutcomesThatReachTheEvent) {
  SignInFixture f;
  {
    auto sign_ins = f.make();
    auto begun = sign_ins->begin("acme");
    ASSERT_TRUE(begun);
    ASSERT_TRUE(sign_ins->logout("acme"));
    // Signing out again with nothing pending must succeed as well.
    ASSERT_TRUE(sign_ins->logout("acme"));
    EXPECT_FALSE(sign_ins->pending("acme"));
  }
  // The block has ended the SignIns, so no task is left that could still report.
  EXPECT_EQ(f.events->size(), 0u);

  {
    // Nobody opens the address, so the callback wait of 100 ms runs out and the timeout is
    // reported as an event, unlike the silent sign-out above.
    auto sign_ins = f.make(100ms);
    ASSERT_TRUE(sign_ins->begin("acme"));
    ASSERT_TRUE(wait_until([&] { return f.events->size() == 1; }));
    EXPECT_EQ(f.events->at(0)["error"], "OAuth sign-in timed out");
  }
  {
    f.redirect_error = "access_denied";
    auto sign_ins = f.make();
    auto begun = sign_ins->begin("acme");
    ASSERT_TRUE(begun);
    // The browser gets an ordinary page even for a declined authorization; the refusal shows only
    // in the event.
    EXPECT_EQ(velkor::testing::follow_sign_in(begun->authorize_url), 200);
    // The list carries over from the block before: the timeout is event 0 and this refusal is
    // event 1.
    ASSERT_TRUE(wait_until([&] { return f.events->size() == 2; }));
    EXPECT_EQ(f.events->at(1), (Json{{"provider", "acme"}, {"ok", false}, {"error", "OAuth authorization was declined"}}));
  }
  EXPECT_EQ(f.stored().access_token, "");
}

TEST(OAuthSignIn, RefusalsOfTheCommand) {
  SignInFixture f;
  auto sign_ins = f.make();
  // A provider without an oauth table and a name that does not exist get the same answer.
  EXPECT_EQ(sign_ins->begin("plain").error().text(), "实例 plain 未配置 OAuth 授权（请先在表单填写授权端点等信息）");
  EXPECT_EQ(sign_ins->begin("nobody").error().text(), "实例 nobody 未配置 OAuth 授权（请先在表单填写授权端点等信息）");

  // Port 0 lets the system choose a free port. The listener stays alive in held, so the configured
  // port is certain to be taken when begin tries it.
  auto held = config::oauth::CallbackListener::bind(*f.runtime, 0);
  ASSERT_TRUE(held);
  const std::uint16_t port = *held->port();
  f.write_config("redirect_port = " + std::to_string(port) + "\n");
  auto refused = sign_ins->begin("acme");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, TextCode::OauthPortTaken);
  // Only the beginning is compared, as the text after the colon describes the bind failure itself.
  EXPECT_TRUE(refused.error().text().starts_with("回调端口 " + std::to_string(port) + " 绑定失败（可能被占用）: ")) << refused.error();

  // A configured 0 also means a port of the system's choosing, and begin must report the real
  // number, not 0.
  f.write_config("redirect_port = 0\n");
  auto chosen = sign_ins->begin("acme");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_NE(chosen->port, 0);

  std::string text = velkor::testing::read_file(f.config);
  // 17 is the length of client_id = "cid" with its quotes, so exactly that setting is replaced. A
  // client id of blanks counts as missing.
  f.home.dir().write("providers.toml", text.replace(text.find("client_id = \"cid\""), 17, "client_id = \"  \""));
  EXPECT_EQ(sign_ins->begin("acme").error().text(), "OAuth 配置不完整：授权端点、令牌端点与 Client ID 均为必填项");

  // This comes last because the checks before it need the file. The sign-in's message differs from
  // the one that status and logout share.
  fs::remove(f.config);
  EXPECT_EQ(sign_ins->begin("acme").error().code, TextCode::OauthNoConfigFile);
  EXPECT_EQ(sign_ins->begin("acme").error().text(), "配置文件未找到，请先完成模型配置");
  EXPECT_EQ(sign_ins->status("acme").error().text(), "配置文件未找到");
  EXPECT_EQ(sign_ins->logout("acme").error().text(), "配置文件未找到");
}

TEST(OAuthSignIn, TheThreeCommandsMatchTheListAndAnswerThroughTheRegistry) {
  SignInFixture f;
  CommandRegistry registry;
  // The registry's commands take over the SignIns, so the test keeps no pointer to them.
  register_oauth_commands(registry, f.make());
  const auto report = check_command_surface(registry);
  EXPECT_TRUE(report.mismatches.empty());
  for (const char* name : {"oauth_begin", "oauth_status", "oauth_logout"}) {
    EXPECT_TRUE(registry.contains(name)) << name;
    EXPECT_EQ(find_command_surface(name)->owner, 50);
  }
  auto status = registry.invoke(std::string("oauth_status"), Json{{"provider", "acme"}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (Json{{"configured", true}, {"logged_in", false}, {"expires_at", nullptr}, {"needs_login", true}}));
  // The address (random state and challenge within) first, then the port as an integer.
  auto begun = registry.invoke(std::string("oauth_begin"), Json{{"provider", "acme"}});
  ASSERT_TRUE(begun) << begun.error();
  // Checked before indexing, so that a missing field fails with the answer's text.
  ASSERT_TRUE(begun->is_object() && begun->contains("authorize_url") && begun->contains("port")) << begun->dump();
  // The address is random, so the expected text is rebuilt from the answer. What is tested is the
  // order of the two fields, the port as a bare number and the absence of further fields.
  EXPECT_EQ(begun->dump(), "{\"authorize_url\":" + (*begun)["authorize_url"].dump() +
                               ",\"port\":" + std::to_string((*begun)["port"].get<std::uint64_t>()) + "}");
  auto out = registry.invoke(std::string("oauth_logout"), Json{{"provider", "acme"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->dump(), "null");
}

TEST(OAuthSignIn, SummaryOfASegment) {
  SignInFixture f;
  // An expiry of 5 lies far in the past and there is no refresh token, so the provider is still
  // logged in by its stored token and yet needs a new login.
  f.write_config("redirect_port = 8765\naccess_token = \"secret-at\"\nexpires_at = 5\n");
  config::ConfigLocation where(f.config);
  where.vault_key = f.home.root() / "vault.key";
  const auto summary = read_oauth_summary(where, "acme");
  ASSERT_TRUE(summary);
  const Json j = *summary;
  // The whole text is searched, so the token would be found under whatever key it was given.
  EXPECT_EQ(j.dump().find("secret-at"), std::string::npos);
  EXPECT_EQ(j["redirect_port"], 8765);
  EXPECT_EQ(j["expires_at"], 5);
  EXPECT_EQ(j["scopes"], "openid email");
  EXPECT_TRUE(j["logged_in"].get<bool>());
  EXPECT_TRUE(j["needs_login"].get<bool>());
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  // Compares the complete list in order, so a field added to the summary or moved within it fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"configured", "logged_in", "expires_at", "needs_login", "authorize_url",
                                            "token_url", "client_id", "scopes", "use_pkce", "redirect_port"}));
  EXPECT_FALSE(read_oauth_summary(where, "plain"));
}

TEST(OAuthSignIn, StatusOfATable) {
  // The time is passed in, which makes the limits at 60 and 61 s exact and independent of the
  // clock.
  const std::int64_t now = 1'000'000;
  struct Case {
    const char* name;
    std::string client_id;
    std::string access;
    std::string refresh;
    std::optional<std::int64_t> expires_at;
    bool logged_in;
    bool needs_login;
  };
  // The first and fourth rows hold the same tokens; only the missing client id keeps the first
  // from needing a login. A refresh token spares the expired row one, and without it a login is
  // due at now + 60 but not at now + 61.
  const std::vector<Case> cases = {
      {"no client id", "", "a", "", std::nullopt, true, false},
      {"signed out", "c", "", "", std::nullopt, false, true},
      {"expired with refresh token", "c", "a", "r", now - 10, true, false},
      {"no refresh, no expiry", "c", "a", "", std::nullopt, true, true},
      {"61 s left", "c", "a", "", now + 61, true, false},
      {"60 s left", "c", "a", "", now + 60, true, true},
  };
  for (const Case& c : cases) {
    // Both addresses are set in each round, so an incomplete configuration can come only from the
    // client id.
    config::ProviderOAuth o;
    o.authorize_url = "https://a";
    o.token_url = "https://t";
    o.client_id = c.client_id;
    o.access_token = c.access;
    o.refresh_token = c.refresh;
    o.expires_at = c.expires_at;
    const OauthStatus s = status_of(o, now);
    EXPECT_EQ(s.logged_in, c.logged_in) << c.name;
    EXPECT_EQ(s.needs_login, c.needs_login) << c.name;
  }
  // A missing expiry is written as null and not left out, so the reader finds the same four fields
  // each time.
  EXPECT_EQ(Json(OauthStatus{}).dump(), R"({"configured":false,"logged_in":false,"expires_at":null,"needs_login":false})");
}

}  // namespace
}  // namespace velkor::app::oauth_signin
