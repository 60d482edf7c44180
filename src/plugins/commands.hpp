#pragma once
// The fifteen frontend commands of plugin apps, over the application state.

#include <memory>

#include "core/command_registry.hpp"

namespace velkor::app {
class AppState;
class WindowShell;
}  // namespace velkor::app

namespace velkor::plugins {

struct PluginRunDeps;

// The plugin runs' view of the application: its apps root, its two sets of running plugins, one plugin
// gate, its lease, signals and tools, the leader's model, and the main window for the runs' prompts.
std::shared_ptr<PluginRunDeps> plugin_run_deps(app::AppState& state, std::shared_ptr<app::WindowShell> shell);

void register_plugin_commands(CommandRegistry& registry, app::AppState& state, std::shared_ptr<PluginRunDeps> runs);

}  // namespace velkor::plugins
