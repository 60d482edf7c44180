#include "mobile/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_env.hpp"
#include "utils/fs.hpp"

namespace velkor::mobile {
namespace {

std::string read_all(const std::filesystem::path& p) { return *read_file_bytes(p); }
void write(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

TEST(MobileConfig, MissingFileGivesDefaultsAndSavedDefaultsAreTheFiveLines) {
  testing::TempDir dir;
  const auto path = dir.path() / "velkor" / "mobile_server.json";
  EXPECT_EQ(load_config(path), MobileServerConfig{});
  ASSERT_TRUE(save_config({}, path));
  EXPECT_EQ(read_all(path), "{\n  \"enabled\": false,\n  \"port\": 18772,\n  \"token\": \"\",\n  \"password_hash\": \"\"\n}");
}

// The token opens every phone route: the file is its owner's alone and the token in it is sealed under
// the configuration folder's vault key. One written in the clear earlier still reads.
TEST(MobileConfig, FileHoldingTheTokenIsOwnerOnlyAndTheTokenSealed) {
  testing::TempDir dir;
  const auto path = dir.path() / "mobile_server.json";
  const MobileServerConfig config{.enabled = true, .port = 1, .token = "3f9a0c1b2d4e5f60718293a4b5c6d7e8", .password_hash = ""};
  ASSERT_TRUE(save_config(config, path));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string text = read_all(path);
  EXPECT_EQ(text.find(config.token), std::string::npos) << text;
  EXPECT_NE(text.find("\"token\": \"enc:v2:"), std::string::npos) << text;
  EXPECT_EQ(load_config(path), config);
}

struct ReadCase {
  const char* name;
  std::string text;
  bool readable;
};

TEST(MobileConfig, ReadingRules) {
  const std::vector<ReadCase> cases = {
      {"no password_hash", R"({"enabled":true,"port":9,"token":"abc"})", true},
      {"extra key", R"({"enabled":true,"port":9,"token":"abc","x":1})", true},
      {"bom", "\xEF\xBB\xBF{\"enabled\":true,\"port\":9,\"token\":\"abc\"}", true},
      {"no token", R"({"enabled":true,"port":9})", false},
      {"port 70000", R"({"enabled":true,"port":70000,"token":"abc"})", false},
      {"negative port", R"({"enabled":true,"port":-1,"token":"abc"})", false},
      {"null hash", R"({"enabled":true,"port":9,"token":"abc","password_hash":null})", false},
      {"enabled twice", R"({"enabled":true,"enabled":false,"port":9,"token":"abc"})", false},
      {"two bytes", "\xEF\xBB", false},
  };
  testing::TempDir dir;
  const auto path = dir.path() / "mobile_server.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(path, c.text);
    const auto got = load_config(path);
    if (c.readable) {
      EXPECT_TRUE(got.enabled);
      EXPECT_EQ(got.port, 9);
      EXPECT_EQ(got.token, "abc");
    } else {
      EXPECT_EQ(got, MobileServerConfig{});
      EXPECT_EQ(read_all(path), c.text);  // left as it was
    }
  }
}

TEST(MobileConfig, UpdateKeepsOtherFieldsAndDropsExtraKeys) {
  testing::TempDir dir;
  const auto path = dir.path() / "mobile_server.json";
  write(path, R"({"enabled":true,"port":9,"token":"abc","x":1})");
  auto saved = update_config([](MobileServerConfig& c) { c.port = 10; }, path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(load_config(path), (MobileServerConfig{.enabled = true, .port = 10, .token = "abc", .password_hash = ""}));
  EXPECT_EQ(read_all(path).find("\"x\""), std::string::npos);
}

TEST(MobileConfig, DirectoryInPlaceOfTheFileReadsAsDefaults) {
  testing::TempDir dir;
  const auto path = dir.path() / "mobile_server.json";
  std::filesystem::create_directories(path);
  EXPECT_EQ(load_config(path), MobileServerConfig{});
}

TEST(MobileConfig, TokensAreFreshVersionFourHex) {
  const auto a = generate_token();
  const auto b = generate_token();
  EXPECT_NE(a, b);
  for (const auto& t : {a, b}) {
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(t[12], '4');
  }
}

}  // namespace
}  // namespace velkor::mobile
