#pragma once
// What decides whether a tool may act: the automation gate (the execution lease and the desktop's
// automation switch) and the user's tool-permission switches. The switches have one truth, the settings
// snapshot: it reads them from tool_permissions.json at start, again after set_permissions wrote the file,
// and again when another program changed the file (the settings watcher); every run, gate and page reads
// that snapshot through this owner.

#include <filesystem>
#include <functional>
#include <memory>

#include "core/automation_gate.hpp"
#include "core/tool_permissions.hpp"
#include "utils/error.hpp"

namespace velkor::app {

class SettingsService;

class Automation {
 public:
  // Over the settings whose snapshot carries the switches (defaults when the file is missing or broken);
  // never null.
  explicit Automation(std::shared_ptr<SettingsService> settings);
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  const std::shared_ptr<AutomationGate>& gate() const { return gate_; }
  // For a test whose gate runs on a clock of its own: what took the gate before keeps the old one.
  void replace_gate(std::shared_ptr<AutomationGate> gate) { gate_ = std::move(gate); }
  // tool_permissions.json of the configuration folder; empty when the settings keep no such file.
  const std::filesystem::path& permissions_path() const;
  // The switches as they are now: what every run holds its next tool call to.
  ToolPermissions permissions() const;
  // The same read for a part that reads the switches at each call (a run's runtime, a plugin chat, the
  // workflow steps); it stays valid after this owner is gone.
  std::function<ToolPermissions()> permission_reader() const;
  // Writes the switches whole (a temporary file renamed over the old one, so a crash never leaves a torn
  // file) and publishes them: every run holds its next tool call to them. When the file cannot be written
  // nothing changes and the failure says why.
  [[nodiscard]] Status set_permissions(const ToolPermissions& switches);

 private:
  std::shared_ptr<SettingsService> settings_;
  std::shared_ptr<AutomationGate> gate_;
};

}  // namespace velkor::app
