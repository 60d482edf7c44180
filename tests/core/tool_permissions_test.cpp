/*
 * Follows the three permission switches from their JSON file to a decision about a tool. Loading
 * has no failure result: it falls back to defaults, per member where the document is usable and as
 * a whole where it is not. PermissionPolicy combines a copy of the switches with a map from tool
 * name to category, and answers with nullopt for allowed or a denial text. The exact texts and
 * file layout are pinned, so changing either breaks these tests.
 */
#include "core/tool_permissions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../support/temp_env.hpp"

namespace velkor {
namespace {

using testing::TempDir;

// The order is file_access, web_search, system_automation, and the positional initialisers below
// depend on it. Automation is the one switch that is off by default.
const ToolPermissions kDefaults{true, true, false};

// A missing or wrongly typed member takes its own default and the others keep their saved values:
// with file_access absent, web_search false and system_automation true, the result is true, false,
// true. Text that does not parse, is not an object or repeats a member gives the defaults
// throughout, so in the repeated case even the valid web_search false is dropped.
TEST(ToolPermissionsFile, ReadingKeepsValidMembers) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    ToolPermissions expected;
  };
  const Case cases[] = {
      {"absent", nullptr, kDefaults},
      {"all three", R"({"file_access":false,"web_search":false,"system_automation":true})", {false, false, true}},
      {"unknown member ignored", R"({"x":1,"file_access":true,"web_search":false,"system_automation":true})",
       {true, false, true}},
      {"only file_access", R"({"file_access":false})", {false, true, false}},
      {"one missing", R"({"web_search":false,"system_automation":true})", {true, false, true}},
      {"one of wrong type", R"({"file_access":"no","web_search":false,"system_automation":true})", {true, false, true}},
      {"not JSON", "file_access = false", kDefaults},
      {"not an object", "[false,false,true]", kDefaults},
      {"member given twice", R"({"file_access":false,"file_access":true,"web_search":false,"system_automation":true})",
       kDefaults},
      {"empty", "", kDefaults},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so the "absent" case cannot find a file left by another one.
    TempDir dir;
    auto path = dir / "velkor/tool_permissions.json";
    // A null text writes no file, while the empty text still creates an empty one. Both lead to
    // the defaults, but by different routes: nothing to open, and nothing to parse.
    if (c.text) dir.write("velkor/tool_permissions.json", c.text);
    EXPECT_EQ(load_tool_permissions(path), c.expected) << c.name;
  }
}

TEST(ToolPermissionsFile, FileMissingAMemberDoesNotResetTheOthers) {
  // The user turned file access off and automation on; the file lost web_search. Before, the whole
  // file counted as unreadable and file access came back on.
  auto p = load_tool_permissions(testing::fixture("core/tool_permissions_missing_member.json"));
  // Both this value and system_automation are the opposite of their defaults, so a full reset
  // would fail two checks. The true for web_search can come only from its default.
  EXPECT_FALSE(p.file_access);
  EXPECT_TRUE(p.web_search);
  EXPECT_TRUE(p.system_automation);
}

TEST(ToolPermissionsFile, SaveWritesPrettyJsonInOrderAndReadsBack) {
  TempDir dir;
  // Neither config nor velkor exists yet, so saving has to create the missing parent folders.
  auto path = dir / "config/velkor/tool_permissions.json";
  ToolPermissions p{false, true, true};
  ASSERT_TRUE(save_tool_permissions(path, p));
  // Pins two-space indentation, the member order and the absence of a final newline.
  EXPECT_EQ(testing::read_file(path), "{\n  \"file_access\": false,\n  \"web_search\": true,\n  \"system_automation\": true\n}");
  EXPECT_EQ(load_tool_permissions(path), p);
}

TEST(PermissionPolicyCheck, DecisionsAndTexts) {
  const std::vector<std::pair<std::string, ToolCategory>> categories = {
      {"Read", ToolCategory::FileAccess},
      {"web_search", ToolCategory::WebSearch},
      {"desktop_click", ToolCategory::SystemAutomation},
      {"todo", ToolCategory::General},
      {"Read", ToolCategory::General},  // a later pair replaces the earlier one
      {"Write", ToolCategory::FileAccess},
  };
  // With all switches off, an allowed tool owes that to the category map alone. Read passes
  // because its later General entry wins, and unknown_tool passes because a name without a
  // category is not restricted.
  PermissionPolicy all_off = PermissionPolicy(ToolPermissions{false, false, false}).with_categories(categories);

  struct Case {
    const char* tool;
    std::optional<std::string> denial;
  };
  const Case cases[] = {
      {"Read", std::nullopt},
      {"todo", std::nullopt},
      {"unknown_tool", std::nullopt},
      {"write", std::nullopt},  // names are case-sensitive
      {"Write", "tool 'Write' requires file access permission, which is disabled"},
      {"web_search", "tool 'web_search' requires web search permission, which is disabled"},
      {"desktop_click", "tool 'desktop_click' requires system automation permission, which is disabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(all_off.authorize(c.tool), c.denial) << c.tool;

  // Gives the same decision as authorize, but always with a text, including when the tool is
  // allowed.
  EXPECT_EQ(all_off.authorize_with_message("todo"), (PermissionOutcome{true, "tool 'todo' authorized"}));
  EXPECT_EQ(all_off.authorize_with_message("Write"),
            (PermissionOutcome{false, "tool 'Write' requires file access permission, which is disabled"}));

  // An empty map allows everything whatever the switches say.
  PermissionPolicy empty(ToolPermissions{false, false, false});
  EXPECT_EQ(empty.authorize("Write"), std::nullopt);
  EXPECT_EQ(empty.authorize_with_message("Read"), (PermissionOutcome{true, "tool 'Read' authorized"}));

  // The category comes from the caller, so the map is not consulted: this policy's map is empty,
  // which lets authorize allow everything, yet three of the four categories are refused here. The
  // wording also differs from authorize, with file_read rather than "file access".
  EXPECT_EQ(empty.authorize_by_category("x", ToolCategory::General), std::nullopt);
  EXPECT_EQ(empty.authorize_by_category("x", ToolCategory::FileAccess), "tool 'x' requires file_read permission");
  EXPECT_EQ(empty.authorize_by_category("x", ToolCategory::WebSearch), "tool 'x' requires web_search permission");
  EXPECT_EQ(empty.authorize_by_category("x", ToolCategory::SystemAutomation),
            "tool 'x' requires system_automation permission");
  PermissionPolicy defaults(kDefaults);
  EXPECT_EQ(defaults.authorize_by_category("x", ToolCategory::FileAccess), std::nullopt);
  EXPECT_EQ(defaults.authorize_by_category("x", ToolCategory::SystemAutomation),
            "tool 'x' requires system_automation permission");
}

TEST(PermissionPolicyCheck, SwitchesAreCopiedAtConstruction) {
  ToolPermissions switches{true, true, false};
  const std::vector<std::pair<std::string, ToolCategory>> categories = {{"web_fetch", ToolCategory::WebSearch}};
  PermissionPolicy before = PermissionPolicy(switches).with_categories(categories);
  // Changes the source after the first policy was built. That policy must go on allowing
  // web_fetch, so a changed setting takes effect only through a newly built policy.
  switches.web_search = false;
  PermissionPolicy after = PermissionPolicy(switches).with_categories(categories);
  EXPECT_EQ(before.authorize("web_fetch"), std::nullopt);
  EXPECT_NE(after.authorize("web_fetch"), std::nullopt);
}

}  // namespace
}  // namespace velkor
