#include "app/automation.hpp"

namespace velkor::app {

Automation::Automation(const std::filesystem::path& config_dir)
    : permissions_path_(config_dir / "tool_permissions.json"),
      loaded_(load_tool_permissions(permissions_path_)),
      gate_(AutomationGate::create()),
      permissions_(std::make_shared<Locked<ToolPermissions>>(loaded_)) {}

}  // namespace velkor::app
