// A whole provider sign-in against a real OpenID Connect provider (npm oidc-provider on loopback), the
// browser leg in headless Chromium: tokens written back, a refresh answered by that provider, and a
// sign-out whose refresh token the provider confirms revoked.

#include <gtest/gtest.h>

#include <mutex>

#include "app/oauth_signin.hpp"
#include "config/oauth_store.hpp"
#include "net/http_client.hpp"
#include "support/chromium.hpp"  // kChromiumPath
#include "support/http_server.hpp"
#include "support/line_child.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"

namespace velkor::app::oauth_signin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// node provider.mjs on a port the system picks, read from its "listening" line; stopped with its whole group.
struct OidcProvider {
  // The order of the members matters: port is read from the child's output and issuer is built
  // from port, and members are initialised in the order they are declared.
  velkor::testing::LineChild child{SpawnOptions{.program = "node",
                                                .args = {"provider.mjs", "0"},
                                                .cwd = velkor::testing::source_dir() / "tests" / "npm" / "oidc-peer",
                                                .err = Stdio::Inherit}};
  std::uint16_t port = listening(child);
  std::string issuer = "http://127.0.0.1:" + std::to_string(port);

  static std::uint16_t listening(velkor::testing::LineChild& peer) {
    const auto port = peer.listening_port(60s);
    // Throwing from a member's initialiser means no OidcProvider exists without a port. The child,
    // already constructed, is destroyed on the way out.
    if (!port) throw std::runtime_error("oidc-provider did not start (npm packages of tests/npm/oidc-peer missing?)");
    return *port;
  }
};

TEST(OAuthOidcProvider, SignInRefreshAndRevokedSignOut) {
  velkor::testing::TempHome home;
  OidcProvider oidc;
  auto runtime = std::make_shared<Runtime>();
  ASSERT_TRUE(runtime->start());
  const fs::path config = home.root() / "providers.toml";
  // The offline_access scope asks for a refresh token, and OpenID Connect ties it to
  // prompt=consent, hence the extra parameter. The issuer and jwks_url go with verify_id_token, so
  // the sign-in depends on this provider's own keys.
  home.dir().write("providers.toml", "[[providers]]\nname = \"oidc\"\nprovider_type = \"openai\"\napi_key = \"\"\n"
                                     "[providers.oauth]\nauthorize_url = \"" + oidc.issuer + "/auth\"\ntoken_url = \"" +
                                     oidc.issuer + "/token\"\nclient_id = \"velkor-desktop\"\n"
                                     "scopes = \"openid email offline_access\"\nverify_id_token = true\nissuer = \"" +
                                     oidc.issuer + "\"\njwks_url = \"" + oidc.issuer + "/jwks\"\n"
                                     "[providers.oauth.extra_authorize_params]\nprompt = \"consent\"\n");
  config::ConfigLocation where(config);
  where.vault_key = home.root() / "vault.key";
  // The emit callback captures the mutex and the events by reference, so both are declared outside
  // the block and outlive the SignIns within it.
  std::mutex mutex;
  std::vector<Json> events;
  {
    // The block ends the SignIns before runtime->stop() is reached, so the runtime is still
    // running while they are torn down.
    SignIns sign_ins(SignInDeps{.where = where,
                                .runtime = runtime,
                                .emit = [&](std::string_view, std::string payload) -> Status {
                                  std::lock_guard lock(mutex);
                                  events.push_back(Json::parse(payload));
                                  return {};
                                }});
    auto begun = sign_ins.begin("oidc");
    ASSERT_TRUE(begun) << begun.error();
    // The quotes keep the shell from splitting the address at its ampersands. The profile lies in
    // the temporary home, so no earlier browser session can take part, and timeout ends a browser
    // that hangs after 90 s.
    const std::string command = "timeout 90 " + std::string(velkor::testing::kChromiumPath) +
                                " --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking"
                                " --disable-component-update --disable-sync --user-data-dir='" +
                                (home.root() / "profile").string() + "' --dump-dom '" +
                                begun->authorize_url + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The browser's exit says nothing about the token exchange. The outcome is known only once the
    // event arrives, so it is waited for under the same lock that emit takes.
    ASSERT_TRUE(velkor::testing::wait_until([&] {
      std::lock_guard lock(mutex);
      return !events.empty();
    }, 30s));
    EXPECT_EQ(events.at(0), (Json{{"provider", "oidc"}, {"ok", true}, {"error", nullptr}})) << events.at(0).dump();

    const auto stored = config::oauth::read_oauth_segment(config, "oidc", where.vault_key);
    ASSERT_TRUE(stored);
    ASSERT_FALSE(stored->access_token.empty());
    ASSERT_FALSE(stored->refresh_token.empty());
    // Both clock values below are worked out from this expiry, so the test cannot go on without
    // it.
    ASSERT_TRUE(stored->expires_at);
    // The access token must not stand readable in the configuration file, although
    // read_oauth_segment returns it when given the vault key.
    EXPECT_EQ(velkor::testing::read_file(config).find(stored->access_token), std::string::npos);

    // At 60 s before the expiry the provider refreshes; at 61 s the stored token is still used.
    auto kept = config::oauth::ensure_fresh_oauth_token_at(where, config, "oidc", *stored->expires_at - 61);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, stored->access_token);
    // The renewal comes second because it may replace the stored token. With an expiry of 1000 the
    // two calls would run at 939, which keeps the token, and at 940, which renews it.
    auto renewed = config::oauth::ensure_fresh_oauth_token_at(where, config, "oidc", *stored->expires_at - 60);
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_NE(*renewed, stored->access_token);

    // Signing out comes last, as the calls above need the stored tokens. Confirmed is stricter
    // than success: the provider itself has to have answered the revocation.
    auto cleared = config::oauth::clear_oauth_tokens(where, config, "oidc");
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_EQ(*cleared, config::oauth::Revocation::Confirmed);
  }
  runtime->stop();
}

}  // namespace
}  // namespace velkor::app::oauth_signin
