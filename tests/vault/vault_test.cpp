#include "vault/vault.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/file_mode.hpp"
#include "../support/temp_env.hpp"

namespace velkor::vault {
namespace {

namespace fs = std::filesystem;
using velkor::testing::file_mode;
using velkor::testing::TempDir;
using velkor::testing::TempHome;

TEST(SecretVault, SealedTextReadsBackAndNeverHoldsThePlainText) {
  TempDir dir;
  const SecretVault vault(dir / "cfg/vault.key");
  const std::string secret = "sk-live-0123456789 密钥";

  auto sealed = vault.encrypt(secret);
  ASSERT_TRUE(sealed) << sealed.error().to_string();
  EXPECT_TRUE(sealed->starts_with("enc:v2:"));
  EXPECT_EQ(sealed->find("sk-live"), std::string::npos);
  EXPECT_EQ(vault.decrypt(*sealed), secret);

  // A fresh nonce per seal: the same secret never gives the same stored text twice.
  auto again = vault.encrypt(secret);
  ASSERT_TRUE(again);
  EXPECT_NE(*sealed, *again);
  EXPECT_EQ(vault.decrypt(*again), secret);

  // The empty secret survives too.
  auto empty = vault.encrypt("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(vault.decrypt(*empty), "");
}

TEST(SecretVault, KeyFileIsPrivateAndItsFolderIsMadePrivate) {
  TempDir dir;
  const fs::path key = dir / "new/velkor/vault.key";
  ASSERT_TRUE(SecretVault(key).encrypt("x"));
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(file_mode(key), 0600u);
  EXPECT_EQ(file_mode(key.parent_path()), 0700u);
  // Nothing but the key is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(key.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"vault.key"});
}

TEST(SecretVault, StoredFormsThatCannotBeRead) {
  TempDir dir;
  const SecretVault vault(dir / "vault.key");
  auto sealed = vault.encrypt("token");
  ASSERT_TRUE(sealed);
  std::string tampered = *sealed;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';

  struct Case {
    std::string stored;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"plain-key", "plain-key"},
      {"", ""},
      {"enc", "enc"},                      // shorter than the prefix: a plain text
      {"ENC:abcd", "ENC:abcd"},            // the prefix is case-sensitive
      {"enc:", std::nullopt},
      {"enc:v1:AAAA", std::nullopt},       // an older platform's form
      {"enc:deadbeef", std::nullopt},      // hexadecimal legacy payload
      {"enc:aGVsbG8=", std::nullopt},      // Base64 legacy payload
      {"enc:v2:", std::nullopt},
      {"enc:v2:not base64!", std::nullopt},
      {"enc:v2:AAAA", std::nullopt},       // too short to hold a nonce and a tag
      {tampered, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vault.decrypt(c.stored), c.expected) << c.stored;
  }
}

TEST(SecretVault, AnotherKeyOrAMissingKeyReadsNothing) {
  TempDir dir;
  auto sealed = SecretVault(dir / "a/vault.key").encrypt("token");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(SecretVault(dir / "b/vault.key").encrypt("other"));
  EXPECT_EQ(SecretVault(dir / "b/vault.key").decrypt(*sealed), std::nullopt);

  // Reading never creates a key.
  const fs::path missing = dir / "c/vault.key";
  EXPECT_EQ(SecretVault(missing).decrypt(*sealed), std::nullopt);
  EXPECT_FALSE(fs::exists(missing));
}

TEST(SecretVault, DamagedKeyFileIsAnErrorNotAReplacement) {
  TempDir dir;
  const fs::path key = dir.write("vault.key", "short");
  auto sealed = SecretVault(key).encrypt("token");
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().to_string().find("vault.key"), std::string::npos);
  // The damaged file is left for the user to look at: replacing it would orphan every sealed secret.
  EXPECT_EQ(velkor::testing::read_file(key), "short");
}

// A key file other local users can read (or write) may have been read, or planted: it is refused, and
// left in place, until its owner makes it private again.
TEST(SecretVault, KeyFileOthersCanReadIsRefused) {
  TempDir dir;
  const fs::path key = dir / "vault.key";
  const SecretVault vault(key);
  auto sealed = vault.encrypt("token");
  ASSERT_TRUE(sealed) << sealed.error().to_string();
  const std::string bytes = velkor::testing::read_file(key);
  for (const auto mode : {fs::perms::group_read, fs::perms::others_read, fs::perms::group_write, fs::perms::others_write}) {
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | mode);
    SCOPED_TRACE(file_mode(key));
    EXPECT_EQ(vault.decrypt(*sealed), std::nullopt);
    auto refused = vault.encrypt("other");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("vault.key"), std::string::npos);
    EXPECT_EQ(velkor::testing::read_file(key), bytes) << "the key is not replaced";
  }
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(vault.decrypt(*sealed), "token");
}

TEST(SecretVault, ConcurrentFirstUseAgreesOnOneKey) {
  TempDir dir;
  const fs::path key = dir / "vault.key";
  constexpr int kThreads = 8;
  std::vector<std::optional<std::string>> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto s = SecretVault(key).encrypt("same");
      if (s) sealed[i] = *s;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : sealed) {
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(SecretVault(key).decrypt(*s), "same");
  }
}

TEST(SecretVault, DefaultKeyLivesInTheConfigurationFolder) {
  TempHome home;
  auto sealed = encrypt_secret("abc");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(fs::exists(home.config_home() / "velkor/vault.key"));
  EXPECT_EQ(decrypt_secret(*sealed), "abc");
}

}  // namespace
}  // namespace velkor::vault
