// The platform permission commands on Linux: an unsupported report with nothing in it, a request that
// changes nothing, and the system settings refused; the arguments are checked before anything runs.

#include <gtest/gtest.h>

#include <string>

#include "core/command_registry.hpp"
#include "src/commands/macos_permissions.hpp"

namespace velkor::macos_permissions {
namespace {

constexpr std::string_view kEmptyReport = R"({"platformSupported":false,"permissions":[]})";

CommandRegistry registry_with_commands() {
  CommandRegistry registry;
  register_macos_permission_commands(registry);
  return registry;
}

TEST(MacosPermissions, TheStatusAndEveryRequestAnswerTheSameUnsupportedReport) {
  const auto registry = registry_with_commands();
  const auto status = registry.invoke("get_macos_permission_status", Json::object());
  ASSERT_TRUE(status.has_value()) << status.error();
  // Exactly two keys, in this order.
  EXPECT_EQ(status->dump(), kEmptyReport);
  for (const char* id : {"screen_recording", "", "accessibility", "no-such-permission"}) {
    const auto asked = registry.invoke("request_macos_permission", Json{{"id", id}});
    ASSERT_TRUE(asked.has_value()) << id << ": " << asked.error();
    EXPECT_EQ(asked->dump(), kEmptyReport) << id;
  }
  // Asking changed nothing.
  EXPECT_EQ(registry.invoke("get_macos_permission_status", Json::object())->dump(), kEmptyReport);
}

TEST(MacosPermissions, OpeningTheSystemSettingsIsRefusedForAnyId) {
  const auto registry = registry_with_commands();
  for (const char* id : {"screen_recording", "", "files_and_folders"}) {
    const auto opened = registry.invoke("open_macos_permission_settings", Json{{"id", id}});
    ASSERT_FALSE(opened.has_value()) << id;
    EXPECT_EQ(opened.error(), "当前平台不支持 macOS 系统权限设置") << id;
  }
}

TEST(MacosPermissions, AMissingOrNonTextIdIsTheArgumentError) {
  const auto registry = registry_with_commands();
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const auto missing = [](const char* command) {
    return invalid_args_text(command, "id", missing_key_text(command, "id"));
  };
  const Case cases[] = {
      {"request_macos_permission", Json::object(), missing("request_macos_permission")},
      {"open_macos_permission_settings", Json::object(), missing("open_macos_permission_settings")},
      {"request_macos_permission", Json{{"id", 5}},
       invalid_args_text("request_macos_permission", "id", "invalid type: integer `5`, expected a string")},
      {"open_macos_permission_settings", Json{{"id", nullptr}},
       invalid_args_text("open_macos_permission_settings", "id", "invalid type: null, expected a string")},
  };
  for (const auto& c : cases) {
    const auto answer = registry.invoke(c.command, c.args);
    ASSERT_FALSE(answer.has_value()) << c.command << " " << c.args.dump();
    // The argument error, never the platform's refusal: the command did not run.
    EXPECT_EQ(answer.error(), c.error) << c.command << " " << c.args.dump();
  }
}

TEST(MacosPermissions, AnItemIsWrittenWithItsKeysInOrder) {
  MacosPermissionReport report;
  report.platform_supported = true;
  report.permissions.push_back({.id = "microphone", .status = "missing", .required_for_workflow = false,
                                .title = "麦克风", .description = "语音输入", .settings_url = std::nullopt});
  report.permissions.push_back({.id = "accessibility", .status = "granted", .required_for_workflow = true,
                                .title = "辅助功能", .description = "键鼠", .settings_url = "x-settings:a"});
  EXPECT_EQ(to_json(report).dump(),
            R"({"platformSupported":true,"permissions":[)"
            R"({"id":"microphone","status":"missing","requiredForWorkflow":false,"title":"麦克风","description":"语音输入","settingsUrl":null},)"
            R"({"id":"accessibility","status":"granted","requiredForWorkflow":true,"title":"辅助功能","description":"键鼠","settingsUrl":"x-settings:a"}]})");
}

}  // namespace
}  // namespace velkor::macos_permissions
