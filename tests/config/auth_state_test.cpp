/*
 * Checks how provider_auth turns a named segment of providers.toml into three flags: key set,
 * session available, OAuth configured. The tests write configuration text and JSON credential
 * stores into a temporary directory, ask an AuthStateCache, then edit the files and adjust
 * modification times to see when its snapshot is renewed. Each test creates its own directory, and
 * its own cache where one is used, so no state carries over. The last tests cover
 * load_last_model_provider, which answers nullopt when the file, the table or the value's type
 * doesn't fit.
 */
#include "config/auth_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/temp_env.hpp"

namespace velkor::config {
namespace {

namespace fs = std::filesystem;
using velkor::testing::TempDir;

// The body is pasted in unescaped after the two fixed keys, so it may open [providers.oauth]; that
// table belongs to this segment until the next [[providers]] header.
std::string segment(const std::string& name, const std::string& body) {
  return "[[providers]]\nname = \"" + name + "\"\nprovider_type = \"openai\"\n" + body + "\n";
}

// The oauth table built here holds no access_token of its own, so a session can only come from the
// credential file. A store entry counts when its client_id equals acct, the fixed account_ref.
std::string account_segment(const std::string& name, const std::string& store) {
  return segment(name, "api_key = \"\"\n[providers.oauth]\naccount_ref = \"acct\"\ncredential_file = \"" + store +
                           "\"\nauthorize_url = \"a\"\ntoken_url = \"t\"\nclient_id = \"c\"\n");
}

// Moves a file's modification time so that a rewrite is seen (or hidden) regardless of clock granularity.
void shift_mtime(const fs::path& p, std::chrono::seconds by) {
  fs::last_write_time(p, fs::last_write_time(p) + by);
}

TEST(ProviderAuth, FlagsPerSegment) {
  AuthStateCache auth;
  TempDir dir;
  // The first entry belongs to another account and the second has the right id but an empty token.
  // The case "account" still expects a session, so the search has to go on to the third.
  dir.write("store.json", R"({"accounts": [
      {"client_id": "other", "access_token": "x"},
      {"client_id": "acct", "access_token": ""},
      {"client_id": "acct", "access_token": "live"}]})");
  // The "legacy" segment names an account but no file, so its session has to be found in this
  // store beside the configuration.
  dir.write("chatgpt-accounts.json", R"({"accounts": [{"client_id": "oaiapp_9", "access_token": "t"}]})");
  // This store holds a usable token for acct, yet "sub-dir" expects no session: a credential_file
  // with a directory part isn't followed.
  dir.write("sub/store.json", R"({"accounts": [{"client_id": "acct", "access_token": "x"}]})");
  dir.write("empty-store.json", R"({"accounts": [{"client_id": "acct"}]})");
  const std::string text =
      segment("key-only", "api_key = \"k\"") + segment("stored-key", "api_key = \"enc:v1:AAAA\"") +
      segment("no-key", "api_key = \"\"") +
      segment("expired-token", "api_key = \"\"\n[providers.oauth]\nauthorize_url = \"a\"\ntoken_url = \"t\"\n"
                               "client_id = \"c\"\naccess_token = \"old\"\nexpires_at = 1") +
      segment("signed-out", "api_key = \"\"\n[providers.oauth]\nauthorize_url = \"a\"\ntoken_url = \"t\"\nclient_id = \"c\"") +
      segment("odd-oauth", "api_key = \"k\"\noauth = \"yes\"") + account_segment("account", "store.json") +
      account_segment("account-no-token", "empty-store.json") + account_segment("missing-store", "gone.json") +
      account_segment("sub-dir", "sub/store.json") + account_segment("colon", "c:store.json") +
      account_segment("backslash", "sub\\\\store.json") + account_segment("empty-name", "") +
      account_segment("dot-dot", "..") +
      segment("legacy", "api_key = \"\"\n[providers.oauth]\nchatgpt_account = \"oaiapp_9\"") +
      segment("twice", "api_key = \"k\"") + segment("twice", "api_key = \"\"\noauth = {}") +
      "[[providers]]\nprovider_type = \"openai\"\napi_key = \"nameless\"\n";
  const fs::path config = dir.write("providers.toml", text);

  struct Case {
    std::string provider;
    ProviderAuth expected;  // api_key_set, session_available, oauth_configured
  };
  // Presence of the oauth key is enough for the third flag: "odd-oauth" holds a string and the
  // later "twice" an empty table, and both count as configured. Names are compared with their
  // case, so KEY-ONLY is as unknown as a name that isn't there.
  const std::vector<Case> cases = {
      {"key-only", {true, false, false}},
      {"stored-key", {true, false, false}},  // raw text, not decoded
      {"no-key", {false, false, false}},
      {"expired-token", {false, true, true}},  // expiry is not looked at
      {"signed-out", {false, false, true}},
      {"odd-oauth", {true, false, true}},
      {"account", {false, true, true}},
      {"account-no-token", {false, false, true}},
      {"missing-store", {false, false, true}},
      {"sub-dir", {false, false, true}},
      {"colon", {false, false, true}},
      {"backslash", {false, false, true}},
      {"empty-name", {false, false, true}},
      {"dot-dot", {false, false, true}},
      {"legacy", {false, true, true}},  // migrated to the account store of its profile
      {"twice", {false, false, true}},  // the later segment of a name wins
      {"unknown", {false, false, false}},
      {"KEY-ONLY", {false, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(auth.provider_auth(config, c.provider), c.expected) << c.provider;
}

TEST(ProviderAuth, SnapshotFollowsTheConfigurationAndItsCredentialStores) {
  AuthStateCache auth;
  TempDir dir;
  const fs::path store = dir.write("store.json", R"({"accounts": [{"client_id": "acct", "access_token": "t"}]})");
  const fs::path config = dir.write("providers.toml", account_segment("acct-seg", "store.json") +
                                                          segment("plain", "api_key = \"k\""));
  EXPECT_EQ(auth.provider_auth(config, "acct-seg"), (ProviderAuth{false, true, true}));
  EXPECT_TRUE(auth.provider_auth(config, "plain").api_key_set);

  // Same modification time: the snapshot answers without reading the file again.
  const auto config_time = fs::last_write_time(config);
  dir.write("providers.toml", account_segment("acct-seg", "store.json") + segment("plain", "api_key = \"\""));
  // The rewrite gave the file a new time, so the old one is put back. The new text is one
  // character shorter, which shows that a change of size alone doesn't renew this snapshot.
  fs::last_write_time(config, config_time);
  EXPECT_TRUE(auth.provider_auth(config, "plain").api_key_set);

  // Signing out replaces the store: everything is read again, the edited configuration included.
  dir.write("store.json", R"({"accounts": []})");
  shift_mtime(store, std::chrono::seconds(5));
  EXPECT_EQ(auth.provider_auth(config, "acct-seg"), (ProviderAuth{false, false, true}));
  EXPECT_FALSE(auth.provider_auth(config, "plain").api_key_set);

  // A store that disappears is a change too.
  dir.write("store.json", R"({"accounts": [{"client_id": "acct", "access_token": "t"}]})");
  // Writing the store again reset its time to the present. Ten seconds instead of five keeps the
  // new stamp clear of the one the snapshot remembers from the first shift.
  shift_mtime(store, std::chrono::seconds(10));
  EXPECT_TRUE(auth.provider_auth(config, "acct-seg").session_available);
  fs::remove(store);
  EXPECT_FALSE(auth.provider_auth(config, "acct-seg").session_available);
}

TEST(ProviderAuth, BrokenFileIsReadAgainOnTheNextCall) {
  AuthStateCache auth;
  TempDir dir;
  // The table header lacks its second closing bracket, so parsing fails and the answer is a
  // default ProviderAuth.
  const fs::path config = dir.write("providers.toml", "[[providers]\nname = \"p\"\n");
  EXPECT_EQ(auth.provider_auth(config, "p"), ProviderAuth{});
  const auto broken_time = fs::last_write_time(config);
  dir.write("providers.toml", segment("p", "api_key = \"k\""));
  fs::last_write_time(config, broken_time);  // even with the old stamp: a failed read is never cached
  EXPECT_TRUE(auth.provider_auth(config, "p").api_key_set);
  // The cache has just answered for p from providers.toml; the same name under another path must
  // not be served from that snapshot.
  EXPECT_EQ(auth.provider_auth(dir / "missing.toml", "p"), ProviderAuth{});
}

TEST(LastModelProvider, ReadsOnlyStringValues) {
  TempDir dir;
  const fs::path config = dir.write("c.toml", "[last_model]\n\"m-1\" = \"relay\"\nnumeric = 3\n");
  EXPECT_EQ(load_last_model_provider(config, "m-1"), "relay");
  EXPECT_EQ(load_last_model_provider(config, "numeric"), std::nullopt);
  EXPECT_EQ(load_last_model_provider(config, "M-1"), std::nullopt);
  // Here last_model is a string instead of a table, and the next file breaks off inside its
  // header. Both give nullopt like a missing file, so a caller can't tell these cases apart.
  EXPECT_EQ(load_last_model_provider(dir.write("n.toml", "last_model = \"relay\"\n"), "m-1"), std::nullopt);
  EXPECT_EQ(load_last_model_provider(dir.write("b.toml", "[last_model\n"), "m-1"), std::nullopt);
  EXPECT_EQ(load_last_model_provider(dir / "missing.toml", "m-1"), std::nullopt);
}

// Root reads any file, so the refusal is met in a child process that first gives up root.
TEST(LastModelProvider, PermissionRefusalGivesNothing) {
  TempDir dir;
  using P = fs::perms;
  // After the change of user the child no longer owns this directory. Without read and execute for
  // others it couldn't reach either file, and the readable one would fail too.
  fs::permissions(dir.path(), P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec);
  const std::string text = "[last_model]\nm = \"relay\"\n";
  const fs::path denied = dir.write("denied.toml", text);
  const fs::path readable = dir.write("readable.toml", text);
  // With no permission bits set the owner is refused as well, so the test also works when it isn't
  // started as root.
  fs::permissions(denied, P::none);
  fs::permissions(readable, P::owner_read | P::owner_write | P::group_read | P::others_read);
  // The group is changed first, because after setuid the process lacks the right to call setgid.
  // The readable file is the control: it shows that the refusal comes from the mode and not from
  // the path or the text. Exit code 2 means the change of user failed, 1 a wrong answer.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        const bool ok = !load_last_model_provider(denied, "m") && load_last_model_provider(readable, "m") == "relay";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velkor::config
