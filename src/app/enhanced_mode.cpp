#include "app/enhanced_mode.hpp"

#include <filesystem>
#include <tuple>
#include <utility>

#include "config/model_registry.hpp"
#include "core/command_registry.hpp"
#include "runtime/workflow_agent.hpp"
#include "session/session.hpp"
#include "app/app_state.hpp"
#include "app/shelf/shelf.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::shell::enhanced {
namespace {

using Answer = std::expected<Json, std::string>;

struct EnabledArgs {
  bool enabled = false;
  static constexpr auto kArgs = std::tuple{command_arg("enabled", &EnabledArgs::enabled)};
};

// Whether `[dravik]` has an access key. A missing configuration file is the defaults (no key); one that
// exists but cannot be read as a model configuration is an error the user must see.
std::expected<bool, std::string> dravik_configured(const AppState& state) {
  const auto& path = state.config_override_path;
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec)) return false;
  auto registry = config::ModelRegistry::from_toml(path.string());
  if (!registry) return std::unexpected(std::string(kDravikLoadFailedPrefix) + registry.error().to_string());
  return !trim_white_space(registry->dravik.api_key).empty();
}

Json status_view(bool enabled, bool configured) {
  return Json{{"enabled", enabled}, {"configured", configured}, {"status", "unsupported_platform"}};
}

// Nothing when the mode cannot be read.
std::optional<std::string> current_mode(const AppState& state) {
  auto mode = state.current_mode->read_checked();
  if (!mode) return std::nullopt;
  return std::string(**mode);
}

bool in_workflow_mode(const AppState& state) { return current_mode(state) == "workflow"; }

std::optional<bool> table_entry(AppState& state, const std::string& id) {
  auto table = state.workflow_enhanced_modes.lock_checked();
  if (!table) return std::nullopt;
  auto it = (*table)->find(id);
  if (it == (*table)->end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> conversation_mode(AppState& state, const std::string& id) {
  if (state.conversation_shelf) {
    if (auto shelf = state.conversation_shelf->state().lock_checked()) {
      if (auto it = (*shelf)->entries.find(id); it != (*shelf)->entries.end()) return it->second.mode;
    }
    if (auto mirror = state.conversation_shelf->read_mirror(id)) return std::move(mirror->first);
  }
  return std::nullopt;
}

std::expected<Json, std::string> get_mode(AppState& state) {
  auto configured = dravik_configured(state);
  if (!configured) return std::unexpected(std::move(configured.error()));
  bool enabled = false;
  if (in_workflow_mode(state)) {
    if (auto id = active_workflow_session_id(state)) {
      enabled = table_entry(state, *id).value_or(false);
    } else if (auto session = state.session.lock_checked()) {
      enabled = (*session)->pending_workflow_enhanced.value_or(false);
    }
  }
  state.workflow_enhanced_effective.exchange(enabled);
  return status_view(enabled, *configured);
}

std::expected<Json, std::string> set_mode(AppState& state, bool enabled) {
  auto configured = dravik_configured(state);
  if (!configured) return std::unexpected(std::move(configured.error()));
  if (state.signals.execution_stage() != kStageIdle) return std::unexpected(std::string(kBusyText));
  if (!in_workflow_mode(state)) return std::unexpected(std::string(kNotWorkflowText));
  if (auto id = active_workflow_session_id(state)) {
    {
      auto table = state.workflow_enhanced_modes.lock_checked();
      if (!table) return std::unexpected(table.error().to_string());
      (**table)[*id] = enabled;
    }
    if (auto session = state.session.lock_checked()) (*session)->pending_workflow_enhanced.reset();
  } else {
    auto session = state.session.lock_checked();
    if (!session) return std::unexpected(session.error().to_string());
    (*session)->pending_workflow_enhanced = enabled;
  }
  state.workflow_enhanced_effective.exchange(enabled);
  if (auto context = state.runtime.lock_checked()) {
    auto& agent = (*context)->workflow_agent;
    if (agent && agent->agent) agent->agent->set_enhanced_mode(enabled);
  }
  VLOG_INFO("[Workflow] enhanced mode {}", enabled ? "on" : "off");
  return status_view(enabled, *configured);
}

}  // namespace

std::optional<std::string> active_workflow_session_id(AppState& state) {
  if (!in_workflow_mode(state)) return std::nullopt;
  if (auto context = state.runtime.lock_checked()) {
    const auto& agent = (*context)->workflow_agent;
    if (agent && agent->agent) return agent->agent->session().id;
  }
  return workflow_backup_session_id(state);
}

std::optional<std::string> workflow_backup_session_id(AppState& state) {
  std::optional<std::string> backup;
  {
    auto session = state.session.lock_checked();
    if (!session) return std::nullopt;
    backup = (*session)->backup;
  }
  if (!backup) return std::nullopt;
  auto parsed = session::Session::from_json_text(*backup);
  if (!parsed) return std::nullopt;
  std::string id = parsed->id;
  if (conversation_mode(state, id) == "workflow" || table_entry(state, id).has_value()) return id;
  return std::nullopt;
}

void clear_pending_workflow_enhanced_mode(AppState& state) {
  if (auto session = state.session.lock_checked()) (*session)->pending_workflow_enhanced.reset();
}

bool bind_workflow_enhanced_mode_to_session(AppState& state, const std::string& session_id,
                                            const std::optional<std::string>& previous_id) {
  std::optional<bool> pending;
  if (auto session = state.session.lock_checked()) pending = std::exchange((*session)->pending_workflow_enhanced, std::nullopt);
  bool result = false;
  if (previous_id) {
    if (auto table = state.workflow_enhanced_modes.lock_checked()) {
      if (auto it = (*table)->find(*previous_id); it != (*table)->end()) {
        result = it->second;
        (*table)->erase(it);
      }
    }
  } else {
    result = pending.value_or(false);
  }
  if (auto table = state.workflow_enhanced_modes.lock_checked()) (**table)[session_id] = result;
  state.workflow_enhanced_effective.exchange(result);
  return result;
}

void register_enhanced_mode_commands(CommandRegistry& registry, AppState& state) {
  registry.add_typed<NoArgs>("get_workflow_enhanced_mode", [&state](NoArgs) { return get_mode(state); });
  registry.add_typed<EnabledArgs>("set_workflow_enhanced_mode",
                                  [&state](EnabledArgs a) { return set_mode(state, a.enabled); });
}

}  // namespace velkor::shell::enhanced
