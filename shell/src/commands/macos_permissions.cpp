#include "src/commands/macos_permissions.hpp"

#include <exception>
#include <expected>
#include <functional>

#include "core/command_registry.hpp"
#include "core/texts.hpp"

namespace velkor::macos_permissions {

namespace {

struct IdArgs {
  std::string id;
  static constexpr auto kArgs = std::tuple{command_arg("id", &IdArgs::id)};
};

// The dispatcher already runs every command on the blocking pool; a task that throws there answers the
// command's own text with the failure's, never an unexplained error.
template <typename T>
std::expected<T, std::string> guarded(TextCode failed, const std::function<std::expected<T, std::string>()>& task) {
  try {
    return task();
  } catch (const std::exception& e) {
    return std::unexpected(render(failed, {e.what()}));
  } catch (...) {
    return std::unexpected(render(failed, {"unknown error"}));
  }
}

}  // namespace

Json to_json(const MacosPermissionReport& report) {
  return records::write_record<app::toolbar_answers::fields::kPermissionReportRec>(report);
}

MacosPermissionReport report() { return MacosPermissionReport{}; }

void register_macos_permission_commands(CommandRegistry& registry) {
  registry.add_typed<NoArgs>("get_macos_permission_status", [](NoArgs) {
    return guarded<MacosPermissionReport>(TextCode::MacosStatusTaskFailed, [] { return report(); });
  });
  // Nothing to request on this platform: the id is read (it must be a text) and the report is unchanged.
  registry.add_typed<IdArgs>("request_macos_permission", [](IdArgs) {
    return guarded<MacosPermissionReport>(TextCode::MacosRequestTaskFailed, [] { return report(); });
  });
  registry.add_typed<IdArgs>("open_macos_permission_settings", [](IdArgs) {
    return guarded<void>(TextCode::MacosSettingsTaskFailed, [] {
      return std::expected<void, std::string>(std::unexpected(render(TextCode::MacosSettingsUnsupported)));
    });
  });
}

}  // namespace velkor::macos_permissions
