#include "app/enhanced_mode.hpp"

#include <filesystem>
#include <tuple>
#include <utility>

#include "app/enhanced_mode_fields.hpp"
#include "app/settings_service.hpp"
#include "config/config_source.hpp"
#include "runtime/workflow_agent.hpp"
#include "session/session.hpp"
#include "app/agent_access.hpp"
#include "app/shelf/shelf.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::app::enhanced {
namespace {

// Whether `[dravik]` has an access key, in the configuration in use (where the settings page keeps it and
// the decision clients read it). No configuration file is the defaults (no key); one that exists but cannot
// be read as a model configuration is an error the user must see.
std::expected<bool, CodedError> dravik_configured(const ModeDeps& deps) {
  if (deps.config_file.empty() || !deps.settings) return false;
  const auto config = deps.settings->current()->config;
  if (!config->file_in_use()) return false;
  auto registry = config->file_registry();
  if (!registry) return std::unexpected(coded(TextCode::EnhancedDravikUnreadable, registry.error().to_string()));
  return !trim_white_space(registry->dravik.api_key).empty();
}

ModeView status_view(bool enabled, bool configured) {
  return ModeView{.enabled = enabled, .configured = configured, .status = "unsupported_platform"};
}

// Nothing when the mode cannot be read.
std::optional<std::string> current_mode(const ModeDeps& deps) { return deps.mode ? deps.mode() : std::nullopt; }

bool in_workflow_mode(const ModeDeps& deps) { return current_mode(deps) == "workflow"; }

std::optional<std::string> conversation_mode(const ModeDeps& deps, const std::string& id) {
  if (deps.shelf) {
    if (auto entry = deps.shelf->shelved_entry(id)) return std::move(entry->mode);
    if (auto mirror = deps.shelf->read_mirror(id)) return std::move(mirror->first);
  }
  return std::nullopt;
}

}  // namespace

// ---- the state ----

std::optional<bool> EnhancedModes::chosen_for(const std::string& session_id) const {
  auto cells = cells_.lock();
  auto it = cells->chosen.find(session_id);
  if (it == cells->chosen.end()) return std::nullopt;
  return it->second;
}

void EnhancedModes::choose_for(const std::string& session_id, bool on) { cells_.lock()->chosen[session_id] = on; }

std::optional<bool> EnhancedModes::pending() const { return cells_.lock()->pending; }

void EnhancedModes::keep_pending(std::optional<bool> choice) { cells_.lock()->pending = choice; }

bool EnhancedModes::effective() const { return effective_.load(); }

void EnhancedModes::set_effective(bool on) { effective_.store(on); }

void EnhancedModes::leave_workflow() {
  effective_.store(false);
  keep_pending(std::nullopt);
}

bool EnhancedModes::bind(const std::string& session_id, const std::optional<std::string>& previous_id) {
  bool result = false;
  {
    auto cells = cells_.lock();
    const std::optional<bool> pending = std::exchange(cells->pending, std::nullopt);
    if (previous_id) {
      if (auto it = cells->chosen.find(*previous_id); it != cells->chosen.end()) {
        result = it->second;
        cells->chosen.erase(it);
      }
    } else {
      result = pending.value_or(false);
    }
    cells->chosen[session_id] = result;
  }
  effective_.store(result);
  return result;
}

// ---- the rules ----

std::expected<ModeView, CodedError> get_mode(const ModeDeps& deps) {
  auto configured = dravik_configured(deps);
  if (!configured) return std::unexpected(std::move(configured.error()));
  bool enabled = false;
  if (in_workflow_mode(deps)) {
    if (auto id = active_workflow_session_id(deps)) {
      enabled = deps.modes->chosen_for(*id).value_or(false);
    } else {
      enabled = deps.modes->pending().value_or(false);
    }
  }
  deps.modes->set_effective(enabled);
  return status_view(enabled, *configured);
}

std::expected<ModeView, CodedError> set_mode(const ModeDeps& deps, bool enabled) {
  auto configured = dravik_configured(deps);
  if (!configured) return std::unexpected(std::move(configured.error()));
  if (deps.signals.execution_stage() != kStageIdle) return std::unexpected(coded(TextCode::EnhancedBusy));
  if (!in_workflow_mode(deps)) return std::unexpected(coded(TextCode::EnhancedNotWorkflow));
  if (auto id = active_workflow_session_id(deps)) {
    deps.modes->choose_for(*id, enabled);
    deps.modes->keep_pending(std::nullopt);
  } else {
    deps.modes->keep_pending(enabled);
  }
  deps.modes->set_effective(enabled);
  (void)deps.agents.with_workflow([enabled](runtime::WorkflowAgent& agent) { agent.set_enhanced_mode(enabled); });
  VLOG_INFO("[Workflow] enhanced mode {}", enabled ? "on" : "off");
  return status_view(enabled, *configured);
}

std::optional<std::string> active_workflow_session_id(const ModeDeps& deps) {
  if (!in_workflow_mode(deps)) return std::nullopt;
  std::optional<std::string> live;
  (void)deps.agents.with_workflow([&live](runtime::WorkflowAgent& agent) { live = agent.session().id; });
  if (live) return live;
  return workflow_backup_session_id(deps);
}

std::optional<std::string> workflow_backup_session_id(const ModeDeps& deps) {
  const std::optional<session::SessionText> backup = deps.backed_up_conversation ? deps.backed_up_conversation() : std::nullopt;
  if (!backup) return std::nullopt;
  auto parsed = session::Session::from_json_text(*backup);
  if (!parsed) return std::nullopt;
  std::string id = parsed->id;
  if (conversation_mode(deps, id) == "workflow" || deps.modes->chosen_for(id).has_value()) return id;
  return std::nullopt;
}

}  // namespace velkor::app::enhanced
