#include <gtest/gtest.h>

#include "file_tools_fixture.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/registry.hpp"

namespace velkor::file_tools::testing {
namespace {

class Registration : public FileToolsTest {};

TEST_F(Registration, ReplacesThePendingHandlersAndRunsThroughTheRegistry) {
  tools::ToolRegistry registry;
  tools::register_base_tools(registry);
  register_file_tools(registry, services_);
  for (const char* name : {"Read", "Write", "Append", "Edit", "Delete", "Rename", "Copy", "CreateDir", "RemoveDir",
                           "ListDir", "FilesInfo", "Glob", "Grep", "Diff", "system_shell"}) {
    const tools::ToolDef* def = registry.get(name);
    ASSERT_NE(def, nullptr) << name;
    EXPECT_NE(def->handler, tools::ToolHandler(tools::pending_handler)) << name;
    EXPECT_TRUE(def->parameters.contains("properties")) << name;
    EXPECT_EQ(def->category, std::string_view(name) == "system_shell" ? ToolCategory::SystemAutomation
                                                                        : ToolCategory::FileAccess)
        << name;
  }
  write("hello.txt", "hi\n");
  auto read = registry.execute("Read", Json{{"path", "hello.txt"}}, tools::ToolRun{});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->output, "hello.txt (lines 1-1 of 1)\n1 | hi");
  auto shell = registry.execute("system_shell", Json{{"command", "cat hello.txt"}}, tools::ToolRun{});
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->output, "hi\n");
}

}  // namespace
}  // namespace velkor::file_tools::testing
