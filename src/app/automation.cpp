#include "app/automation.hpp"

namespace velkor::app {

Automation::Automation(const std::filesystem::path& config_dir)
    : permissions_path_(config_dir / "tool_permissions.json"),
      loaded_(load_tool_permissions(permissions_path_)),
      gate_(AutomationGate::create()),
      permissions_(std::make_shared<Locked<ToolPermissions>>(loaded_)) {}

// Only this owner writes the cell, by a plain assignment that cannot fail inside the lock; the tolerant
// lock is never met poisoned.
ToolPermissions Automation::permissions() const { return *permissions_->lock(); }

std::function<ToolPermissions()> Automation::permission_reader() const {
  return [cell = permissions_] { return *cell->lock(); };
}

void Automation::set_permissions(const ToolPermissions& switches) { *permissions_->lock() = switches; }

}  // namespace velkor::app
