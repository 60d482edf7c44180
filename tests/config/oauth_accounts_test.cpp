// The account token store over real files: strict reading, owner-only writing, its lock file held by a
// second process through flock(1), and fresh tokens with a counting refresher.

#include "config/oauth_accounts.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "config/oauth_store.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"

namespace velkor::config::oauth_accounts {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velkor::testing::read_file;
using velkor::testing::TempDir;

constexpr const char* kStoreName = "chatgpt-accounts.json";

// The struct starts zeroed, so a path that cannot be examined gives mode 0, which fails a
// comparison with 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The extra text lands just before the closing brace, so it must bring its own leading comma. The
// expiry of 1000 keeps the clock arithmetic in the tests small.
std::string account_json(std::string_view extra = "") {
  return std::string(R"({"client_id":"oaiapp_1","subject":"sub-1","email":"","access_token":"plain-access",)"
                     R"("refresh_token":"plain-refresh","id_token":"","scope":"openid chatgpt.tokens.use.direct",)"
                     R"("expires_at":1000)") +
         std::string(extra) + "}";
}

// Every test gets its own folder, vault key path and refresh counter. The configuration path
// mainly tells the store which folder to use, and most tests never create that file.
struct StoreFixture {
  TempDir dir;
  fs::path config = dir / "providers.toml";
  fs::path store_file = dir / kStoreName;
  fs::path vault_key = dir / "vault.key";
  ProviderOAuth settings;
  int refreshes = 0;
  oauth::Tokens answer;

  // The prepared answer sets neither a scope nor a refresh token, so a refresh has to keep the
  // stored ones.
  StoreFixture() {
    settings.credential_file = kStoreName;
    settings.account_ref = "oaiapp_1";
    settings.required_scopes = {"chatgpt.tokens.use.direct"};
    answer.access_token = "new-access";
    answer.expires_in = 3600;
  }
  // This replaces the entire store file. The argument is placed inside the JSON array as it is, so
  // it must be a list of objects or empty.
  void write_store(std::string_view accounts) {
    dir.write(kStoreName, std::string(R"({"host_id":"urn:uuid:x","accounts":[)") + std::string(accounts) + "]}");
  }
  // The caller passes the time, so expiry can be tested to the second without waiting. The
  // refresher counts its calls and checks that it receives the stored refresh token, then hands
  // out whatever the test has put in answer.
  OAuthValue<std::string> fresh(std::int64_t now) {
    const Refresher refresher = [this](std::string_view client_id, std::string_view refresh_token) -> OAuthValue<oauth::Tokens> {
      ++refreshes;
      EXPECT_EQ(client_id, "oaiapp_1");
      EXPECT_EQ(refresh_token, "plain-refresh");
      return answer;
    };
    return fresh_token_with(config, "oaiapp_1", settings, refresher, vault_key, now);
  }
  // The account is returned by value because the store it was found in ends with this function.
  // The test must not be holding the store open itself when it calls this.
  Account stored() {
    auto opened = LockedStore::open(config, kStoreName);
    EXPECT_TRUE(opened);
    return *opened->store().find("oaiapp_1");
  }
};

TEST(AccountStore, MissingFileOpensEmptyAndTheFirstSaveIsOwnerOnly) {
  StoreFixture f;
  {
    // The inner block ends the opened store before the file is examined. An absent file counts as
    // an empty store and not as an error.
    auto opened = LockedStore::open(f.config, kStoreName);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->store().accounts.empty());
    EXPECT_EQ(opened->store().host_id, "");
    opened->store().host_id = "urn:uuid:1";
    opened->store().accounts.push_back(Account{.client_id = "oaiapp_2"});
    ASSERT_TRUE(opened->save());
  }
  EXPECT_EQ(mode_of(f.store_file), 0600u);
  EXPECT_EQ(mode_of(f.dir / "chatgpt-accounts.lock"), 0600u);
  const std::string text = read_file(f.store_file);
  EXPECT_EQ(text.back(), '}');
  // The search text fixes the key order and the two-space indent, so a change of format shows up
  // here.
  EXPECT_NE(text.find("\n  \"accounts\": [\n    {\n      \"client_id\": \"oaiapp_2\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"saved_provider\": null"), std::string::npos);
}

TEST(AccountStore, InvalidFilesAreRefusedAndPreserved) {
  StoreFixture f;
  // Each row breaks one rule: nothing after the document, no missing field, no wrong type and no
  // repeated key. The expiry row builds account_json twice, which works because both strings are
  // equal and the position found in one fits the other.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"trailing garbage", R"({"host_id":"","accounts":[]} x)"},
      {"no host id", R"({"accounts":[]})"},
      {"account without email", R"({"host_id":"","accounts":[{"client_id":"a","subject":"s","access_token":"","refresh_token":"","id_token":"","scope":"","expires_at":0}]})"},
      {"expiry as text", R"({"host_id":"","accounts":[)" + account_json().replace(account_json().find("1000"), 4, "\"1000\"") + "]}"},
      {"key given twice", R"({"host_id":"","host_id":"","accounts":[]})"},
  };
  for (const auto& [name, text] : cases) {
    f.dir.write(kStoreName, text);
    auto opened = LockedStore::open(f.config, kStoreName);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error(), "Invalid OAuth credential file; existing file was preserved") << name;
    EXPECT_EQ(read_file(f.store_file), text) << name;
  }
  // A credential name must be a plain file name. Separators of either style, a colon, the parent
  // folder and an empty name are refused.
  for (const char* bad : {"a/b", "..", "", "c:d", "a\\b"}) {
    auto opened = LockedStore::open(f.config, bad);
    ASSERT_FALSE(opened) << bad;
    EXPECT_EQ(opened.error(), "Invalid credential filename") << bad;
  }
  // A bare relative name has no parent path, so there is no folder in which to look for the store.
  EXPECT_EQ(LockedStore::open("providers.toml", kStoreName).error(), "Missing OAuth configuration directory");

  // An unknown key does not make the file invalid, unlike a missing or repeated one, but the next
  // save drops it.
  f.write_store(account_json(R"(,"extra":1)"));
  {
    auto opened = LockedStore::open(f.config, kStoreName);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->save());
  }
  EXPECT_EQ(read_file(f.store_file).find("extra"), std::string::npos);
}

TEST(AccountStore, FreshTokensAndRefresh) {
  StoreFixture f;
  f.write_store(account_json());
  // A plain token of an older file is read as it stands; 61 s before expiry it is still fresh.
  EXPECT_EQ(f.fresh(1000 - 61).value_or("?"), "plain-access");
  EXPECT_EQ(f.refreshes, 0);

  f.answer.refresh_token.reset();
  // At 940 there are 60 s left, which is already too few, while at 939 the stored token was still
  // handed out. The new expiry counts from the time passed in: 940 + 3600 = 4540.
  EXPECT_EQ(f.fresh(1000 - 60).value_or("?"), "new-access");
  EXPECT_EQ(f.refreshes, 1);
  Account after = f.stored();
  EXPECT_EQ(after.expires_at, 1000 - 60 + 3600);
  EXPECT_EQ(after.refresh_token, "plain-refresh");  // kept as it was stored
  EXPECT_EQ(after.scope, "openid chatgpt.tokens.use.direct");
  // The older plain token is replaced by a sealed one, so the new value must not be found in the
  // file in readable form.
  EXPECT_TRUE(after.access_token.starts_with("enc:v2:"));
  EXPECT_EQ(read_file(f.store_file).find("new-access"), std::string::npos);

  // An answer without a valid expiry is refused and nothing is saved.
  f.write_store(account_json());
  f.answer.expires_in = 0;
  EXPECT_EQ(f.fresh(5000).error(), "OAuth account token is missing a valid expiry");
  EXPECT_EQ(f.stored().access_token, "plain-access");

  // A scope the account lacks is refused even while the token is fresh.
  f.settings.required_scopes = {"model.request"};
  EXPECT_EQ(f.fresh(0).error(), "Required OAuth permission was not granted; sign in again");

  // The scope check comes before the look at expiry, so the requirement has to go before the
  // missing refresh token can be the reason for the refusal.
  f.settings.required_scopes.clear();
  f.write_store(account_json().replace(account_json().find("plain-refresh"), 13, ""));
  EXPECT_EQ(f.fresh(5000).error(), "Sign in to continue");
  // The account lookup fails before a refresher is needed, so an empty one will do.
  EXPECT_EQ(fresh_token_with(f.config, "nobody", f.settings, {}, f.vault_key, 0).error(), "OAuth account not found");
}

TEST(AccountStore, AnotherProcessHoldingTheLockIsWaitedForWithABound) {
  StoreFixture f;
  f.write_store(account_json());
  const fs::path held = f.dir / "held";
  const fs::path go = f.dir / "go";
  // The script reports through its first path and waits for the second. It gives up after 400
  // rounds of 0.05 s, about 20 s, so a failed test cannot leave the lock held for good.
  const fs::path script = f.dir.write("hold.sh", "touch \"$1\"; i=0; while [ ! -e \"$2\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n");
  // A jthread joins when it goes out of scope, so an assertion that returns early waits for the
  // script to finish. Destroying a joinable std::thread would end the whole test program.
  std::jthread other([&] {
    const std::string cmd = "flock '" + (f.dir / "chatgpt-accounts.lock").string() + "' sh '" + script.string() + "' '" +
                            held.string() + "' '" + go.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  });
  // The script runs under flock, so its marker file proves that the lock is taken. Without this
  // wait the open below could get there first and succeed.
  ASSERT_TRUE(velkor::testing::wait_until([&] { return fs::exists(held); }));
  auto refused = LockedStore::open(f.config, kStoreName, 100ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not lock OAuth credentials: chatgpt-accounts.lock stayed held by another process for 0.1 s");
  f.dir.write("go", "");
  // Joining waits until flock has exited and its lock is gone, so the short limit of the next open
  // is enough.
  other.join();
  EXPECT_TRUE(LockedStore::open(f.config, kStoreName, 100ms));
}

TEST(AccountStore, SegmentsInAccountStorageSignInAndOutThroughTheStore) {
  StoreFixture f;
  f.write_store(account_json());
  // The segment names its account and store file but holds no tokens. The {{host_id}} parameter
  // has to be filled from the store, where write_store put urn:uuid:x.
  f.dir.write("providers.toml", std::string("[[providers]]\nname = \"custom-chatgpt-1\"\nprovider_type = \"openai\"\napi_key = \"\"\n") +
                                    "[providers.oauth]\naccount_ref = \"oaiapp_1\"\ncredential_file = \"chatgpt-accounts.json\"\n" +
                                    "authorize_url = \"https://auth.example/authorize\"\ntoken_url = \"https://auth.example/token\"\n" +
                                    "client_id = \"oaiapp_1\"\n[providers.oauth.extra_authorize_params]\nhost = \"{{host_id}}\"\n");
  ConfigLocation where;
  where.vault_key = f.vault_key;
  auto attempt = oauth::prepare_login(where, f.config, "custom-chatgpt-1", "http://127.0.0.1:1/callback");
  ASSERT_TRUE(attempt) << attempt.error();
  // The expected subject comes from the stored account, which ties the new sign-in to the same
  // user.
  EXPECT_EQ(attempt->expected_subject(), "sub-1");
  EXPECT_NE(attempt->authorization_url().find("host=urn%3auuid%3ax"), std::string::npos) << attempt->authorization_url();

  oauth::Tokens tokens;
  tokens.access_token = "signed-in";
  tokens.expires_in = 100;
  // The client ID from the callback must be the account the segment selects. The refusal comes
  // first here, so the same tokens can then be saved under the right ID.
  EXPECT_EQ(oauth::write_oauth_session(where, f.config, "custom-chatgpt-1", attempt->config(), "oaiapp_9", tokens, 0).error(),
            "OAuth callback changed the selected account");
  ASSERT_TRUE(oauth::write_oauth_session(where, f.config, "custom-chatgpt-1", attempt->config(), "oaiapp_1", tokens, 0));
  EXPECT_EQ(reveal(f.stored().access_token, f.vault_key).value_or("?"), "signed-in");

  // Signing out empties the tokens and the expiry but keeps the account record, so its subject is
  // still known for a later sign-in.
  auto out = oauth::clear_oauth_tokens(where, f.config, "custom-chatgpt-1");
  ASSERT_TRUE(out) << out.error();
  const Account after = f.stored();
  EXPECT_EQ(after.access_token, "");
  EXPECT_EQ(after.refresh_token, "");
  EXPECT_EQ(after.expires_at, 0);
  EXPECT_EQ(after.subject, "sub-1");
}

// Stored credential files read and write back byte for byte: sealed tokens as they are, the expiry at the
// ends of its range, a provider saved as any JSON or as null, and a store without accounts.
TEST(OAuthAccountStore, StoredFilesReadAndWriteBackUnchanged) {
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(velkor::testing::fixture("config/oauth_store"))) {
    ++files;
    const std::string text = read_file(entry.path());
    const auto store = decode_store(text);
    ASSERT_TRUE(store.has_value()) << entry.path().filename();
    EXPECT_EQ(encode_store(*store), text) << entry.path().filename();
  }
  // An empty folder would pass the loop without checking anything, so the number of files is fixed
  // as well.
  EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace velkor::config::oauth_accounts
