#pragma once
// What decides whether a tool may act: the automation gate (the execution lease and the desktop's
// automation switch) and the user's tool-permission switches with the file they are kept in.

#include <filesystem>
#include <functional>
#include <memory>

#include "core/automation_gate.hpp"
#include "core/tool_permissions.hpp"
#include "utils/locked.hpp"

namespace velkor::app {

class Automation {
 public:
  // Reads the switches from `config_dir`'s tool_permissions.json (defaults when it is missing or broken).
  explicit Automation(const std::filesystem::path& config_dir);
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  const std::shared_ptr<AutomationGate>& gate() const { return gate_; }
  // For a test whose gate runs on a clock of its own: what took the gate before keeps the old one.
  void replace_gate(std::shared_ptr<AutomationGate> gate) { gate_ = std::move(gate); }
  const std::filesystem::path& permissions_path() const { return permissions_path_; }
  // The switches as they are now: what every run holds its next tool call to.
  ToolPermissions permissions() const;
  // The same read for a part that reads the switches at each call (a run's runtime, a plugin chat, the
  // workflow steps); it stays valid after this owner is gone.
  std::function<ToolPermissions()> permission_reader() const;
  // Replaces the switches for every run from its next tool call on (the file is its caller's to write).
  void set_permissions(const ToolPermissions& switches);
  // The switches as they were read at start-up.
  const ToolPermissions& loaded_permissions() const { return loaded_; }

 private:
  std::filesystem::path permissions_path_;
  ToolPermissions loaded_;
  std::shared_ptr<AutomationGate> gate_;
  std::shared_ptr<Locked<ToolPermissions>> permissions_;
};

}  // namespace velkor::app
