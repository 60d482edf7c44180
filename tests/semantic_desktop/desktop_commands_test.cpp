// The four desktop commands on a real X display: the pointer position as xdotool reads it, the clipboard
// written under the manual-tool lease and read back by xclip, the file paths this platform cannot read,
// and registration through a scripted chooser.

#include <gtest/gtest.h>

#include <fstream>

#include "semantic_desktop/desktop_answer_fields.hpp"
#include "semantic_desktop/desktop_commands.hpp"
#include "semantic_desktop/registered_apps.hpp"
#include "support/temp_env.hpp"
#include "support/x_display.hpp"

// The pointer is read through libxdo, which keeps one keyboard description it reads at start-up (72 bytes)
// after it is freed.
extern "C" const char* __lsan_default_suppressions() { return "leak:XkbGetMap\n"; }

namespace velkor::semantic_desktop {
namespace {

using velkor::testing::run_tool;

// Success has to be the JSON value true; the string "true" is a failure even with a result beside
// it. A successful answer without a result is returned whole, and a failure whose error is missing
// or not a string gets a fixed text.
TEST(DesktopCommands, UnwrapResultTakesOnlyTheJsonValueTrue) {
  EXPECT_EQ(unwrap_result(Json::parse(R"({"success":true,"result":{"a":1}})")), Json::parse(R"({"a":1})"));
  EXPECT_EQ(unwrap_result(Json::parse(R"({"success":true})")), Json::parse(R"({"success":true})"));
  EXPECT_EQ(unwrap_result(Json::parse(R"({"success":false,"error":"gone"})")).error(), "gone");
  for (const char* unknown : {R"({"success":false})", R"({"success":false,"error":5})", R"({"success":"true","result":1})"}) {
    EXPECT_EQ(unwrap_result(Json::parse(unknown)).error(), "Unknown error") << unknown;
  }
}

// Two independent readers are compared, so a mistake in scale or origin would show as a
// difference.
TEST(DesktopCommands, ThePointerPositionAgreesWithXdotool) {
  // Comes first, because both xdotool and the position read need a display to connect to.
  velkor::testing::shared_x_display();
  run_tool("/usr/bin/xdotool", {"mousemove", "123", "77"});
  const auto position = desktop_mouse_position();
  ASSERT_TRUE(position) << position.error();
  const auto reported = run_tool("/usr/bin/xdotool", {"getmouselocation", "--shell"});
  // The newline is part of the search, so a reported 123 cannot be matched by a shorter number
  // such as 12.
  EXPECT_NE(reported.find("X=" + std::to_string(position->x) + "\n"), std::string::npos) << reported;
  EXPECT_NE(reported.find("Y=" + std::to_string(position->y) + "\n"), std::string::npos) << reported;
  EXPECT_EQ(position->x, 123);
  EXPECT_EQ(dump_compact(records::write_record<desktop_answer_fields::kPointerRec>(*position)),
            R"({"x":123,"y":77,"coordinate_space":"screen","coordinate_units":"physical_pixels"})");
}

// A clipboard write needs the desktop lease for itself. The test writes before, during and after a
// run's lease to show that a refused write changes nothing and a finished one gives its lease
// back.
TEST(DesktopCommands, TheClipboardWriteIsRefusedWhileARunHoldsTheGateAndItsTextReadsBack) {
  velkor::testing::shared_x_display();
  auto gate = AutomationGate::create();
  // Puts known text in place, so the check during the run can tell an untouched clipboard from an
  // empty one.
  ASSERT_TRUE(desktop_clipboard_write(*gate, "before"));
  {
    // The lease lives as long as this variable; the closing brace releases it and lets the next
    // write through.
    auto run = gate->try_acquire(ResourceClass::Desktop, LeaseKind::ExecutionBody, "run-1");
    ASSERT_TRUE(run);
    const auto refused = desktop_clipboard_write(*gate, "during");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("automation_busy: ")) << refused.error();
    EXPECT_EQ(run_tool("/usr/bin/xclip", {"-selection", "clipboard", "-o"}), "before") << "the clipboard is untouched";
  }
  const auto written = desktop_clipboard_write(*gate, "中文");
  ASSERT_TRUE(written) << written.error();
  // The count is in UTF-8 bytes, not characters: the two Chinese characters take three bytes each,
  // 2 * 3 = 6.
  EXPECT_EQ(records::write_record<desktop_answer_fields::kClipboardWrittenRec>(*written).dump(), R"({"chars":6})");
  EXPECT_EQ(run_tool("/usr/bin/xclip", {"-selection", "clipboard", "-o"}), "中文");
  // Empty text is a valid write, with a count of 0. It would be refused as busy if the write
  // before it still held the lease.
  const auto empty = desktop_clipboard_write(*gate, "");
  ASSERT_TRUE(empty) << "the lease went with the last write: " << empty.error();
  EXPECT_EQ(empty->chars, 0u);
  // The gate can be taken by a run again, so the manual writes left no lease behind.
  EXPECT_TRUE(gate->try_acquire(ResourceClass::Desktop, LeaseKind::ExecutionBody, "run-2"));
}

// The platform gap is reported as an error, not as an empty list, which would read as a clipboard
// without files.
TEST(DesktopCommands, FilePathsCannotBeReadOnThisPlatform) {
  EXPECT_EQ(desktop_clipboard_read_file_paths().error(), "Desktop error: 平台不支持");
}

// The chooser is passed in as a function, so the test can play every answer: nothing chosen, a
// path, a file URL, and a failure of its own.
TEST(DesktopCommands, RegistrationGoesThroughTheChooserAndIsRefusedHere) {
  velkor::testing::TempDir dir;
  const auto program = dir.path() / "tool.exe";
  // The file really exists, so the refusals below are about its kind. The temporary stream closes
  // at the end of the statement, and the content is on disk before it is used.
  std::ofstream(program) << "MZ";
  std::optional<ChooserRequest> asked;
  // Makes a chooser that notes the request and returns a fixed location. `location` is copied into
  // the inner lambda, which outlives this call; `asked` is a reference to the local above.
  const auto choosing = [&](std::optional<std::string> location) {
    return [&asked, location](const ChooserRequest& r) -> std::expected<std::optional<std::string>, std::string> {
      asked = r;
      return location;
    };
  };
  EXPECT_TRUE(desktop_register_application(choosing(std::nullopt))) << "no choice is no failure";
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->title, "登记桌面应用");
  EXPECT_EQ(asked->filter_name, "Desktop application");
  EXPECT_EQ(asked->extensions, (std::vector<std::string>{"exe", "lnk", "app"}));
  // The plain path and both URL forms must give the same refusal. A URL taken as a literal path
  // would give the missing file error instead.
  EXPECT_EQ(desktop_register_application(choosing(program.string())).error(), kRegisterNotAnApplication);
  EXPECT_EQ(desktop_register_application(choosing("file://" + program.string())).error(), kRegisterNotAnApplication);
  EXPECT_EQ(desktop_register_application(choosing("file://localhost" + program.string())).error(),
            kRegisterNotAnApplication);
  // The missing file is noticed before its kind is looked at, so the system's error text comes
  // through.
  EXPECT_EQ(desktop_register_application(choosing("file:///no/such%20file.exe")).error(),
            "No such file or directory (os error 2)");
  // A file URL naming another host is not a local file, so it fails too.
  EXPECT_FALSE(desktop_register_application(choosing("file://elsewhere/x.exe")));
  // A chooser that fails differs from one where nothing was chosen, and its message is passed on
  // unchanged.
  EXPECT_EQ(desktop_register_application([](const ChooserRequest&) -> std::expected<std::optional<std::string>, std::string> {
              return std::unexpected("chooser gone");
            }).error(),
            "chooser gone");
}

}  // namespace
}  // namespace velkor::semantic_desktop
