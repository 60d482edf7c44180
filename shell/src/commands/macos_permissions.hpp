#pragma once
// The system permissions desktop automation depends on where the platform asks the user for them (macOS:
// accessibility, screen recording, microphone, automation, files and folders). This build runs on Linux,
// which has no such permissions: the report says the platform is unsupported and lists nothing, a request
// changes nothing and answers the same report, and opening the system settings is refused. The pages show
// their permission notice and their permission section only for a supported platform.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/toolbar/toolbar_fields.hpp"
#include "utils/json.hpp"

namespace velkor {
class CommandRegistry;
}

namespace velkor::macos_permissions {

using MacosPermissionItem = app::toolbar_answers::PermissionItem;
using MacosPermissionReport = app::toolbar_answers::PermissionReport;

// The keys in their fixed order: platformSupported, permissions; each item id, status,
// requiredForWorkflow, title, description, settingsUrl.
Json to_json(const MacosPermissionReport& report);

// This platform's report: unsupported, no permissions.
MacosPermissionReport report();

// get_macos_permission_status, request_macos_permission {id} and open_macos_permission_settings {id}.
void register_macos_permission_commands(CommandRegistry& registry);

}  // namespace velkor::macos_permissions
