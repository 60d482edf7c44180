// The sign-in protocol core against a loopback authorization server (token and key-set endpoints on
// 127.0.0.1 speaking the OAuth wire format), with ID tokens signed by an RSA key made for the run.

#include "config/oauth_login.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "net/http_client.hpp"
#include "support/http_server.hpp"
#include "support/id_token_signer.hpp"
#include "support/refusing_port.hpp"
#include "support/temp_env.hpp"
#include "support/tiny_proxy.hpp"
#include "core/bounded_json.hpp"
#include "utils/process.hpp"
#include "utils/json.hpp"

namespace velkor::config::oauth {
namespace {

using velkor::testing::HttpServer;

using Signer = velkor::testing::IdTokenSigner;

// The plain http addresses are accepted because the server is on loopback. The authorization URL
// already carries a query, so the protocol fields have to be added to it and not replace it.
ProviderOAuth settings_at(const HttpServer& server) {
  ProviderOAuth s;
  s.authorize_url = server.url("/authorize?prompt=consent");
  s.token_url = server.url("/token");
  s.client_id = "velkor-desktop";
  s.scopes = "openid email";
  return s;
}

// The decoded form keeps one value per name and loses the order, so it suits value checks only.
// Without a question mark, npos + 1 wraps to 0 and the whole text is decoded.
QueryParams query_of(std::string_view url) {
  const auto q = url.find('?');
  auto params = form_decode(url.substr(q + 1));
  return params.value_or(QueryParams{});
}

// Splits by hand to keep the order and the duplicates that decoding would hide. The names stay
// percent-encoded.
std::vector<std::string> query_keys(std::string_view url) {
  std::vector<std::string> keys;
  std::string_view query = url.substr(url.find('?') + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    keys.emplace_back(pair.substr(0, pair.find('=')));
    // The last pair has no ampersand after it, and the empty view then ends the loop. For "a=1&b"
    // the result is "a", then "b".
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return keys;
}

TEST(OAuthAuthorizationUrl, KeepsItsQueryAndAppendsTheProtocolFieldsInOrder) {
  HttpServer server;
  ProviderOAuth s = settings_at(server);
  // The two extras are in reverse alphabetical order here but come out sorted, with audience
  // before prompt2. The template appears twice in one value to show that each occurrence is
  // replaced.
  s.extra_authorize_params = {{"prompt2", "login"}, {"audience", "a {{nonce}} b {{nonce}}"}};
  auto attempt = LoginAttempt::create(s, "http://127.0.0.1:5000/callback");
  ASSERT_TRUE(attempt) << attempt.error();
  const std::string& url = attempt->authorization_url();

  EXPECT_EQ(query_keys(url), (std::vector<std::string>{"prompt", "response_type", "client_id", "redirect_uri", "state",
                                                       "scope", "code_challenge", "code_challenge_method", "audience",
                                                       "prompt2"}));
  // Spaces become plus signs and the hex digits are lower case in this URL. The token request body
  // further down uses upper case, so the two encodings are not interchangeable in these checks.
  EXPECT_NE(url.find("scope=openid+email"), std::string::npos) << url;
  EXPECT_NE(url.find("redirect_uri=http%3a%2f%2f127.0.0.1%3a5000%2fcallback"), std::string::npos) << url;
  const QueryParams q = query_of(url);
  EXPECT_EQ(q.at("state"), attempt->state());
  EXPECT_EQ(q.at("audience"), "a " + attempt->nonce() + " b " + attempt->nonce());
  // RFC 7636 appendix B's verifier and challenge, and the attempt's own.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(q.at("code_challenge"), pkce_challenge(attempt->code_verifier()));
  // A SHA-256 digest is 32 bytes, which makes 43 base64url characters without padding.
  EXPECT_EQ(q.at("code_challenge").size(), 43u);
  // Each value is 64 hex digits, or 32 bytes. For the verifier that is within the 43 to 128
  // characters PKCE allows.
  for (const std::string* value : {&attempt->state(), &attempt->nonce(), &attempt->code_verifier()}) {
    EXPECT_EQ(value->size(), 64u);
    EXPECT_EQ(value->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(attempt->state(), attempt->nonce());
}

TEST(OAuthAuthorizationUrl, OpenIdModeSendsOneNonceAfterTheExtras) {
  HttpServer server;
  ProviderOAuth s = settings_at(server);
  // Checking ID tokens needs both an issuer and a key-set address, so all three settings go
  // together.
  s.verify_id_token = true;
  s.issuer = server.url("");
  s.jwks_url = server.url("/jwks");
  s.extra_authorize_params = {{"prompt", "login"}};
  auto plain = LoginAttempt::create(s, "http://127.0.0.1:1/callback");
  ASSERT_TRUE(plain) << plain.error();
  auto keys = query_keys(plain->authorization_url());
  ASSERT_GE(keys.size(), 2u);
  // The URL's own query already starts with a prompt, so the names are checked from the end, where
  // the extra one is followed by the nonce.
  EXPECT_EQ(keys[keys.size() - 2], "prompt");
  EXPECT_EQ(keys.back(), "nonce");
  EXPECT_EQ(query_of(plain->authorization_url()).at("nonce"), plain->nonce());

  // When the extras place the nonce themselves, no second one may be added. The count runs over
  // the split names, because a decoded query would show a single entry either way.
  s.extra_authorize_params = {{"nonce", "{{nonce}}"}};
  auto own = LoginAttempt::create(s, "http://127.0.0.1:1/callback");
  ASSERT_TRUE(own);
  keys = query_keys(own->authorization_url());
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "nonce"), 1);
  EXPECT_EQ(query_of(own->authorization_url()).at("nonce"), own->nonce());
}

TEST(OAuthAuthorizationUrl, RefusedSettings) {
  HttpServer server;
  struct Case {
    const char* name;
    // Each change spoils one aspect of settings that work otherwise, so the message can be traced
    // to that change.
    std::function<void(ProviderOAuth&)> change;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"unparsable address", [](ProviderOAuth& s) { s.authorize_url = "not a url"; }, "Invalid OAuth authorization URL"},
      {"reserved extra key", [](ProviderOAuth& s) { s.extra_authorize_params = {{"state", "x"}}; },
       "OAuth extra parameters cannot replace protocol fields"},
      {"oidc without key set", [](ProviderOAuth& s) { s.verify_id_token = true; s.issuer = "https://id.example"; },
       "OIDC requires issuer and JWKS URL"},
      {"plain http authorization off loopback", [](ProviderOAuth& s) { s.authorize_url = "http://id.example/authorize"; },
       "OAuth endpoints must use https (plain http is allowed only on loopback)"},
      {"plain http token endpoint off loopback", [](ProviderOAuth& s) { s.token_url = "http://id.example/token"; },
       "OAuth endpoints must use https (plain http is allowed only on loopback)"},
      {"plain http issuer off loopback",
       [](ProviderOAuth& s) {
         s.verify_id_token = true;
         s.issuer = "http://id.example";
         // The key-set address uses https here, which leaves the issuer as the only reason for the
         // refusal.
         s.jwks_url = "https://id.example/jwks";
       },
       "OAuth endpoints must use https (plain http is allowed only on loopback)"},
  };
  for (const Case& c : cases) {
    // Every row starts from fresh settings, so no change carries over to the next one.
    ProviderOAuth s = settings_at(server);
    c.change(s);
    auto attempt = LoginAttempt::create(s, "http://127.0.0.1:1/callback");
    ASSERT_FALSE(attempt) << c.name;
    EXPECT_EQ(attempt.error(), c.text) << c.name;
  }
}

TEST(OAuthCallbackParams, ValidatedStateFirst) {
  HttpServer server;
  ProviderOAuth fixed = settings_at(server);
  ProviderOAuth dynamic = fixed;
  // With registration during sign-in, the server issues the client ID and the callback has to
  // bring it. The fixed attempt already knows its ID and accepts a callback without one.
  dynamic.dynamic_client_registration = true;
  auto a = LoginAttempt::create(fixed, "http://127.0.0.1:1/callback");
  auto d = LoginAttempt::create(dynamic, "http://127.0.0.1:1/callback");
  ASSERT_TRUE(a && d);
  struct Case {
    const char* name;
    const LoginAttempt* attempt;
    QueryParams params;
    std::string expected;  // error text, or "client|code"
  };
  // Each attempt has its own state, so a row must pair the state with the attempt that made it.
  const std::string s = a->state();
  const std::string ds = d->state();
  // The rows fix the order of the checks: state, then a declined sign-in, then the client ID, then
  // the code. A wrong state hides the server's error, and a declined sign-in wins over a code that
  // came with it. For a registration, getting the configured ID back counts the same as getting
  // none.
  const std::vector<Case> cases = {
      {"empty", &*a, {}, "OAuth callback state mismatch"},
      {"wrong state with error", &*a, {{"state", "x"}, {"error", "access_denied"}}, "OAuth callback state mismatch"},
      {"declined even with a code", &*a, {{"state", s}, {"error", "access_denied"}, {"code", "c"}},
       "OAuth authorization was declined"},
      {"other client", &*a, {{"state", s}, {"client_id", "other"}, {"code", "c"}},
       "OAuth callback changed the selected registration"},
      {"no code", &*a, {{"state", s}, {"code", ""}}, "OAuth callback is missing an authorization code"},
      {"configured client", &*a, {{"state", s}, {"code", "c1"}}, "velkor-desktop|c1"},
      {"same client echoed", &*a, {{"state", s}, {"client_id", "velkor-desktop"}, {"code", "c2"}}, "velkor-desktop|c2"},
      {"registration echoes the configured id", &*d, {{"state", ds}, {"client_id", "velkor-desktop"}, {"code", "c"}},
       "OAuth registration did not return an issued client ID"},
      {"registration without id", &*d, {{"state", ds}, {"code", "c"}},
       "OAuth registration did not return an issued client ID"},
      {"registration issued", &*d, {{"state", ds}, {"client_id", "issued-7"}, {"code", "c3"}}, "issued-7|c3"},
  };
  for (const Case& c : cases) {
    auto got = c.attempt->callback(c.params);
    // Success and failure are folded into one string, so a single comparison covers both and also
    // catches a row that ends the wrong way.
    EXPECT_EQ(got ? got->client_id + "|" + got->code : got.error(), c.expected) << c.name;
  }
}

TEST(OAuthTokenRequest, SendsTheFormAndReadsTheAnswers) {
  HttpServer server;
  ProviderOAuth s = settings_at(server);
  s.extra_token_params = {{"resource", "https://api.example/"}};
  auto attempt = LoginAttempt::create(s, "http://127.0.0.1:9/callback");
  ASSERT_TRUE(attempt);
  // The token type is in capitals to show that its case does not matter. Expiry, refresh token and
  // ID token are left out on purpose.
  server.reply("POST", "/token", 200, R"({"access_token":"at-1","token_type":"BEARER","scope":"openid  email"})",
               {{"Content-Type", "application/json"}});
  auto exchanged = attempt->exchange("velkor-desktop", "code-9");
  ASSERT_TRUE(exchanged) << exchanged.error();
  EXPECT_EQ(exchanged->tokens.access_token, "at-1");
  // A missing expiry reads as 0, and a missing refresh token stays unset. There is no identity
  // because these settings do not ask for ID tokens to be verified.
  EXPECT_EQ(exchanged->tokens.expires_in, 0);
  EXPECT_FALSE(exchanged->tokens.refresh_token);
  EXPECT_FALSE(exchanged->identity);
  const auto sent = server.requests().back();
  // The client identifies itself in the form alone, without an Authorization header.
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  // The whole body is compared, so the order of the fields counts. The redirect address must
  // repeat the one in the authorization URL, and the verifier is the value behind the challenge
  // sent there. The extra parameter comes last.
  EXPECT_EQ(sent.body, "grant_type=authorization_code&client_id=velkor-desktop&code=code-9&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&code_verifier=" +
                           attempt->code_verifier() + "&resource=https%3A%2F%2Fapi.example%2F");

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;  // error text, or the access token
  };
  // The two messages separate a wrong shape from a wrong value. An expiry given as text or as a
  // fraction is an invalid response, while -1 is a proper integer and fails as an invalid expiry.
  // A null refresh token counts as absent, but a null access token is refused.
  const std::vector<Case> cases = {
      {"only a token", 200, R"({"access_token":"t"})", "t"},
      {"mac token", 200, R"({"access_token":"t","token_type":"mac"})", "Invalid OAuth token credentials or expiry"},
      {"negative expiry", 200, R"({"access_token":"t","expires_in":-1})", "Invalid OAuth token credentials or expiry"},
      {"empty token", 200, R"({"access_token":""})", "Invalid OAuth token credentials or expiry"},
      {"expiry as text", 200, R"({"access_token":"t","expires_in":"3600"})", "Invalid OAuth token response"},
      {"fractional expiry", 200, R"({"access_token":"t","expires_in":1.5})", "Invalid OAuth token response"},
      {"null refresh token", 200, R"({"access_token":"t","refresh_token":null})", "t"},
      {"null token", 200, R"({"access_token":null})", "Invalid OAuth token response"},
      {"not json", 200, "<html>", "Invalid OAuth token response"},
      {"redirect not followed", 302, "", "OAuth token request failed (HTTP 302); sign in again if authorization expired"},
      {"refused", 400, R"({"error":"invalid_grant"})",
       "OAuth token request failed (HTTP 400); sign in again if authorization expired"},
  };
  for (const Case& c : cases) {
    // The redirect leads back to the same endpoint. The result must still be the 302 itself,
    // reported as a failed request.
    server.reply("POST", "/token", c.status, c.body,
                 c.status == 302 ? velkor::testing::HeaderList{{"Location", server.url("/token")}} : velkor::testing::HeaderList{});
    auto got = refresh(s, "velkor-desktop", "rt");
    EXPECT_EQ(got ? got->access_token : got.error(), c.expected) << c.name;
  }
  // The last row was answered with 400, but its request was recorded all the same. It shows that a
  // refresh sends the extra parameters too, and no verifier or redirect address.
  EXPECT_EQ(server.requests().back().body,
            "grant_type=refresh_token&client_id=velkor-desktop&refresh_token=rt&resource=https%3A%2F%2Fapi.example%2F");

  const velkor::testing::RefusingPort refusing;
  // No answer arrives at all here, which must read as a connection problem and not as an HTTP
  // status.
  s.token_url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/token";
  auto refused = refresh(s, "c", "rt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "OAuth token request failed; check your connection");

  // The address still refuses connections, so getting this message shows that the parameters are
  // checked before anything is sent.
  s.extra_token_params = {{"refresh_token", "x"}};
  EXPECT_EQ(refresh(s, "c", "rt").error(), "OAuth extra parameters cannot replace protocol fields");
}

// On a network that reaches out only through a proxy, the code exchange and the refresh go the way the
// proxy variables say (tinyproxy names itself in the Via header it adds); a host NO_PROXY lists is still
// reached direct.
TEST(OAuthTokenRequest, FollowsTheProxyVariables) {
  HttpServer server;
  const ProviderOAuth s = settings_at(server);
  server.reply("POST", "/token", 200, R"({"access_token":"at-1"})", {{"Content-Type", "application/json"}});
  // The 2 matches the token requests each row makes, one for the exchange and one for the refresh.
  velkor::testing::expect_each_row_routed(server, 2, [&](const velkor::testing::ProxyRow& row) {
    // Each row makes its own attempt, so every exchange has a fresh state and verifier.
    auto attempt = LoginAttempt::create(s, "http://127.0.0.1:9/callback");
    ASSERT_TRUE(attempt);
    auto exchanged = attempt->exchange("velkor-desktop", "code-9");
    ASSERT_TRUE(exchanged) << row.name << ": " << exchanged.error();
    auto refreshed = refresh(s, "velkor-desktop", "rt");
    ASSERT_TRUE(refreshed) << row.name << ": " << refreshed.error();
  });
}

TEST(OAuthScopes, EveryRequiredScopeMustBeGranted) {
  ProviderOAuth s;
  s.required_scopes = {"email"};
  // Repeated spaces do not create an empty scope, and the wide space U+3000 in the next check
  // separates scopes as well.
  EXPECT_TRUE(require_scopes(s, "openid  email"));
  EXPECT_TRUE(require_scopes(s, "openid\u3000email"));
  // Scopes match as whole words, so "emails" does not grant "email".
  EXPECT_EQ(require_scopes(s, "openid emails").error(), "Required OAuth permission was not granted; sign in again");
  EXPECT_FALSE(require_scopes(s, ""));
  // With nothing required, even an empty grant passes.
  s.required_scopes.clear();
  EXPECT_TRUE(require_scopes(s, ""));
}

TEST(OAuthIdToken, VerificationTable) {
  const Signer& signer = Signer::get();
  const Json jwks = signer.jwks("k1");
  // The time is fixed and passed to the check, so the rows that sit seconds apart do not depend on
  // the clock.
  const std::int64_t now = 1'800'000'000;
  // Starts from claims that pass and lets the caller spoil one of them, which keeps each row to a
  // single cause.
  auto claims = [&](auto change) {
    Json c = {{"iss", "https://id.example"}, {"aud", "velkor-desktop"}, {"sub", "user-1"}, {"nonce", "n-1"},
              {"email", "u@example.com"}, {"iat", now}, {"exp", now + 300}};
    change(c);
    return c;
  };
  const Json rs = {{"alg", "RS256"}, {"kid", "k1"}, {"typ", "JWT"}};
  auto same = [](Json&) {};
  std::string good = signer.sign(rs, claims(same));
  std::string tampered = good;
  // Flips one bit inside the payload. The header stays intact, so the algorithm and key lookup
  // still succeed and the failure has to come from the signature.
  tampered[tampered.find('.') + 5] ^= 1;

  struct Case {
    const char* name;
    std::string token;
    std::string expected;  // error text, or the subject
  };
  // The time rows mark out the tolerance. An expiry 3 s past is accepted and one 10 s past is not,
  // and an issue time 4 s ahead is accepted while 6 s is not. A token issued too far ahead gets
  // the subject or nonce message, not the signature one. The audience may be a list as long as it
  // contains the client.
  const std::vector<Case> cases = {
      {"valid", good, "user-1"},
      {"not a token", "abc", "Invalid ID token"},
      {"hs256", signer.sign({{"alg", "HS256"}, {"kid", "k1"}}, claims(same)), "Unsupported ID-token signing algorithm"},
      {"no kid", signer.sign({{"alg", "RS256"}}, claims(same)), "Unknown signing key"},
      {"unknown kid", signer.sign({{"alg", "RS256"}, {"kid", "k9"}}, claims(same)), "Unknown signing key"},
      {"tampered payload", tampered, "ID-token signature or claims validation failed"},
      {"expired 3 s ago", signer.sign(rs, claims([&](Json& c) { c["exp"] = now - 3; })), "user-1"},
      {"expired 10 s ago", signer.sign(rs, claims([&](Json& c) { c["exp"] = now - 10; })),
       "ID-token signature or claims validation failed"},
      {"issued 4 s ahead", signer.sign(rs, claims([&](Json& c) { c["iat"] = now + 4; })), "user-1"},
      {"issued 6 s ahead", signer.sign(rs, claims([&](Json& c) { c["iat"] = now + 6; })),
       "ID-token subject or nonce mismatch"},
      {"wrong audience", signer.sign(rs, claims([&](Json& c) { c["aud"] = "someone-else"; })),
       "ID-token signature or claims validation failed"},
      {"audience list", signer.sign(rs, claims([&](Json& c) { c["aud"] = Json::array({"x", "velkor-desktop"}); })),
       "user-1"},
      {"wrong issuer", signer.sign(rs, claims([&](Json& c) { c["iss"] = "https://evil.example"; })),
       "ID-token signature or claims validation failed"},
      {"no exp", signer.sign(rs, claims([&](Json& c) { c.erase("exp"); })),
       "ID-token signature or claims validation failed"},
      {"wrong nonce", signer.sign(rs, claims([&](Json& c) { c["nonce"] = "n-2"; })), "ID-token subject or nonce mismatch"},
      {"empty subject", signer.sign(rs, claims([&](Json& c) { c["sub"] = ""; })), "ID-token subject or nonce mismatch"},
  };
  for (const Case& c : cases) {
    auto got = verify_identity(c.token, jwks, "https://id.example", "velkor-desktop", "n-1", now);
    EXPECT_EQ(got ? got->sub : got.error(), c.expected) << c.name;
  }
  Json broken = jwks;
  // The token is good here and only the key's modulus is not base64url, so the message must blame
  // the key and not the token.
  broken["keys"][0]["n"] = "!!";
  EXPECT_EQ(verify_identity(good, broken, "https://id.example", "velkor-desktop", "n-1", now).error(),
            "Invalid signing key");
}

// The same rules over tokens another implementation signs: jose (npm) mints each case.
TEST(OAuthIdToken, TokensMintedByJose) {
  const std::int64_t now = 1'800'000'000;
  // The script gets the same time that is used for checking below, because its expiry and issue
  // times are meant relative to it. The limit of 60 s stops a hanging process from blocking the
  // run.
  auto minted = run_capture(SpawnOptions{.program = "node",
                                         .args = {"mint.mjs", std::to_string(now)},
                                         .cwd = velkor::testing::source_dir() / "tests" / "npm" / "oidc-peer",
                                         .out = Stdio::Pipe,
                                         .err = Stdio::Pipe},
                            std::chrono::seconds(60));
  ASSERT_TRUE(minted) << minted.error().to_string();
  // A process that started can still have failed, so the exit status is checked separately and its
  // error output is shown.
  ASSERT_TRUE(minted->status.success()) << minted->err;
  auto document = parse_bounded_json(minted->out);
  ASSERT_TRUE(document) << minted->out;
  const Json& tokens = (*document)["tokens"];
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"valid", "user-1"},
      {"hs256", "Unsupported ID-token signing algorithm"},
      {"unknown_kid", "Unknown signing key"},
      {"expired_3s", "user-1"},
      {"expired_10s", "ID-token signature or claims validation failed"},
      {"iat_ahead_4s", "user-1"},
      {"iat_ahead_6s", "ID-token subject or nonce mismatch"},
      {"wrong_aud", "ID-token signature or claims validation failed"},
      {"wrong_nonce", "ID-token subject or nonce mismatch"},
  };
  for (const auto& [name, expected] : cases) {
    // The issuer, client and nonce given here have to agree with what the script puts into its
    // tokens.
    auto got = verify_identity(tokens[name].get<std::string>(), (*document)["jwks"], "https://id.example",
                               "velkor-desktop", "n-1", now);
    EXPECT_EQ(got ? got->sub : got.error(), expected) << name;
  }
}

TEST(OAuthIdToken, ExchangeDownloadsTheKeySetAndChecksTheSubject) {
  HttpServer server;
  const Signer& signer = Signer::get();
  ProviderOAuth s = settings_at(server);
  s.verify_id_token = true;
  s.issuer = server.url("");
  s.jwks_url = server.url("/jwks");
  server.reply("GET", "/jwks", 200, signer.jwks("k1").dump());
  // The first round expects no particular subject and accepts "user-1". The second expects
  // "other", so the same kind of valid token must be refused.
  for (const std::optional<std::string>& expected : {std::optional<std::string>{}, std::optional<std::string>{"other"}}) {
    auto attempt = LoginAttempt::create(s, "http://127.0.0.1:9/callback", expected);
    ASSERT_TRUE(attempt);
    // The exchange takes no time argument, so the claims are built around the real clock here.
    const std::int64_t now = now_unix();
    // The token can be signed only after the attempt exists, because it has to carry that
    // attempt's nonce.
    const std::string id_token = signer.sign({{"alg", "RS256"}, {"kid", "k1"}},
                                             {{"iss", s.issuer}, {"aud", "velkor-desktop"}, {"sub", "user-1"},
                                              {"nonce", attempt->nonce()}, {"iat", now}, {"exp", now + 300}});
    server.reply("POST", "/token", 200, Json{{"access_token", "at"}, {"id_token", id_token}, {"expires_in", 60}}.dump());
    auto got = attempt->exchange("velkor-desktop", "code");
    if (!expected) {
      ASSERT_TRUE(got) << got.error();
      ASSERT_TRUE(got->identity);
      EXPECT_EQ(got->identity->sub, "user-1");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "OIDC identity does not match the selected account");
    }
  }
  // This is valid JSON but not a key set. It stays in place for both exchanges below.
  server.reply("GET", "/jwks", 200, "[]");
  auto attempt = LoginAttempt::create(s, "http://127.0.0.1:9/callback");
  ASSERT_TRUE(attempt);
  server.reply("POST", "/token", 200, R"({"access_token":"at"})");
  // The bad key set does not show yet, since a missing ID token is reported first.
  EXPECT_EQ(attempt->exchange("velkor-desktop", "code").error(), "OIDC provider did not return an ID token");
  server.reply("POST", "/token", 200, R"({"access_token":"at","id_token":"x.y.z"})");
  // The token is nonsense too, but the message is about the service's answer, so the key set is
  // read before the token is examined.
  EXPECT_EQ(attempt->exchange("velkor-desktop", "code").error(), "Invalid OAuth service response");
}

TEST(OAuthForm, DecodesWhatBrowsersSend) {
  // A plus sign becomes a space, the later of two equal names wins, and a name without an equals
  // sign gets an empty value.
  auto params = form_decode("a=1+2&b=%E4%BD%A0&a=3&flag");
  ASSERT_TRUE(params);
  EXPECT_EQ(*params, (QueryParams{{"a", "3"}, {"b", "你"}, {"flag", ""}}));
  // A percent sign needs two hex digits after it. A cut-off or invalid escape fails the whole text
  // and is not passed through.
  EXPECT_FALSE(form_decode("a=%4"));
  EXPECT_FALSE(form_decode("a=%zz"));
  // Encoding uses upper-case hex and escapes the tilde as well. The last character is three bytes
  // in UTF-8 and so becomes three escapes.
  EXPECT_EQ(form_encode("a b&c=d~你"), "a+b%26c%3Dd%7E%E4%BD%A0");
}

}  // namespace
}  // namespace velkor::config::oauth
