/*
 * Loads tool prerequisites from a TOML file into a registry and checks which tools receive them.
 * Each test writes its text through DepsFile, builds a registry from the resulting services, then
 * reads depends, check_dependencies or the log. Loading happens while the registry is built, so a
 * LogCapture has to be opened before that. A file that cannot be used costs one warning and leaves
 * the registry usable without prerequisites.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"
#include "tool_sets.hpp"

namespace velkor::tools {
namespace {

using velkor::testing::LogCapture;
using velkor::testing::TempDir;
using tool_sets::exec_set;
using tool_sets::leader_set;

// Services whose declarations file is tool_deps.toml in a fresh configuration folder, written with `text`.
struct DepsFile {
  // The order matters: the path is set before the file is written, and shown is copied before s is
  // moved into the shared services.
  explicit DepsFile(std::string_view text) {
    auto s = ToolServices::in_memory();
    s.tool_deps_path = tool_deps_path(dir.path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a registry can open the file. Binary mode keeps the bytes exactly as given.
    std::ofstream(s.tool_deps_path, std::ios::binary) << text;
    shown = s.tool_deps_path.generic_string();
    services = std::make_shared<const ToolServices>(std::move(s));
  }
  // Declared first, so the folder exists before the constructor's body uses it and outlives the
  // services that point into it.
  TempDir dir;
  std::shared_ptr<const ToolServices> services;
  // The path in the form the log messages print it.
  std::string shown;
};

TEST(ToolDeps, AppliesEveryNotationToRegisteredNamesInByteOrder) {
  const DepsFile deps(velkor::testing::read_file(velkor::testing::fixture("tools/tool_deps_mixed_notations.toml")));
  LogCapture logs;
  const ToolRegistry registry = exec_set(deps.services);

  // The list is kept as written, including the repeated web_search.
  EXPECT_EQ(registry.get("web_extract")->depends,
            (std::vector<std::string>{"web_search", "memory_search", "web_search"}));
  // A table name and a key join with an underscore, so table system with key env_get and table
  // system_env with key get name the same tool. "system" is a prefix of "system_env" and sorts
  // first; the later table replaces its list.
  EXPECT_EQ(registry.get("system_env_get")->depends, std::vector<std::string>{"process_list"})
      << "table system_env sorts after system, so its entry stays";
  EXPECT_TRUE(registry.get("image_generate")->depends.empty());
  EXPECT_TRUE(registry.get("Read")->depends.empty());

  const auto infos = logs.messages("INFO");
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.front(), "Loaded tool dependencies from '" + deps.shown + "': 4 applied");
  // The first skip only: later events of the same source line fold.
  const auto debug = logs.messages("DEBUG");
  EXPECT_NE(std::ranges::find(debug, "Tool deps: tool 'leader_memory_update' not registered, skipping"), debug.end());
  EXPECT_TRUE(logs.messages("WARN").empty());

  // Clones carry the lists; answers keep declaration order and repeats.
  const ToolRegistry clone = registry.clone();
  // Starting from web_search, memory_search, web_search, the finished memory_search drops out and
  // both web_search entries remain.
  EXPECT_EQ(clone.check_dependencies("web_extract", {"memory_search"}),
            (std::vector<std::string>{"web_search", "web_search"}));
  EXPECT_TRUE(clone.check_dependencies("web_extract", {"web_search", "memory_search"}).empty());
  // An unregistered name answers like a tool with nothing left to wait for, so an empty result
  // does not prove that the tool exists.
  EXPECT_TRUE(clone.check_dependencies("not_registered", {}).empty());
  EXPECT_TRUE(clone.check_dependencies("Grep", {}).empty());
}

TEST(ToolDeps, ALeaderAliasNameCanBeCheckedButNotDeclared) {
  // The second table proves the file was loaded, so the empty answer for the alias comes from its
  // entry being passed over.
  const DepsFile deps("[leader]\nmemory_update = [\"memory_search\"]\n[web]\nsearch = [\"memory_search\"]\n");
  const ToolRegistry leader = leader_set(deps.services);
  EXPECT_TRUE(leader.check_dependencies("leader_memory_update", {}).empty());
  EXPECT_EQ(leader.check_dependencies("web_search", {}), std::vector<std::string>{"memory_search"});
}

// Every text also holds a well-formed entry for system_info, which shows that the shape is checked
// in full before anything is applied.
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
    const DepsFile deps(text);
    LogCapture logs;
    const ToolRegistry registry = exec_set(deps.services);
    EXPECT_TRUE(registry.get("system_info")->depends.empty()) << "not even the well-formed entry is applied";
    const auto warnings = logs.messages("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    const std::string head = "Failed to parse tool deps file '" + deps.shown + "': ";
    EXPECT_TRUE(warnings[0].starts_with(head)) << warnings[0];
    // Some reason must follow the prefix, but its wording is left open.
    EXPECT_GT(warnings[0].size(), head.size());
  }
}

TEST(ToolDeps, UnreadableOrEmptyFiles) {
  {
    // The byte 0xff cannot occur in UTF-8, so the text fails as unreadable, with a "not loaded"
    // message distinct from the parse failure above.
    const DepsFile deps("[system]\ninfo = [\"R\xff\"]\n");
    LogCapture logs;
    const ToolRegistry registry = exec_set(deps.services);
    const auto warnings = logs.messages("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Tool deps file '" + deps.shown + "' not loaded: ")) << warnings[0];
    EXPECT_TRUE(registry.get("system_info")->depends.empty());
  }
  {
    // An empty file is a valid TOML document: it loads with nothing applied and no warning.
    const DepsFile deps("");
    LogCapture logs;
    const ToolRegistry registry = exec_set(deps.services);
    EXPECT_TRUE(logs.messages("WARN").empty());
    const auto infos = logs.messages("INFO");
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.front(), "Loaded tool dependencies from '" + deps.shown + "': 0 applied");
  }
}

}  // namespace
}  // namespace velkor::tools
