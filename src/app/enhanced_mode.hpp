#pragma once
// The workflow enhanced mode: a per-conversation switch that, when on, lets the workflow agent's semantic
// desktop tools hand the choice among candidate actions to the decision service. A value chosen before the
// conversation has an id is held as pending until its first run binds it. Nothing here is written to disk:
// every conversation starts with the switch off after a restart.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/signals.hpp"
#include "core/texts.hpp"
#include "utils/json.hpp"
#include "utils/locked.hpp"

namespace velkor::app {
class AgentAccess;
class SettingsService;
namespace run {
class RunService;
}
namespace shelf {
class Shelf;
}
}  // namespace velkor::app

namespace velkor::app::enhanced {

struct ModeView;

// What the switch reads and keeps. The referenced cells outlive every user of these deps.
struct ModeDeps {
  // The configuration file whose `[dravik]` key makes the switch usable.
  std::filesystem::path config_file;
  // Its published reading; the switch reads no file itself.
  std::shared_ptr<SettingsService> settings;
  // The owner of the mode, of each conversation's switch, of the one the next workflow run applies, of the
  // pending choice and of the backed-up conversation (the run service), asked for them at each call; null
  // once it is gone (the switch then answers as over a poisoned cell).
  std::function<run::RunService*()> run;
  // The workflow agent.
  AgentAccess& agents;
  SharedSignals signals;
  // The shelf the conversations' stored modes are read from; may be null.
  const std::shared_ptr<shelf::Shelf>& shelf;
};

// The workflow conversation the switch refers to: the workflow agent's session in workflow mode, else the
// backed-up conversation when it is one. None outside workflow mode.
std::optional<std::string> active_workflow_session_id(const ModeDeps& deps);
// The backed-up active conversation's id when its mode is "workflow" or it already has a switch.
std::optional<std::string> workflow_backup_session_id(const ModeDeps& deps);
// Forgets a pending choice (the shelf calls it when it resumes or switches conversations).
void clear_pending_workflow_enhanced_mode(const ModeDeps& deps);
// Gives a new workflow agent its switch: the previous conversation's (moved to the new id) when there is a
// previous id, else the pending choice. Answers the switch now in force, which is also the effective one.
bool bind_workflow_enhanced_mode_to_session(const ModeDeps& deps, const std::string& session_id,
                                            const std::optional<std::string>& previous_id);

// get_workflow_enhanced_mode: {"enabled", "configured", "status"} of the conversation the switch refers to.
// Refused (EnhancedDravikUnreadable) when the model configuration in use cannot be read.
[[nodiscard]] std::expected<ModeView, CodedError> get_mode(const ModeDeps& deps);
// set_workflow_enhanced_mode: refused while a run is under way (EnhancedBusy) and outside workflow mode
// (EnhancedNotWorkflow).
[[nodiscard]] std::expected<ModeView, CodedError> set_mode(const ModeDeps& deps, bool enabled);

}  // namespace velkor::app::enhanced
