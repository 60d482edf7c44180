// The user's Chromium profile as browser_import_cookies reads it: a real `Cookies` SQLite file made here in
// the store's own layout, values sealed as the browser seals them (the fixed basic key, the host digest of
// store version 24), host matching, and values that do not open; values sealed with the password a real
// Secret Service keeps (gnome-keyring in a private session bus), and what the import does without one.

#include "browser_tools/cookie_import.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "browser_tools/safe_storage_key.hpp"
#include "private_keyring.hpp"
#include "profile_store.hpp"
#include "support/temp_env.hpp"

namespace velkor::browser_tools {
namespace {

namespace fs = std::filesystem;

TEST(ProfileCookies, HostsBelongToTheirDomainOnly) {
  struct Case {
    const char* host;
    const char* domain;
    bool in;
  };
  for (const Case& c : {Case{".example.com", "example.com", true}, Case{"example.com", "example.com", true},
                        Case{"www.example.com", "example.com", true}, Case{".shop.example.com", ".Example.COM", true},
                        Case{"badexample.com", "example.com", false}, Case{"example.com.evil.net", "example.com", false},
                        Case{"example.com", "www.example.com", false}, Case{"anything.org", "", true}}) {
    EXPECT_EQ(host_in_domain(c.host, c.domain), c.in) << c.host << " in " << c.domain;
  }
}

TEST(ProfileCookies, BasicSealedValuesOpenAndTheRestAreCountedNotGuessed) {
  testing::TempHome home;
  const fs::path file = home.home() / ".config" / "chromium" / "Default" / "Cookies";
  write_store(file, 24,
              {{".shop.example.com", "session", "", seal(".shop.example.com", "s3cret")},
               {"shop.example.com", "plain", "p1", ""},
               {".shop.example.com", "keyring", "", seal(".shop.example.com", "k", "from-the-keyring", "v11")},
               {".shop.example.com", "damaged", "", "v10" + std::string(17, 'x')},
               {".other.org", "other", "", seal(".other.org", "o1")}});
  EXPECT_EQ(profile_cookie_files(home.home()), std::vector<fs::path>{file});

  auto read = read_profile_cookies(file, "example.com");
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->cookies.size(), 2U);
  EXPECT_EQ(read->cookies[0].name, "session");
  EXPECT_EQ(read->cookies[0].value, "s3cret");
  EXPECT_TRUE(read->cookies[0].http_only);
  EXPECT_EQ(read->cookies[0].expires, 13600000000 - 11644473600);
  EXPECT_EQ(read->cookies[1].value, "p1");
  EXPECT_EQ(read->sealed, 2U) << "a v11 value without the keyring's password and a damaged one";

  // With the Secret Service's password at hand, its values open too.
  auto with_key = read_profile_cookies(file, "shop.example.com", [] { return std::optional<std::string>("from-the-keyring"); });
  ASSERT_TRUE(with_key.has_value());
  EXPECT_EQ(with_key->cookies.size(), 3U);
  EXPECT_EQ(with_key->sealed, 1U);

  // Stores before version 24 put no digest before the value.
  const fs::path older = home.home() / "older" / "Cookies";
  write_store(older, 21, {{".a.test", "n", "", seal(".a.test", "v", "peanuts", "v10", false)}});
  auto old_read = read_profile_cookies(older, "");
  ASSERT_TRUE(old_read.has_value());
  ASSERT_EQ(old_read->cookies.size(), 1U);
  EXPECT_EQ(old_read->cookies[0].value, "v");

  const fs::path not_a_store = home.home() / "notes.txt";
  ASSERT_TRUE(std::ofstream(not_a_store) << "hello");
  EXPECT_FALSE(read_profile_cookies(not_a_store, "").has_value());
  EXPECT_FALSE(read_profile_cookies(home.home() / "missing", "").has_value());
}

TEST(ProfileCookies, KeyringSealedValuesOpenWithThePasswordTheSecretServiceKeeps) {
  testing::TempHome home;
  if (!in_private_keyring(home.data_home())) return;
  auto password = safe_storage_password();
  ASSERT_TRUE(password.has_value()) << password.error().text;
  EXPECT_EQ(*password, kSafeStoragePassword);

  const fs::path file = home.home() / ".config" / "chromium" / "Default" / "Cookies";
  write_store(file, 24,
              {{".shop.example.com", "basket", "", seal(".shop.example.com", "tea=2", kSafeStoragePassword, "v11")},
               {"shop.example.com", "session", "", seal("shop.example.com", "s3cret", kSafeStoragePassword, "v11")},
               {".shop.example.com", "old", "", seal(".shop.example.com", "basic")},
               {".shop.example.com", "wrong-key", "", seal(".shop.example.com", "x", "another password", "v11")}});
  auto read = read_profile_cookies(file, "example.com", [] {
    auto found = safe_storage_password();
    return found ? std::optional<std::string>(*found) : std::nullopt;
  });
  ASSERT_TRUE(read.has_value()) << read.error();
  std::vector<std::string> opened;
  for (const ProfileCookie& c : read->cookies) opened.push_back(c.name + "=" + c.value);
  EXPECT_EQ(opened, (std::vector<std::string>{"basket=tea=2", "session=s3cret", "old=basic"}));
  EXPECT_EQ(read->sealed, 1U) << "a value sealed with another password does not open";
}

TEST(ProfileCookies, WithoutASecretServiceTheLookupSaysSo) {
  testing::TempHome home;
  testing::ScopedEnv env;
  // A bus address where nothing listens: the lookup fails at once, as on a desktop without a keyring.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.home() / "no-bus").string());
  const auto password = safe_storage_password();
  ASSERT_FALSE(password.has_value());
  EXPECT_EQ(password.error().kind, SafeStorageMiss::Kind::NoService);
  EXPECT_TRUE(password.error().text.starts_with("the Secret Service did not answer")) << password.error().text;
}

}  // namespace
}  // namespace velkor::browser_tools
