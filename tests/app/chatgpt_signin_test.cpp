// ChatGPT account sign-in against a loopback account service on its fixed paths: dynamic registration
// in the redirect, an RS256 ID token carrying the attempt's nonce, the model catalogue and revocation.

#include "app/chatgpt_signin.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "config/oauth_accounts.hpp"
#include "config/oauth_login.hpp"
#include "core/command_registry.hpp"
#include "core/command_surface.hpp"
#include "net/http_client.hpp"
#include "support/browser_leg.hpp"
#include "support/http_server.hpp"
#include "support/chromium.hpp"  // kChromiumPath
#include "support/id_token_signer.hpp"
#include "support/line_child.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"

namespace velkor::app::chatgpt_signin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using config::oauth::form_decode;
using config::oauth::QueryParams;

struct AccountServiceFixture {
  velkor::testing::TempHome home;
  velkor::testing::HttpServer server;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>();
  fs::path config = home.root() / "providers.toml";
  std::mutex mutex;
  QueryParams last_authorize;
  std::string nonce;
  std::string subject = "user-1";
  std::string issued = "oaiapp_test1";
  std::string revoked_body;
  std::vector<std::string> signed_out;
  bool browser_follows = true;
  std::vector<std::jthread> browsers;

  AccountServiceFixture() {
    EXPECT_TRUE(runtime->start());
    const std::string issuer = server.url("");
    server.route("GET", "/api/accounts/authorize", [this](const velkor::testing::ReceivedRequest& req,
                                                         velkor::testing::HttpResponder& out) {
      auto q = form_decode(req.target.substr(req.target.find('?') + 1)).value();
      std::string location = q["redirect_uri"] + "?state=" + q["state"] + "&code=the-code";
      {
        std::lock_guard lock(mutex);
        last_authorize = q;
        nonce = q["nonce"];
        if (q["client_id"] != issued) location += "&client_id=" + issued;
      }
      out.respond(302, {{"Location", location}}, "");
    });
    server.route("POST", "/api/accounts/oauth/token", [this, issuer](const velkor::testing::ReceivedRequest& req,
                                                                    velkor::testing::HttpResponder& out) {
      auto form = form_decode(req.body).value();
      EXPECT_EQ(form["resource"], issuer + "/v1");
      std::lock_guard lock(mutex);
      const std::int64_t now = config::oauth::now_unix();
      Json answer = {{"access_token", "acc-" + form["grant_type"]},
                     {"refresh_token", "ref-1"},
                     {"token_type", "Bearer"},
                     {"expires_in", 3600},
                     {"scope", "openid email offline_access chatgpt.tokens.use.direct"}};
      if (form["grant_type"] == "authorization_code") {
        answer["id_token"] = velkor::testing::IdTokenSigner::get().sign(
            {{"alg", "RS256"}, {"kid", "k1"}}, {{"iss", issuer}, {"aud", form["client_id"]}, {"sub", subject},
                                                {"email", "u@example.com"}, {"nonce", nonce}, {"iat", now},
                                                {"exp", now + 600}});
      }
      out.respond(200, {{"Content-Type", "application/json"}}, answer.dump());
    });
    server.reply("GET", "/.well-known/jwks.json", 200, velkor::testing::IdTokenSigner::get().jwks("k1").dump());
    server.route("GET", "/v1/models", [](const velkor::testing::ReceivedRequest& req, velkor::testing::HttpResponder& out) {
      EXPECT_EQ(req.header("Authorization"), "Bearer acc-authorization_code");
      out.respond(200, {}, R"({"models":[{"visibility":"hide","slug":"secret"},{"visibility":"list","slug":"gpt-a","display_name":"A"},{"visibility":"list","slug":"gpt-b","display_name":"B"}]})");
    });
    server.reply("GET", "/.well-known/openid-configuration", 200,
                 Json{{"issuer", issuer}, {"revocation_endpoint", issuer + "/revoke"}}.dump());
    server.route("POST", "/revoke", [this](const velkor::testing::ReceivedRequest& req, velkor::testing::HttpResponder& out) {
      std::lock_guard lock(mutex);
      revoked_body = req.body;
      out.respond(200, {}, "");
    });
    home.dir().write("providers.toml",
                     "[agent_models]\nleader = \"gpt-a\"\nleader_provider = \"" +
                         config::chatgpt::provider_name("oaiapp_test1") +
                         "\"\nvision = \"v\"\nvision_provider = \"other\"\n\n[[providers]]\nname = \"other\"\n"
                         "provider_type = \"openai\"\napi_key = \"k\"\n");
  }
  ~AccountServiceFixture() {
    browsers.clear();
    runtime->stop();
  }

  std::shared_ptr<ChatgptSignIn> make(std::chrono::milliseconds wait = 30s) {
    config::ConfigLocation where(config);
    where.vault_key = home.root() / "vault.key";
    return std::make_shared<ChatgptSignIn>(ChatgptDeps{
        .where = where,
        .runtime = runtime,
        .open_browser = [this](const std::string& url) -> Status {
          if (browser_follows) browsers.emplace_back([url] { velkor::testing::follow_sign_in(url); });
          return {};
        },
        .signed_out = [this](const std::string& provider) { signed_out.push_back(provider); },
        .service = {.issuer = server.url(""), .api_base = server.url("/v1")},
        .callback_wait = wait});
  }
  config::oauth_accounts::Store store() {
    auto opened = config::oauth_accounts::LockedStore::open(config, "chatgpt-accounts.json");
    EXPECT_TRUE(opened);
    return opened->store();
  }
};

TEST(ChatgptSignIn, SignInSyncSignOutAndSignInAgain) {
  AccountServiceFixture f;
  auto sign_in = f.make();
  auto info = sign_in->login(std::nullopt);
  ASSERT_TRUE(info) << info.error();
  const std::string provider = config::chatgpt::provider_name("oaiapp_test1");
  EXPECT_EQ(provider.size(), 39u);
  EXPECT_EQ(Json(*info), (Json{{"account_id", "oaiapp_test1"}, {"provider", provider},
                               {"label", "u@example.com \u00B7 oaiapp_test1"}, {"logged_in", true}}));
  const auto store = f.store();
  EXPECT_TRUE(store.host_id.starts_with("urn:uuid:"));
  EXPECT_EQ(store.host_id.size(), 9u + 36u);
  EXPECT_EQ(f.last_authorize["ext_agent_host_id"], store.host_id);
  EXPECT_EQ(f.last_authorize["agent_name_hint"], "Velkor");
  EXPECT_EQ(f.last_authorize["client_id"], config::chatgpt::kRegistrationPlaceholder);
  ASSERT_EQ(store.accounts.size(), 1u);
  EXPECT_EQ(store.accounts[0].subject, "user-1");
  EXPECT_TRUE(store.accounts[0].refresh_token.starts_with("enc:v2:"));

  auto models = sign_in->models("oaiapp_test1");
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(Json(*models).dump(), R"([{"slug":"gpt-a","display_name":"A"},{"slug":"gpt-b","display_name":"B"}])");
  std::string text = velkor::testing::read_file(f.config);
  EXPECT_NE(text.find(provider), std::string::npos);
  EXPECT_NE(text.find("transport = \"responses\""), std::string::npos) << text;
  // The user's own key in the segment survives a sign-out and the next sign-in's synchronisation.
  text.replace(text.find("provider_type = \"custom\""), 24, "provider_type = \"custom\"\nuser_note = \"mine\"");
  f.home.dir().write("providers.toml", text);

  auto revoked = sign_in->logout("oaiapp_test1");
  ASSERT_TRUE(revoked) << revoked.error();
  EXPECT_TRUE(*revoked);
  EXPECT_EQ(f.revoked_body, "token=ref-1&token_type_hint=refresh_token&client_id=oaiapp_test1");
  EXPECT_EQ(f.signed_out, std::vector<std::string>{provider});
  text = velkor::testing::read_file(f.config);
  EXPECT_EQ(text.find(provider), std::string::npos) << text;
  EXPECT_EQ(text.find("leader"), std::string::npos) << text;
  EXPECT_NE(text.find("vision_provider"), std::string::npos) << text;
  const auto after = f.store();
  EXPECT_EQ(after.accounts[0].access_token, "");
  EXPECT_TRUE(after.accounts[0].saved_provider.is_object());
  EXPECT_FALSE(sign_in->accounts().value().at(0).logged_in);

  auto again = sign_in->login(std::string("oaiapp_test1"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(f.last_authorize["client_id"], "oaiapp_test1");
  EXPECT_FALSE(f.last_authorize.contains("agent_name_hint"));
  ASSERT_TRUE(sign_in->models("oaiapp_test1"));
  EXPECT_NE(velkor::testing::read_file(f.config).find("user_note = \"mine\""), std::string::npos);
}

TEST(ChatgptSignIn, ARenewedSignInMustBeTheSameIdentity) {
  AccountServiceFixture f;
  auto sign_in = f.make();
  ASSERT_TRUE(sign_in->login(std::nullopt));
  f.subject = "someone-else";
  auto renewed = sign_in->login(std::string("oaiapp_test1"));
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().text(), "OIDC identity does not match the selected account");
  auto fresh = sign_in->login(std::nullopt);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().text(), "ChatGPT registration identity changed");
  EXPECT_EQ(sign_in->login(std::string("oaiapp_nobody")).error().text(), "OAuth account not found");
}

TEST(ChatgptSignIn, OneSignInAtATimeAndItsCancellation) {
  AccountServiceFixture f;
  f.browser_follows = false;  // the user never finishes in the browser
  auto sign_in = f.make();
  std::expected<config::chatgpt::AccountInfo, CodedError> first = std::unexpected(coded(TextCode::Detail, "not run"));
  std::jthread waiting([&] { first = sign_in->login(std::nullopt); });
  ASSERT_TRUE(velkor::testing::wait_until([&] { return f.store().host_id.size() > 0; }));
  // The host id is saved before the browser opens; wait until the permit is surely held by asking.
  ASSERT_TRUE(velkor::testing::wait_until([&] {
    auto second = sign_in->login(std::nullopt);
    return !second && second.error().code == TextCode::ChatgptSignInBusy;
  }));
  EXPECT_EQ(sign_in->logout("oaiapp_test1").error().code, TextCode::ChatgptSignOutDuringSignIn);
  EXPECT_EQ(sign_in->logout("oaiapp_test1").error().text(), "Cancel the active ChatGPT sign-in before signing out");
  sign_in->cancel_login();
  waiting.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "OAuth sign-in cancelled");

  f.browser_follows = true;
  auto later = sign_in->login(std::nullopt);
  EXPECT_TRUE(later) << later.error();

  CommandRegistry registry;
  register_chatgpt_commands(registry, sign_in);
  EXPECT_TRUE(check_command_surface(registry).mismatches.empty());
  auto listed = registry.invoke(std::string("chatgpt_accounts"), Json::object());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 1u);
  ASSERT_TRUE(later);
  EXPECT_EQ(listed->dump(), "[" + Json(*later).dump() + "]");
  EXPECT_EQ(registry.invoke(std::string("chatgpt_cancel_login"), Json::object())->dump(), "null");
  auto out = registry.invoke(std::string("chatgpt_logout"), Json{{"accountId", later->account_id}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->dump(), "true");
  Json signed_out = *later;
  signed_out["logged_in"] = false;
  EXPECT_EQ(registry.invoke(std::string("chatgpt_accounts"), Json::object())->dump(), "[" + signed_out.dump() + "]");
}

// A local certificate authority made with openssl and a certificate it signs for 127.0.0.1.
struct LocalCa {
  velkor::testing::TempDir dir;
  fs::path ca = dir.path() / "ca.pem";
  fs::path cert = dir.path() / "server.pem";
  fs::path key = dir.path() / "server.key";

  LocalCa() {
    const std::string d = dir.path().string();
    dir.write("ext.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out", ca.string(), "-days", "2",
              "-subj", "/CN=velkor test authority"},
             {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out", d + "/server.csr", "-subj",
              "/CN=127.0.0.1"},
             {"x509", "-req", "-in", d + "/server.csr", "-CA", ca.string(), "-CAkey", d + "/ca.key", "-CAcreateserial",
              "-out", cert.string(), "-days", "2", "-extfile", d + "/ext.cnf"}}) {
      auto made = run_capture("openssl", args, 60s);
      if (!made || !made->status.success()) throw std::runtime_error("openssl failed: " + (made ? made->err : made.error().to_string()));
    }
  }
};

// node account-service.mjs: oidc-provider on the account service's fixed paths, over https, on a port the
// system picks (read from its "listening" line).
struct HttpsAccountService {
  velkor::testing::LineChild child;
  std::uint16_t port;
  std::string issuer;

  explicit HttpsAccountService(const LocalCa& ca)
      : child(SpawnOptions{.program = "node",
                           .args = {"account-service.mjs", "0", ca.cert.string(), ca.key.string()},
                           .cwd = velkor::testing::source_dir() / "tests" / "npm" / "oidc-peer",
                           .err = Stdio::Inherit}) {
    const auto listening = child.listening_port(60s);
    if (!listening) throw std::runtime_error("the account service did not start (npm packages of tests/npm/oidc-peer missing?)");
    port = *listening;
    issuer = "https://127.0.0.1:" + std::to_string(port);
  }
};

// The whole account flow against a real OpenID Connect provider over https, its certificate trusted only
// through the local authority handed to the client.
TEST(ChatgptSignIn, OverHttpsThroughALocalAuthority) {
  velkor::testing::TempHome home;
  LocalCa ca;
  HttpsAccountService service(ca);
  auto runtime = std::make_shared<Runtime>();
  ASSERT_TRUE(runtime->start());
  const fs::path config = home.root() / "providers.toml";
  home.dir().write("providers.toml", "[[providers]]\nname = \"other\"\nprovider_type = \"openai\"\napi_key = \"k\"\n");
  config::ConfigLocation where(config);
  where.vault_key = home.root() / "vault.key";
  std::vector<std::jthread> browsers;
  std::vector<std::string> signed_out;
  int opened = 0;
  // The browser leg in headless Chromium, which follows the provider's interaction with its cookies. It
  // stands for the user's browser, not the client under test, so it is told to take the test certificate.
  const auto open_in_chromium = [&](const std::string& url) -> Status {
    const std::string profile = (home.root() / ("profile" + std::to_string(++opened))).string();
    browsers.emplace_back([url, profile] {
      (void)run_capture(velkor::testing::kChromiumPath,
                        {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync", "--ignore-certificate-errors",
                         "--user-data-dir=" + profile, "--dump-dom", url},
                        90s);
    });
    return {};
  };
  const auto make = [&](config::chatgpt::AccountService endpoints) {
    return std::make_shared<ChatgptSignIn>(ChatgptDeps{
        .where = where,
        .runtime = runtime,
        .open_browser = open_in_chromium,
        .signed_out = [&](const std::string& provider) { signed_out.push_back(provider); },
        .service = std::move(endpoints),
        .callback_wait = 60s});
  };
  const config::chatgpt::AccountService trusted{
      .issuer = service.issuer, .api_base = service.issuer + "/v1", .ca_file = ca.ca.string()};
  {
    // Without the authority the certificate is not trusted: nothing is stored.
    auto untrusted = make({.issuer = service.issuer, .api_base = service.issuer + "/v1"})->login(std::nullopt);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().text(), "OAuth token request failed; check your connection");
    auto none = config::oauth_accounts::LockedStore::open(config, "chatgpt-accounts.json");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->store().accounts.empty());
  }
  auto sign_in = make(trusted);
  auto info = sign_in->login(std::nullopt);
  ASSERT_TRUE(info) << info.error();
  const std::string provider = config::chatgpt::provider_name("oaiapp_https1");
  EXPECT_EQ(Json(*info), (Json{{"account_id", "oaiapp_https1"}, {"provider", provider},
                               {"label", "user-1@example.com \u00B7 oaiapp_https1"}, {"logged_in", true}}));
  auto models = sign_in->models("oaiapp_https1");
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(Json(*models).dump(), R"([{"slug":"gpt-a","display_name":"A"},{"slug":"gpt-b","display_name":"B"}])");
  EXPECT_NE(velkor::testing::read_file(config).find("name = \"" + provider + "\""), std::string::npos)
      << velkor::testing::read_file(config);

  // The account is pinned to its subject: another identity cannot renew it.
  net::HttpOptions options;
  options.ca_file = ca.ca.string();
  auto switched = net::HttpClient().send({.method = "POST", .url = service.issuer + "/test/subject", .body = "someone-else"}, options);
  ASSERT_TRUE(switched && switched->status == 204);
  auto renewed = sign_in->login(std::string("oaiapp_https1"));
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().text(), "OIDC identity does not match the selected account");
  ASSERT_TRUE(net::HttpClient().send({.method = "POST", .url = service.issuer + "/test/subject", .body = "user-1"}, options));

  // Sign-out: the provider confirms the revocation, the segment goes, the saved connection stays.
  auto revoked = sign_in->logout("oaiapp_https1");
  ASSERT_TRUE(revoked) << revoked.error();
  EXPECT_TRUE(*revoked);
  EXPECT_EQ(signed_out, std::vector<std::string>{provider});
  EXPECT_EQ(velkor::testing::read_file(config).find(provider), std::string::npos);
  auto after = config::oauth_accounts::LockedStore::open(config, "chatgpt-accounts.json");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->store().accounts.size(), 1u);
  EXPECT_EQ(after->store().accounts[0].access_token, "");
  EXPECT_TRUE(after->store().accounts[0].saved_provider.is_object());
  browsers.clear();
  runtime->stop();
}

TEST(ChatgptSignIn, TheCatalogueTable) {
  struct Case {
    const char* name;
    const char* document;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty list", R"({"models":[]})", "[]"},
      {"other member", R"({"items":[]})", "Missing ChatGPT model catalog"},
      {"listed without name", R"({"models":[{"visibility":"list","slug":"a"}]})", "Invalid ChatGPT model entry"},
      {"hidden without name", R"({"models":[{"visibility":"hide","slug":"a"}]})", "[]"},
      {"empty slug", R"({"models":[{"visibility":"list","slug":"","display_name":"x"}]})", "Empty ChatGPT model slug"},
  };
  for (const Case& c : cases) {
    auto got = config::chatgpt::read_catalogue(Json::parse(c.document));
    EXPECT_EQ(got ? Json(*got).dump() : got.error(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velkor::app::chatgpt_signin
