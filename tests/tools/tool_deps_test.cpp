#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "tools/registry.hpp"

namespace velkor::tools {
namespace {

using velkor::testing::LogCapture;
using velkor::testing::TempHome;

// TempHome moved the working directory into its folder, where the profiles look for the file.
void write_deps(std::string_view text) {
  std::filesystem::create_directories(std::filesystem::current_path() / "config");
  std::ofstream(std::filesystem::current_path() / "config" / "tool_deps.toml", std::ios::binary) << text;
}

TEST(ToolDeps, AppliesEveryNotationToRegisteredNamesInByteOrder) {
  TempHome home;
  write_deps(velkor::testing::read_file(velkor::testing::fixture("tools/tool_deps_mixed_notations.toml")));
  LogCapture logs;
  const ToolRegistry registry = ToolRegistry::exec();

  EXPECT_EQ(registry.get("web_extract")->depends,
            (std::vector<std::string>{"web_search", "memory_search", "web_search"}));
  EXPECT_EQ(registry.get("system_env_get")->depends, std::vector<std::string>{"process_list"})
      << "table system_env sorts after system, so its entry stays";
  EXPECT_TRUE(registry.get("image_generate")->depends.empty());
  EXPECT_TRUE(registry.get("Read")->depends.empty());

  const auto infos = logs.messages("INFO");
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.front(), "Loaded tool dependencies from 'config/tool_deps.toml': 4 applied");
  // The first skip only: later events of the same source line fold.
  const auto debug = logs.messages("DEBUG");
  EXPECT_NE(std::ranges::find(debug, "Tool deps: tool 'leader_memory_update' not registered, skipping"), debug.end());
  EXPECT_TRUE(logs.messages("WARN").empty());

  // Clones carry the lists; answers keep declaration order and repeats.
  const ToolRegistry clone = registry.clone();
  EXPECT_EQ(clone.check_dependencies("web_extract", {"memory_search"}),
            (std::vector<std::string>{"web_search", "web_search"}));
  EXPECT_TRUE(clone.check_dependencies("web_extract", {"web_search", "memory_search"}).empty());
  EXPECT_TRUE(clone.check_dependencies("not_registered", {}).empty());
  EXPECT_TRUE(clone.check_dependencies("Grep", {}).empty());
}

TEST(ToolDeps, ALeaderAliasNameCanBeCheckedButNotDeclared) {
  TempHome home;
  write_deps("[leader]\nmemory_update = [\"memory_search\"]\n[web]\nsearch = [\"memory_search\"]\n");
  const ToolRegistry leader = ToolRegistry::leader();
  EXPECT_TRUE(leader.check_dependencies("leader_memory_update", {}).empty());
  EXPECT_EQ(leader.check_dependencies("web_search", {}), std::vector<std::string>{"memory_search"});
}

TEST(ToolDeps, ADocumentOfAnyOtherShapeAppliesNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"top-level array", "web_extract = [\"web_search\"]\n[system]\ninfo = [\"Read\"]\n"},
      {"entry not an array", "[system]\ninfo = [\"Read\"]\n[web]\nextract = \"web_search\"\n"},
      {"array holding a number", "[system]\ninfo = [\"Read\"]\n[web]\nextract = [\"web_search\", 1]\n"},
      {"table inside a table", "[system]\ninfo = [\"Read\"]\n[web.extract]\nafter = [\"web_search\"]\n"},
      {"not TOML", "[system]\ninfo = [\"Read\"]\n[web\n"},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    TempHome home;
    write_deps(text);
    LogCapture logs;
    const ToolRegistry registry = ToolRegistry::exec();
    EXPECT_TRUE(registry.get("system_info")->depends.empty()) << "not even the well-formed entry is applied";
    const auto warnings = logs.messages("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Failed to parse tool deps file 'config/tool_deps.toml': ")) << warnings[0];
    EXPECT_GT(warnings[0].size(), std::string("Failed to parse tool deps file 'config/tool_deps.toml': ").size());
  }
}

TEST(ToolDeps, UnreadableOrEmptyFiles) {
  {
    TempHome home;
    write_deps("[system]\ninfo = [\"R\xff\"]\n");
    LogCapture logs;
    const ToolRegistry registry = ToolRegistry::exec();
    const auto warnings = logs.messages("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Tool deps file 'config/tool_deps.toml' not loaded: ")) << warnings[0];
    EXPECT_TRUE(registry.get("system_info")->depends.empty());
  }
  {
    TempHome home;
    write_deps("");
    LogCapture logs;
    const ToolRegistry registry = ToolRegistry::exec();
    EXPECT_TRUE(logs.messages("WARN").empty());
    const auto infos = logs.messages("INFO");
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.front(), "Loaded tool dependencies from 'config/tool_deps.toml': 0 applied");
  }
}

}  // namespace
}  // namespace velkor::tools
