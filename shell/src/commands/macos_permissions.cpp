#include "src/commands/macos_permissions.hpp"

#include <exception>
#include <expected>
#include <functional>

#include "core/command_registry.hpp"

namespace velkor::macos_permissions {

namespace {

constexpr std::string_view kStatusTaskFailed = "macOS permission status task failed: ";
constexpr std::string_view kRequestTaskFailed = "macOS permission request task failed: ";
constexpr std::string_view kSettingsTaskFailed = "打开 macOS 系统设置任务失败: ";

struct IdArgs {
  std::string id;
  static constexpr auto kArgs = std::tuple{command_arg("id", &IdArgs::id)};
};

// The dispatcher already runs every command on the blocking pool; a task that throws there answers the
// command's own text with the failure's, never an unexplained error.
template <typename T>
std::expected<T, std::string> guarded(std::string_view failed, const std::function<std::expected<T, std::string>()>& task) {
  try {
    return task();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(failed) + e.what());
  } catch (...) {
    return std::unexpected(std::string(failed) + "unknown error");
  }
}

}  // namespace

Json to_json(const MacosPermissionReport& report) {
  return records::write_record<app::toolbar_answers::fields::kPermissionReportRec>(report);
}

MacosPermissionReport report() { return MacosPermissionReport{}; }

void register_macos_permission_commands(CommandRegistry& registry) {
  registry.add_typed<NoArgs>("get_macos_permission_status", [](NoArgs) {
    return guarded<MacosPermissionReport>(kStatusTaskFailed, [] { return report(); });
  });
  // Nothing to request on this platform: the id is read (it must be a text) and the report is unchanged.
  registry.add_typed<IdArgs>("request_macos_permission", [](IdArgs) {
    return guarded<MacosPermissionReport>(kRequestTaskFailed, [] { return report(); });
  });
  registry.add_typed<IdArgs>("open_macos_permission_settings", [](IdArgs) {
    return guarded<void>(kSettingsTaskFailed,
                         [] { return std::expected<void, std::string>(std::unexpected(std::string(kUnsupportedSettingsText))); });
  });
}

}  // namespace velkor::macos_permissions
