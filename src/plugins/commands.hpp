#pragma once
// The fifteen frontend commands of plugin apps, over the application's components.

#include <memory>

#include "app/application_fwd.hpp"
#include "app/emitter.hpp"
#include "core/run_inbox.hpp"
#include "core/signals.hpp"
#include "core/command_registry.hpp"
#include "utils/cancel.hpp"

namespace velkor::app {
class WindowShell;
}  // namespace velkor::app
namespace velkor::app::run {
class RunService;
}  // namespace velkor::app::run

namespace velkor::plugins {

struct PluginRunDeps;

// The plugin runs' view of the application: its apps root, its two sets of running plugins, one plugin
// gate, its lease, signals and tools, the run stage the run service lends (`runs`: the application's
// member, Application::runs(), which outlives the deps), the leader's model, the main window for the
// runs' prompts, and the program's shutdown switch (`closing`), which ends those prompts' waits.
std::shared_ptr<PluginRunDeps> plugin_run_deps(app::Services& services, const SharedSignals& signals, const RunInbox& inbox,
                                               const CancelFlag& closing,
                                               const app::EventSources& events, app::Automation& automation,
                                               app::Workflows& workflows, app::Appearance& appearance,
                                               std::shared_ptr<app::WindowShell> shell,
                                               const std::shared_ptr<app::run::RunService>& runs);

// theme_snapshot_save writes `appearance`'s theme, which must outlive the registry.
void register_plugin_commands(CommandRegistry& registry, app::Appearance& appearance,
                              std::shared_ptr<PluginRunDeps> runs);

}  // namespace velkor::plugins
