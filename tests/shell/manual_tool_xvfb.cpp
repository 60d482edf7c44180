// A tool the user runs by hand, through the program's own execute_tool command on a display of the test's:
// the shell and desktop calls the security rules refuse or would ask about are answered with the rules'
// words and never run, while the region picker's captures (the screen's size, the whole screen, a region)
// are answered with real pictures of the screen.
//
// A program of its own: the display it starts is the DISPLAY of the whole process.

#include <gtest/gtest.h>

#include <fstream>

// The X keyboard library keeps the keyboard map it loads for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:XkbGetMap\n"; }

#include "app/application.hpp"
#include "fake_window_shell.hpp"
#include "program_parts.hpp"
#include "src/window/program_commands.hpp"
#include "store/db.hpp"
#include "support/temp_env.hpp"
#include "support/x_display.hpp"
#include "utils/sandbox.hpp"

namespace velkor::shell {
using namespace velkor::app;
namespace {

namespace fs = std::filesystem;

// The display before the application: the desktop client the application builds opens the display, and
// must be closed before the display stops at exit.
struct DisplayFirst {
  DisplayFirst() { velkor::testing::shared_x_display(); }
};

class ManualTools : public DisplayFirst, public ::testing::Test {
 protected:
  ManualTools() {
    home.env().set("VELKOR_CAPTURES_DIR", (home.root() / "captures").string());
    Services services = Services::create();
    services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
    state = std::make_unique<Application>(std::move(services));
    register_program_commands(
        registry, *state, std::make_shared<testing::FakeWindowShell>(),
        testing::parts_without_chooser());
    // Every switch on: what stops a call below is the security rules alone.
    const auto switched = registry.invoke("set_tool_permissions",
                                          Json{{"fileAccess", true}, {"webSearch", true}, {"systemAutomation", true}});
    EXPECT_TRUE(switched) << switched.error();
  }
  ~ManualTools() override { state->stop(); }

  // The page's answer to execute_tool; a rejected call fails the test and answers an empty object.
  Json run(const std::string& tool, const Json& params) {
    const auto answer = registry.invoke("execute_tool", Json{{"toolName", tool}, {"params", params}});
    EXPECT_TRUE(answer) << tool << ": " << answer.error();
    return answer ? *answer : Json::object();
  }

  velkor::testing::TempHome home;
  std::unique_ptr<Application> state;
  CommandRegistry registry;
};

// The answer object of a desktop tool's output, as the picker reads it: the line after "result: ".
Json desktop_answer(const Json& run) {
  const std::string output = run.value("output", "");
  const auto at = output.find("result: ");
  if (at == std::string::npos) return Json();
  const auto end = output.find('\n', at);
  return Json::parse(output.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8));
}

// The width and height a PNG file's header gives.
std::pair<int, int> png_size(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char header[24] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  if (!in) return {0, 0};
  const auto be32 = [&](int at) {
    return static_cast<int>((header[at] << 24) | (header[at + 1] << 16) | (header[at + 2] << 8) | header[at + 3]);
  };
  return {be32(16), be32(20)};
}

TEST_F(ManualTools, TheRulesRefuseAndAskAsForTheModelAndNothingRefusedRuns) {
  ASSERT_TRUE(sandbox::shell_sandbox().ready) << sandbox::shell_sandbox().reason;
  const fs::path marker = home.root() / "ran";
  const fs::path shot = home.root() / "shot.png";
  const struct {
    std::string tool;
    Json params;
    std::string error;
  } cases[] = {
      {"system_shell", {{"command", "echo format c: > " + marker.string()}},
       "安全拦截: command will destroy system drive, blocked for system safety"},
      {"system_shell", {{"command", "echo shutdown > " + marker.string()}},
       "需用户确认: command involves shutting down or restarting the system"},
      // A desktop operation other than the picker's captures, and a capture told to write a file of its own.
      {"desktop_windows_list", Json::object(),
       "需用户确认: desktop operation 'desktop_windows_list' is prohibited unless explicitly requested by user, "
       "needs confirmation."},
      {"desktop_screenshot", {{"path", shot.string()}},
       "需用户确认: desktop operation 'desktop_screenshot' is prohibited unless explicitly requested by user, "
       "needs confirmation."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(run(c.tool, c.params), (Json{{"success", false}, {"output", ""}, {"error", c.error}}));
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(shot));

  // A command the rules let through runs by hand.
  const Json allowed = run("system_shell", {{"command", "echo kept > " + marker.string()}});
  EXPECT_EQ(allowed["success"], true) << allowed.dump();
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(ManualTools, ThePickersCapturesAreAnsweredWithTheScreen) {
  const Json size = run("desktop_screen_size", Json::object());
  ASSERT_EQ(size["success"], true) << size.dump();
  EXPECT_EQ(desktop_answer(size), (Json{{"width", 1280}, {"height", 800}}));

  const struct {
    Json params;
    std::pair<int, int> picture;
  } shots[] = {
      {Json::object(), {1280, 800}},
      {{{"region", {{"x", 40}, {"y", 30}, {"width", 200}, {"height", 120}}}}, {200, 120}},
  };
  for (const auto& s : shots) {
    SCOPED_TRACE(s.params.dump());
    const Json taken = run("desktop_screenshot", s.params);
    ASSERT_EQ(taken["success"], true) << taken.dump();
    const Json answer = desktop_answer(taken);
    ASSERT_TRUE(answer.contains("path")) << taken.dump();
    const fs::path file = answer["path"].get<std::string>();
    EXPECT_EQ(file.parent_path(), home.root() / "captures");
    EXPECT_EQ(png_size(file), s.picture);
  }
}

}  // namespace
}  // namespace velkor::shell
