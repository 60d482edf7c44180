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
#include "app/pending_services.hpp"
#include "app/run/run_service.hpp"
#include "app/shelf/shelf.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::app::enhanced {
namespace {

// Whether `[dravik]` has an access key. A missing configuration file is the defaults (no key); one that
// exists but cannot be read as a model configuration is an error the user must see.
std::expected<bool, CodedError> dravik_configured(const ModeDeps& deps) {
  const auto& path = deps.config_file;
  if (path.empty() || !deps.settings) return false;
  const auto config = deps.settings->current()->config;
  // The file searched first is the one in use whenever it exists.
  if (config->file_in_use() != path) return false;
  auto registry = config->file_registry();
  if (!registry) return std::unexpected(coded(TextCode::EnhancedDravikUnreadable, registry.error().to_string()));
  return !trim_white_space(registry->dravik.api_key).empty();
}

ModeView status_view(bool enabled, bool configured) {
  return ModeView{.enabled = enabled, .configured = configured, .status = "unsupported_platform"};
}

// Nothing when the mode cannot be read.
// The run service, when there is one.
run::RunService* runs(const ModeDeps& deps) { return deps.run ? deps.run() : nullptr; }

// Nothing when the mode cannot be read.
std::optional<std::string> current_mode(const ModeDeps& deps) {
  auto* service = runs(deps);
  return service ? service->mode() : std::nullopt;
}

bool in_workflow_mode(const ModeDeps& deps) { return current_mode(deps) == "workflow"; }

std::optional<bool> table_entry(const ModeDeps& deps, const std::string& id) {
  auto* service = runs(deps);
  return service ? service->enhanced_for(id) : std::nullopt;
}

std::optional<std::string> conversation_mode(const ModeDeps& deps, const std::string& id) {
  if (deps.shelf) {
    if (auto entry = deps.shelf->shelved_entry(id)) return std::move(entry->mode);
    if (auto mirror = deps.shelf->read_mirror(id)) return std::move(mirror->first);
  }
  return std::nullopt;
}

}  // namespace

std::expected<ModeView, CodedError> get_mode(const ModeDeps& deps) {
  auto configured = dravik_configured(deps);
  if (!configured) return std::unexpected(std::move(configured.error()));
  bool enabled = false;
  if (in_workflow_mode(deps)) {
    if (auto id = active_workflow_session_id(deps)) {
      enabled = table_entry(deps, *id).value_or(false);
    } else {
      auto* service = runs(deps);
      enabled = service && service->pending_workflow_enhanced().value_or(false);
    }
  }
  if (auto* service = runs(deps)) service->set_enhanced_effective(enabled);
  return status_view(enabled, *configured);
}

std::expected<ModeView, CodedError> set_mode(const ModeDeps& deps, bool enabled) {
  auto configured = dravik_configured(deps);
  if (!configured) return std::unexpected(std::move(configured.error()));
  if (deps.signals.execution_stage() != kStageIdle) return std::unexpected(coded(TextCode::EnhancedBusy));
  if (!in_workflow_mode(deps)) return std::unexpected(coded(TextCode::EnhancedNotWorkflow));
  auto* service = runs(deps);
  if (!service) return std::unexpected(coded(TextCode::PoisonedLock));
  if (auto id = active_workflow_session_id(deps)) {
    if (!service->set_enhanced_for(*id, enabled)) return std::unexpected(coded(TextCode::PoisonedLock));
    (void)service->keep_pending_workflow_enhanced(std::nullopt);
  } else if (!service->keep_pending_workflow_enhanced(enabled)) {
    return std::unexpected(coded(TextCode::PoisonedLock));
  }
  service->set_enhanced_effective(enabled);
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
  auto* service = runs(deps);
  const std::optional<session::SessionText> backup = service ? service->backed_up_conversation() : std::nullopt;
  if (!backup) return std::nullopt;
  auto parsed = session::Session::from_json_text(*backup);
  if (!parsed) return std::nullopt;
  std::string id = parsed->id;
  if (conversation_mode(deps, id) == "workflow" || table_entry(deps, id).has_value()) return id;
  return std::nullopt;
}

void clear_pending_workflow_enhanced_mode(const ModeDeps& deps) {
  if (auto* service = runs(deps)) (void)service->keep_pending_workflow_enhanced(std::nullopt);
}

bool bind_workflow_enhanced_mode_to_session(const ModeDeps& deps, const std::string& session_id,
                                            const std::optional<std::string>& previous_id) {
  auto* service = runs(deps);
  if (!service) return false;
  const std::optional<bool> pending = service->take_pending_workflow_enhanced();
  bool result = false;
  if (previous_id) {
    result = service->take_enhanced_for(*previous_id).value_or(false);
  } else {
    result = pending.value_or(false);
  }
  (void)service->set_enhanced_for(session_id, result);
  service->set_enhanced_effective(result);
  return result;
}

}  // namespace velkor::app::enhanced
