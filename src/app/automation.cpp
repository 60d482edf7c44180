/*
 * Reads the permission switches from the settings snapshot at each call and changes them by saving
 * the file first and republishing the settings second.
 */
#include "app/automation.hpp"

#include "app/settings_service.hpp"

namespace velkor::app {

Automation::Automation(std::shared_ptr<SettingsService> settings)
    : settings_(std::move(settings)), gate_(AutomationGate::create()) {}

const std::filesystem::path& Automation::permissions_path() const { return settings_->files().permissions; }

ToolPermissions Automation::permissions() const { return settings_->current()->permissions; }

std::function<ToolPermissions()> Automation::permission_reader() const {
  // Captures the shared settings pointer instead of `this`, which lets the reader outlive the
  // owner.
  return [settings = settings_] { return settings->current()->permissions; };
}

Status Automation::set_permissions(const ToolPermissions& switches) {
  const auto& path = permissions_path();
  if (path.empty()) {
    return fail(VelkorError::config("no tool_permissions.json is kept for these settings"));
  }
  // A failed save returns before the republish, so runs keep the old switches.
  if (auto saved = save_tool_permissions(path, switches); !saved) return saved;
  settings_->republish();
  return {};
}

}  // namespace velkor::app
