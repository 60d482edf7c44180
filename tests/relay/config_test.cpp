// relay_client.json: the strict reader and what it does with a broken file, the fixed file form written
// owner-only, the start-up defaults with the legacy id replaced, and the public address of the phone page.

#include <gtest/gtest.h>

#include "relay/config.hpp"
#include "support/file_mode.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"

namespace velkor::relay {
namespace {

namespace fs = std::filesystem;

constexpr const char* kComplete =
    R"({"enabled":true,"url":"wss://r.example","device_id":"desktop-abc","token":"t","caller_token":"c","public_url":"https://p.example"})";

class RelayConfigTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / "velkor" / "relay_client.json"; }
  fs::path write(std::string_view text) const { return dir_.write("velkor/relay_client.json", text); }
  std::string read() const { return read_text_file(path()).value_or("<missing>"); }

  velkor::testing::TempDir dir_;
  velkor::testing::ScopedEnv env_;
  RelayDefaults defaults_{.relay_url = "wss://relay.default", .public_url = "https://page.default"};
};

TEST_F(RelayConfigTest, MissingFileGivesDefaultsAndCreatesNothing) {
  velkor::testing::LogCapture logs;
  EXPECT_EQ(load_config(path()), RelayClientConfig{});
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(RelayConfigTest, StrictReaderCases) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"complete", kComplete, true},
      {"without public_url", R"({"enabled":false,"url":"","device_id":"","token":"","caller_token":""})", true},
      {"two byte-order marks", std::string("\xEF\xBB\xBF\xEF\xBB\xBF") + kComplete, true},
      {"white space after", std::string(kComplete) + " \n", true},
      {"unknown key ignored", R"({"enabled":false,"url":"","device_id":"","token":"","caller_token":"","x":1})", true},
      {"missing caller_token", R"({"enabled":false,"url":"","device_id":"","token":""})", false},
      {"key twice", R"({"enabled":false,"enabled":true,"url":"","device_id":"","token":"","caller_token":""})", false},
      {"wrong type", R"({"enabled":"yes","url":"","device_id":"","token":"","caller_token":""})", false},
      {"public_url not a string", R"({"enabled":false,"url":"","device_id":"","token":"","caller_token":"","public_url":1})", false},
      {"text after", std::string(kComplete) + "x", false},
      {"an array", "[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_config(c.text).has_value(), c.ok) << c.name;
}

TEST_F(RelayConfigTest, BrokenFileIsMovedAsideAndDefaultsUsed) {
  write(R"({"enabled":true,"url":"wss://x","device_id":"d","token":"t"})");
  velkor::testing::LogCapture logs;
  EXPECT_EQ(load_config(path()), RelayClientConfig{});
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_TRUE(fs::exists(dir_ / "velkor/relay_client.json.broken"));
  const auto errors = logs.messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("caller_token"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("（已备份为 "), std::string::npos) << errors[0];
}

// The tokens let anyone act as this desktop on the relay: at rest they are sealed under the vault key of the
// configuration folder, the folder is its owner's alone (also one an earlier version left open) and the
// file too. A token written in the clear by an earlier version still reads, and the next save seals it.
TEST_F(RelayConfigTest, SavedFormIsFixedOwnerOnlySealedAndLeavesNoTemporaryFile) {
  velkor::testing::ScopedUmask umask(022);
  RelayClientConfig config{.enabled = true, .url = "wss://r", .device_id = "d", .token = "dev-secret-7f3a",
                           .caller_token = "caller-secret-91b2", .public_url = ""};
  ASSERT_TRUE(save_config(config, path()));
  const std::string text = read();
  EXPECT_EQ(text.find("dev-secret-7f3a"), std::string::npos) << text;
  EXPECT_EQ(text.find("caller-secret-91b2"), std::string::npos) << text;
  const Json stored = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "url", "device_id", "token", "caller_token", "public_url"}));
  EXPECT_TRUE(stored["token"].get<std::string>().starts_with("enc:v2:"));
  EXPECT_TRUE(stored["caller_token"].get<std::string>().starts_with("enc:v2:"));
  EXPECT_EQ(velkor::testing::file_mode(path()), 0600u);
  EXPECT_EQ(velkor::testing::file_mode(path().parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(dir_ / "velkor/relay_client.json.tmp"));
  EXPECT_EQ(load_config(path()), config);

  fs::permissions(path().parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
  write(R"({"enabled":true,"url":"wss://r","device_id":"d","token":"old-plain","caller_token":"","public_url":""})");
  auto legacy = load_config(path());
  EXPECT_EQ(legacy.token, "old-plain");
  ASSERT_TRUE(save_config(legacy, path()));
  EXPECT_EQ(read().find("old-plain"), std::string::npos);
  EXPECT_EQ(velkor::testing::file_mode(path().parent_path()), 0700u);
  EXPECT_EQ(load_config(path()).token, "old-plain");
}

TEST_F(RelayConfigTest, FirstStartFillsDefaultsWithAFreshIdAndNoBuiltInToken) {
  env_.set(std::string(kDeviceTokenVariable), std::nullopt);
  env_.set(std::string(kCallerTokenVariable), std::nullopt);
  velkor::testing::LogCapture logs;
  ensure_default_config(path(), defaults_);
  const auto config = load_config(path());
  EXPECT_FALSE(config.enabled);
  EXPECT_EQ(config.url, "wss://relay.default");
  EXPECT_EQ(config.public_url, "https://page.default");
  EXPECT_TRUE(config.token.empty());
  EXPECT_TRUE(config.caller_token.empty());
  ASSERT_EQ(config.device_id.size(), 40u);
  EXPECT_TRUE(config.device_id.starts_with("desktop-"));
  EXPECT_EQ(config.device_id.find_first_not_of("0123456789abcdef", 8), std::string::npos) << config.device_id;
  EXPECT_EQ(logs.matching("已初始化官方中继默认配置").size(), 1u);
  EXPECT_TRUE(logs.matching("遗留共享").empty());
}

TEST_F(RelayConfigTest, TokensFromTheEnvironmentAreStoredAsRead) {
  env_.set(std::string(kDeviceTokenVariable), "  dev-token  ");
  env_.set(std::string(kCallerTokenVariable), "   ");
  ensure_default_config(path(), defaults_);
  const auto config = load_config(path());
  EXPECT_EQ(config.token, "  dev-token  ");
  EXPECT_TRUE(config.caller_token.empty());
}

TEST_F(RelayConfigTest, LegacySharedIdIsReplacedWithAWarning) {
  write(R"({"enabled":true,"url":"wss://r","device_id":" desktop-main ","token":"t","caller_token":"c","public_url":"https://p"})");
  velkor::testing::LogCapture logs;
  ensure_default_config(path(), defaults_);
  const auto config = load_config(path());
  EXPECT_NE(config.device_id, " desktop-main ");
  EXPECT_TRUE(config.device_id.starts_with("desktop-"));
  EXPECT_TRUE(config.enabled);
  const auto warnings = logs.matching("检测到遗留共享 device_id「desktop-main」");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(config.device_id), std::string::npos);
}

TEST_F(RelayConfigTest, CompleteFileIsNotRewritten) {
  const std::string text = std::string(" ") + kComplete;
  write(text);
  velkor::testing::LogCapture logs;
  ensure_default_config(path(), defaults_);
  EXPECT_EQ(read(), text);
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(RelayConfigTest, PublicTunnelUrl) {
  struct Case {
    bool enabled;
    std::string url;
    std::string public_url;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {false, "wss://r.example", "https://p.example", std::nullopt},
      {true, "wss://r.example", "  https://p.example//  ", "https://p.example"},
      {true, "wss://r.example:8443/base/", "", "https://r.example:18081"},
      {true, "ws://[::1]:9000", "", "http://[::1]:18081"},
      {true, "http://r.example", "", std::nullopt},
      {true, "r.example", "", std::nullopt},
      {true, "", " ", std::nullopt},
  };
  for (const auto& c : cases) {
    RelayClientConfig config{.enabled = c.enabled, .url = c.url, .device_id = "d", .token = "t", .caller_token = "", .public_url = c.public_url};
    EXPECT_EQ(public_tunnel_url(config), c.expected) << c.url << " / " << c.public_url;
  }
}

TEST_F(RelayConfigTest, OnlyLoopbackMayUsePlainWebSocket) {
  struct Case {
    const char* url;
    bool safe;
  };
  for (const auto& c : {Case{"wss://relay.example", true}, Case{"ws://127.0.0.1:9000", true}, Case{"ws://localhost/x", true},
                        Case{"ws://[::1]:80", true}, Case{"ws://192.168.1.5:9000", false}, Case{"ws://relay.example", false},
                        Case{"ws://127.0.0.1.evil.example", false}, Case{"http://127.0.0.1", false}}) {
    EXPECT_EQ(node_url_is_safe(c.url), c.safe) << c.url;
  }
}

}  // namespace
}  // namespace velkor::relay
