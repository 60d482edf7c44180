#include "mcp/config.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace velkor::mcp {
namespace {

using velkor::testing::TempDir;

struct ConfigFiles {
  TempDir dir;
  ConfigPaths paths{dir / "plugin/mcp/servers.yaml", dir / "data/mcp/servers.local.yaml"};
};

TEST(McpConfig, NeitherFileGivesNoServers) {
  ConfigFiles files;
  auto config = load_config(files.paths);
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(config->servers.empty());
}

TEST(McpConfig, LocalEntryReplacesSharedOneWholeAndDefaultsApply) {
  ConfigFiles files;
  files.dir.write("plugin/mcp/servers.yaml",
                  "servers:\n  fs:\n    command: npx\n    args: [a, b]\n    timeout_ms: 5\n    auto_start: true\n"
                  "  other:\n    command: other-bin\n    env: {K: V}\n    enabled: false\n");
  files.dir.write("data/mcp/servers.local.yaml", "servers:\n  fs:\n    command: local-fs\n");
  auto config = load_config(files.paths);
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->servers.size(), 2u);
  const auto& fs = config->servers.at("fs");
  EXPECT_EQ(fs, (ServerConfig{.command = "local-fs"}));
  EXPECT_EQ(fs.timeout_ms, 30000u);
  EXPECT_FALSE(fs.auto_start);
  EXPECT_EQ(config->servers.at("other").env.at("K"), "V");  // the unknown key changes nothing
}

TEST(McpConfig, BrokenLocalFileFailsTheWholeLoadNamingIt) {
  ConfigFiles files;
  files.dir.write("plugin/mcp/servers.yaml", "servers:\n  fs:\n    command: npx\n");
  files.dir.write("data/mcp/servers.local.yaml", "servers: [unclosed\n");
  auto config = load_config(files.paths);
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().starts_with("Failed to parse " + files.paths.local.string() + ": ")) << config.error();
}

TEST(McpConfig, DocumentTable) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t servers;
    const char* error_part;
  };
  const Case cases[] = {
      {"# only a comment\n", true, 0, ""},
      {"servers:\n", true, 0, ""},
      {"other: 1\n", true, 0, ""},
      {"servers:\n  a:\n", false, 0, "missing field `command`"},
      {"servers:\n  a:\n    args: [x]\n", false, 0, "missing field `command`"},
      {"servers:\n  a:\n    command: x\n    command: y\n", false, 0, "duplicate field `command`"},
      {"servers:\n  a:\n    command: x\n    args: notalist\n", false, 0, "args"},
      {"servers:\n  a:\n    command: x\n    timeout_ms: -4\n", false, 0, "timeout_ms"},
      {"servers:\n  a:\n    command: x\n    auto_start: maybe\n", false, 0, ""},
      {"servers:\n  a:\n    command: [x]\n", false, 0, "command"},
      {"- a\n- b\n", false, 0, "mapping"},
      {"servers:\n  a: {command: x}\n  b: {command: y, args: [], env: {}}\n", true, 2, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config_text(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text << (parsed ? "" : parsed.error());
    if (parsed) {
      EXPECT_EQ(parsed->servers.size(), c.servers) << c.text;
    } else {
      EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.text << " -> " << parsed.error();
    }
  }
}

TEST(McpConfig, FilesThatCannotBeReadOrAreBlank) {
  ConfigFiles files;
  files.dir.write("plugin/mcp/servers.yaml", " \n\t\n");
  auto blank = parse_config_file(files.paths.shared);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());

  files.dir.write("data/mcp/servers.local.yaml", std::string("servers:\n  a: {command: \"\xff\"}\n"));
  auto bad = parse_config_file(files.paths.local);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to read ")) << bad.error();

  std::filesystem::create_directories(files.dir / "dir.yaml");
  auto dir = parse_config_file(files.dir / "dir.yaml");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().starts_with("Failed to read ")) << dir.error();
}

TEST(McpConfig, NameListIsSortedAndQuoted) {
  McpConfig config;
  EXPECT_EQ(quoted_name_list(config), "[]");
  config.servers["b"] = {.command = "x"};
  config.servers["a"] = {.command = "y"};
  EXPECT_EQ(quoted_name_list(config), R"(["a", "b"])");
}

}  // namespace
}  // namespace velkor::mcp
