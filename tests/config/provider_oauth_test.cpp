/*
 * Checks a provider's sign-in record in three respects: how it passes between TOML and
 * ProviderOAuth, when its keys count as complete, and when TokenSource gives out a token. The
 * table tests go through config text, so the parser and encoder are exercised together with the
 * field mapping. The token tests hand resolve_at the current time as a number, so no result
 * depends on the clock. No state is shared between the tests.
 */
#include "config/provider_oauth.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "config/config_tree.hpp"
#include "config/token_refresh.hpp"

namespace velkor::config {
namespace {

// Errors are reported with ADD_FAILURE because the fatal ASSERT macros cannot be used in a
// function that returns a value; the caller then goes on with a default record.
ProviderOAuth read_oauth(std::string_view text) {
  auto tree = parse_config_text(text);
  if (!tree) {
    ADD_FAILURE() << tree.error().to_string();
    return {};
  }
  // The keys stand at the top level of the text here, so the root itself is passed as the table;
  // the round-trip test passes the node under "oauth" instead.
  auto o = records::read_provider_oauth(*tree, "oauth");
  if (!o) ADD_FAILURE() << o.error();
  return o.value_or(ProviderOAuth{});
}

TEST(ProviderOAuthTable, OnlyTheRequiredKeysGiveTheDefaults) {
  const ProviderOAuth o = read_oauth("authorize_url = \"a\"\ntoken_url = \"t\"\nclient_id = \"c\"\n");
  ProviderOAuth expected;
  expected.authorize_url = "a";
  expected.token_url = "t";
  expected.client_id = "c";
  EXPECT_EQ(o, expected);
  // Spelled out because the comparison above would still hold if a default changed in the struct
  // and the reader alike.
  EXPECT_TRUE(o.use_pkce);
  EXPECT_FALSE(o.verify_id_token);
  EXPECT_FALSE(o.dynamic_client_registration);
  EXPECT_FALSE(o.account_ref || o.redirect_port || o.expires_at);
}

TEST(ProviderOAuthTable, WrittenTableReadsBackEqualAndOmitsAbsentOptionals) {
  ProviderOAuth sparse;
  sparse.authorize_url = "a";
  sparse.token_url = "t";
  sparse.client_id = "c";
  const toml::table sparse_table = oauth_to_toml(sparse);
  for (const char* key : {"account_ref", "redirect_port", "expires_at"}) EXPECT_FALSE(sparse_table.contains(key)) << key;
  EXPECT_TRUE(sparse_table.contains("access_token")) << "empty strings are written as empty strings";
  EXPECT_TRUE(sparse_table.get("extra_token_params")->is_table());

  ProviderOAuth full = sparse;
  full.account_ref = "acct";
  full.credential_file = "store.json";
  full.extra_authorize_params = {{"prompt", "login"}, {"a b", "c=d"}};
  full.extra_token_params = {{"resource", "https://r"}};
  full.verify_id_token = true;
  full.jwks_url = "https://j";
  full.issuer = "https://i";
  full.dynamic_client_registration = true;
  full.required_scopes = {"x", "y"};
  full.scopes = "openid";
  full.use_pkce = false;
  // Zero in a set optional must stay distinct from an absent port, so a writer that tested the
  // value instead of its presence would fail here.
  full.redirect_port = 0;
  full.access_token = "at";
  full.refresh_token = "rt";
  full.expires_at = std::numeric_limits<std::int64_t>::min();

  for (const ProviderOAuth& o : {sparse, full}) {
    toml::table root;
    root.insert("oauth", oauth_to_toml(o));
    // Through text, as the sign-in code stores it into the file.
    auto reparsed = parse_config_text(encode_config_tree(root));
    ASSERT_TRUE(reparsed);
    auto back = records::read_provider_oauth(*reparsed->get("oauth"), "oauth");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, o);
  }
}

TEST(ProviderOAuthTable, ConfigCompleteNeedsThreeNonBlankKeys) {
  struct Case {
    std::string authorize, token, client;
    bool complete;
  };
  // Blank covers more than empty: a tab with a newline counts, and so does U+3000, which a check
  // for ASCII whitespace alone would take as text.
  const std::vector<Case> cases = {
      {"a", "t", "c", true},   {"a", "t", "   ", false}, {"a", "t", "", false},
      {" ", "t", "c", false},  {"a", "\t\n", "c", false}, {"a", "t", "\u3000", false},  // ideographic space
  };
  for (const auto& c : cases) {
    ProviderOAuth o;
    o.authorize_url = c.authorize;
    o.token_url = c.token;
    o.client_id = c.client;
    EXPECT_EQ(o.config_complete(), c.complete) << "'" << c.authorize << "' '" << c.token << "' '" << c.client << "'";
  }
}

TEST(TokenSource, InMemoryTokenIsUsedOnlyBeforeItsLastMinute) {
  constexpr std::int64_t now = 1'700'000'000;
  struct Case {
    std::string name;
    std::string token;
    std::optional<std::int64_t> expires_at;
    bool usable;
  };
  // More than 60 seconds must remain, so now + 61 passes and now + 60 does not. For the smallest
  // value, computing expires_at - now would overflow a signed integer, so the expiry check has to
  // cope without relying on that difference.
  const std::vector<Case> cases = {
      {"61 s left", "tok", now + 61, true},
      {"60 s left", "tok", now + 60, false},
      {"expired", "tok", now - 5, false},
      {"no expiry", "tok", std::nullopt, false},
      {"empty token", "", now + 3600, false},
      {"expiry at the smallest value", "tok", std::numeric_limits<std::int64_t>::min(), false},
  };
  for (const auto& c : cases) {
    TokenSource source;
    source.provider_name = "p";
    source.oauth.access_token = c.token;
    source.oauth.expires_at = c.expires_at;
    auto got = source.resolve_at(now);
    if (c.usable) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.token) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text, kTokenExpiredText) << c.name;
      // A token the program cannot renew from memory: only signing in again gives another.
      EXPECT_TRUE(got.error().sign_in_needed) << c.name;
    }
  }
}

TEST(TokenSource, FileBackedTokensGoToTheSignInServiceEvenWhenTheTableHoldsOne) {
  TokenSource source;
  source.provider_name = "p";
  source.config_path = "/nonexistent/providers.toml";
  source.oauth.access_token = "fresh-in-table";
  // With now at 0 this expiry is as far off as possible, so the failure below shows that the
  // table's token was passed over, not that it had run out.
  source.oauth.expires_at = std::numeric_limits<std::int64_t>::max();
  // The token store reads the file, which has no such segment; the account store refuses a table that
  // names no credential file.
  auto inline_token = source.resolve_at(0);
  ASSERT_FALSE(inline_token);
  EXPECT_EQ(inline_token.error().text, "尚未配置 OAuth 授权");
  EXPECT_TRUE(inline_token.error().sign_in_needed);
  // Naming an account moves the same source to the account store; credential_file is still empty,
  // hence the different error.
  source.oauth.account_ref = "acct";
  auto account_token = source.resolve_at(0);
  ASSERT_FALSE(account_token);
  EXPECT_EQ(account_token.error().text, "Invalid credential filename");
}

}  // namespace
}  // namespace velkor::config
