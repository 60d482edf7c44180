// A tool run by hand, and the end of a background process.
#include "app/interaction/interaction_fields.hpp"
#include "core/automation_gate.hpp"
#include "core/texts.hpp"
#include "src/interaction/interaction.hpp"
#include "tools/background_ledger.hpp"
#include "tools/registry.hpp"
#include "utils/log.hpp"
#include "utils/uuid.hpp"

namespace velkor::app::interaction {}
namespace velkor::shell::interaction {
using namespace velkor::app;
using namespace velkor::app::interaction;

void to_json(Json& j, const ManualToolAnswer& run) { j = records::write_record<interaction_fields::kToolRunRec>(run); }

std::expected<ManualToolAnswer, std::string> Interaction::execute_tool(const std::string& tool_name, const Json& params) {
  if (!deps_.registry) return std::unexpected(render(TextCode::ToolRegistryNotReady));
  std::string owner = "manual-tool:" + new_uuid_v4();
  std::optional<AutomationLease> lease;
  // The declared family's resource; a name in a family's namespace is routed as that family's by the registry
  // whatever it was registered with, so it takes that family's lease.
  auto resource = tools::family_resource(deps_.registry->declared(tool_name).family);
  if (const auto namespaced = tools::family_by_namespace(tool_name); !resource && namespaced) {
    resource = tools::family_resource(*namespaced);
  }
  if (resource && deps_.gate) {
    auto granted = deps_.gate->try_acquire(*resource, LeaseKind::ManualTool, owner);
    if (!granted) {
      std::string busy = granted.error().to_string();
      VLOG_WARN("[resource-gate] 拒绝手动工具 {}: {}", tool_name, busy);
      return std::unexpected(std::move(busy));
    }
    lease.emplace(std::move(*granted));
  }
  const ToolPermissions switches = deps_.permissions ? deps_.permissions() : ToolPermissions{};
  const PermissionPolicy policy(switches);
  // A call by hand belongs to no run: it runs under its own manual owner, stopped by the stop switch
  // raised while it runs. The switch stays raised after a stop until the next run begins; that stop was
  // the stopped run's and does not end this call before it starts.
  const auto& stop_switch = deps_.registry->cancel_flag();
  const tools::ToolRun call{.stop = stop_switch ? stop_switch->call_token() : std::stop_token(),
                            .execution_owner = std::move(owner)};
  auto outcome = deps_.registry->execute_with_permission(policy, tool_name, params, call);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return ManualToolAnswer{{.success = outcome->success,
                           .output = outcome->output.value_or(std::string()),
                           .failure_text = outcome->error.value_or(std::string())}};
}

Answer Interaction::kill_background_task(const std::string& id) {
  if (deps_.ledger == nullptr) return std::unexpected(render(TextCode::BackgroundTaskMissing, {id}));
  auto outcome = deps_.ledger->kill_one(id);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  const std::string status =
      render(outcome->already_exited ? TextCode::BackgroundTaskExited : TextCode::BackgroundTaskKilled);
  VLOG_INFO("[BG] kill_background_task {}: pid={} {}", id, outcome->task.pid, status);
  return render(TextCode::BackgroundTaskEnded, {id, outcome->task.command, std::to_string(outcome->task.pid), status});
}

}  // namespace velkor::shell::interaction
