#pragma once
// The workflow enhanced mode: a per-conversation switch that, when on, lets the workflow agent's semantic
// desktop tools hand the choice among candidate actions to the decision service. A value chosen before the
// conversation has an id is held as pending until its first run binds it. The switch's state and its rules
// live here together; its owner asks the run service only what mode the next run is in and which
// conversation is backed up. Nothing here is written to disk: every conversation starts with the switch
// off after a restart.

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
#include "session/session_text.hpp"
#include "utils/json.hpp"
#include "utils/locked.hpp"

namespace velkor::app {
class AgentAccess;
class SettingsService;
namespace shelf {
class Shelf;
}
}  // namespace velkor::app
namespace velkor::app::enhanced {

struct ModeView;

// The switch's state and its rules in one place: each workflow conversation's choice, the choice made
// before a conversation had an id, and the switch the next workflow run applies. Thread-safe; one per
// application, handed to the run service, the shelf and the commands.
class EnhancedModes {
 public:
  // A conversation's choice; none when it has none.
  std::optional<bool> chosen_for(const std::string& session_id) const;
  void choose_for(const std::string& session_id, bool on);
  // The choice made while the workflow conversation had no id.
  std::optional<bool> pending() const;
  void keep_pending(std::optional<bool> choice);
  // The switch in force for the next workflow run.
  bool effective() const;
  void set_effective(bool on);
  // Leaving the workflow mode: the switch goes off and a pending choice is forgotten.
  void leave_workflow();
  // A new workflow agent's conversation takes its switch: `previous_id`'s (moved to the new id) when there
  // is a previous id, else the pending choice, which is used up. Answers the switch now in force.
  bool bind(const std::string& session_id, const std::optional<std::string>& previous_id);

 private:
  struct Cells {
    std::map<std::string, bool> chosen;
    std::optional<bool> pending;
  };
  mutable Locked<Cells> cells_;
  std::atomic<bool> effective_{false};
};

// What the switch's commands read. The referenced owners outlive every user of these deps.
struct ModeDeps {
  // The configuration override; empty for deps that read no configuration. The `[dravik]` key that makes
  // the switch usable is the one of the configuration in use, as the settings page edits it.
  std::filesystem::path config_file;
  // Its published reading; the switch reads no file itself.
  std::shared_ptr<SettingsService> settings;
  // The switch's state; never null.
  std::shared_ptr<EnhancedModes> modes;
  // The agent mode of the next run, and the backed-up conversation, as their owner (the run service)
  // answers them at each call; none when unreadable or gone.
  std::function<std::optional<std::string>()> mode;
  std::function<std::optional<session::SessionText>()> backed_up_conversation;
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

// get_workflow_enhanced_mode: {"enabled", "configured", "status"} of the conversation the switch refers to.
// Refused (EnhancedDravikUnreadable) when the model configuration in use cannot be read.
[[nodiscard]] std::expected<ModeView, CodedError> get_mode(const ModeDeps& deps);
// set_workflow_enhanced_mode: refused while a run is under way (EnhancedBusy) and outside workflow mode
// (EnhancedNotWorkflow).
[[nodiscard]] std::expected<ModeView, CodedError> set_mode(const ModeDeps& deps, bool enabled);

}  // namespace velkor::app::enhanced
