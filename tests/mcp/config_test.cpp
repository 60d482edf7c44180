/*
 * Checks how YAML text becomes a list of server entries, from the single parse up to the merge of
 * two files. Tests about files write them below a temporary directory and call load_config, which
 * combines a shared and a local file, or parse_config_file, which reads one. The others hand text
 * straight to parse_config_text. Failures come back in the result's error, so the tests match its
 * wording as well as the success flag.
 */
#include "mcp/config.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <fmt/format.h>

#include <map>

#include "support/child_peak.hpp"
#include "support/unfolding_inputs.hpp"
#include "support/temp_env.hpp"

namespace velkor::mcp {
namespace {

using velkor::testing::TempDir;

struct ConfigFiles {
  // Must stay above paths: members are initialised in declaration order, and the initialiser of
  // paths reads dir.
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
  // The local entry gives only a command, so a field-by-field merge would keep args [a, b],
  // timeout_ms 5 and auto_start true from the shared entry. Whole replacement yields no args,
  // 30000 and false.
  files.dir.write("data/mcp/servers.local.yaml", "servers:\n  fs:\n    command: local-fs\n");
  auto config = load_config(files.paths);
  ASSERT_TRUE(config) << config.error();
  // The server named only in the shared file stays in the result: fs, present in both, counts
  // once, and other makes two.
  ASSERT_EQ(config->servers.size(), 2u);
  const auto& fs = config->servers.at("fs");
  EXPECT_EQ(fs, (ServerConfig{.command = "local-fs"}));
  EXPECT_EQ(fs.timeout_ms, 30000u);
  EXPECT_FALSE(fs.auto_start);
  EXPECT_EQ(config->servers.at("other").env.at("K"), "V");  // the unknown key changes nothing
}

TEST(McpConfig, BrokenLocalFileFailsTheWholeLoadNamingIt) {
  ConfigFiles files;
  // The shared file is valid on its own, so the failure below shows that a broken local file is
  // not skipped in favour of it.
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
    // A mismatch ends the whole test here, so later rows do not run. It also guards the branches
    // below, which read the value or the error according to the outcome.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text << (parsed ? "" : parsed.error());
    if (parsed) {
      EXPECT_EQ(parsed->servers.size(), c.servers) << c.text;
    } else {
      EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.text << " -> " << parsed.error();
    }
  }
}

// A list of aliases: one argument list, or one environment, named by every server: a couple of hundred
// kilobytes that read as 2·10^7 entries (218 KB of them once read as 10^8 arguments). Each is refused by the bound on what the list
// expands to, in a child whose memory is measured; an ordinary list with an alias or two is read whole.
TEST(McpConfig, AliasesExpandAgainstABoundAndOrdinaryListsAreReadWhole) {
  const std::string many_servers = velkor::testing::aliased_server_list(2'000, 10'000, false);
  const std::string env = velkor::testing::aliased_server_list(2'000, 10'000, true);
  const std::string ordinary =
      "base: &base [--verbose, --port, \"8080\"]\nservers:\n  a: {command: node, args: *base}\n"
      "  b: {command: python3, args: *base, env: {HOME: /tmp}}\n";
  const struct {
    const char* name;
    // A reference, so the large texts are not copied into the table; the strings declared above
    // must outlive it.
    const std::string& text;
    const char* answer;
  } cases[] = {
      {"2,000 servers naming one list of 10,000 arguments", many_servers, "the server list expands past"},
      {"2,000 servers naming one environment of 10,000 keys", env, "the server list expands past"},
      {"an ordinary list sharing its arguments", ordinary, "2 servers: a node 3 args, b python3 3 args 1 env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda reduces the parse to one string, either the error or a summary of the servers,
    // and that string is what comes back as cost.answer.
    const auto cost = velkor::testing::cost_in_child(
        [&]() -> std::string {
          auto parsed = parse_config_text(c.text);
          if (!parsed) return parsed.error();
          std::string out = fmt::format("{} servers:", parsed->servers.size());
          // Copying into a std::map fixes the order by name, so the expected summary does not
          // depend on how servers iterates.
          const std::map<std::string, ServerConfig> sorted(parsed->servers.begin(), parsed->servers.end());
          for (const auto& [name, s] : sorted) {
            out += fmt::format(" {} {} {} args", name, s.command, s.args.size());
            if (!s.env.empty()) out += fmt::format(" {} env", s.env.size());
            out += ",";
          }
          // Drops the comma after the last server: "b python3 3 args 1 env," loses its final
          // character. With no servers it would take the colon instead, leaving "0 servers".
          out.pop_back();
          return out;
        },
        std::chrono::seconds(60));
    // Printed ahead of the assertions, so the cost is shown even for a case that then fails.
    std::printf("%-66s peak %5.1f MiB, %6lld ms\n", c.name, static_cast<double>(cost.peak_bytes) / (1 << 20),
                static_cast<long long>(cost.took.count()));
    ASSERT_TRUE(cost.finished) << cost.took.count() << " ms";
    // Only the first 300 characters are shown on failure, since a summary of 2,000 servers would
    // flood the log.
    EXPECT_NE(cost.answer.find(c.answer), std::string::npos) << cost.answer.substr(0, 300);
    EXPECT_LE(cost.peak_bytes, 64 * velkor::testing::kMiB) << cost.peak_bytes / velkor::testing::kMiB << " MiB";
  }
}

TEST(McpConfig, FilesThatCannotBeReadOrAreBlank) {
  ConfigFiles files;
  files.dir.write("plugin/mcp/servers.yaml", " \n\t\n");
  auto blank = parse_config_file(files.paths.shared);
  // Two layers are checked: the outer result says that reading succeeded, the inner one that the
  // file held no config. A blank file is therefore distinct from an error.
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());

  // The byte 0xff cannot occur in UTF-8, and the file is refused as unreadable rather than as a
  // parse failure.
  files.dir.write("data/mcp/servers.local.yaml", std::string("servers:\n  a: {command: \"\xff\"}\n"));
  auto bad = parse_config_file(files.paths.local);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to read ")) << bad.error();

  // A directory exists at the path but has no text to read, so this is an error, unlike the absent
  // files that load_config accepts.
  std::filesystem::create_directories(files.dir / "dir.yaml");
  auto dir = parse_config_file(files.dir / "dir.yaml");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().starts_with("Failed to read ")) << dir.error();
}

TEST(McpConfig, NameListIsSortedAndQuoted) {
  McpConfig config;
  EXPECT_EQ(quoted_name_list(config), "[]");
  // Inserted in reverse order, so the expected list shows sorting by name rather than insertion
  // order.
  config.servers["b"] = {.command = "x"};
  config.servers["a"] = {.command = "y"};
  EXPECT_EQ(quoted_name_list(config), R"(["a", "b"])");
}

}  // namespace
}  // namespace velkor::mcp
