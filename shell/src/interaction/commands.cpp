#include "src/interaction/commands.hpp"

#include "config/config_source.hpp"
#include "core/command_registry.hpp"
#include "app/application.hpp"
#include "app/settings_service.hpp"
#include "utils/data_folder.hpp"
#include "src/interaction/interaction.hpp"
#include "app/interaction/refine.hpp"
#include "app/refine_deps.hpp"
#include "tools/tool_services.hpp"

namespace velkor::app::interaction {}
namespace velkor::shell::interaction {
using namespace velkor::app;
using namespace velkor::app::interaction;
namespace {

struct ActionArgs {
  std::string actionId;
  static constexpr auto kArgs = std::tuple{command_arg("actionId", &ActionArgs::actionId)};
};

struct SessionApprovalArgs {
  std::string actionId;
  std::string tool;
  static constexpr auto kArgs =
      std::tuple{command_arg("actionId", &SessionApprovalArgs::actionId), command_arg("tool", &SessionApprovalArgs::tool)};
};

struct PermissionArgs {
  bool fileAccess = false;
  bool webSearch = false;
  bool systemAutomation = false;
  static constexpr auto kArgs = std::tuple{command_arg("fileAccess", &PermissionArgs::fileAccess),
                                           command_arg("webSearch", &PermissionArgs::webSearch),
                                           command_arg("systemAutomation", &PermissionArgs::systemAutomation)};
};

struct UserInputArgs {
  std::string actionId;
  std::string value;
  static constexpr auto kArgs =
      std::tuple{command_arg("actionId", &UserInputArgs::actionId), command_arg("value", &UserInputArgs::value)};
};

struct ExecuteToolArgs {
  std::string toolName;
  Json params;
  static constexpr auto kArgs =
      std::tuple{command_arg("toolName", &ExecuteToolArgs::toolName), command_arg("params", &ExecuteToolArgs::params)};
};

struct TaskIdArgs {
  std::string id;
  static constexpr auto kArgs = std::tuple{command_arg("id", &TaskIdArgs::id)};
};

}  // namespace

std::shared_ptr<Interaction> make_application_interaction(const Services& services, const Approvals& approvals,
                                                          Automation& automation) {
  InteractionDeps deps;
  deps.permissions = automation.permission_reader();
  deps.set_permissions = [&automation](const ToolPermissions& switches) {
    return automation.set_permissions(switches);
  };
  deps.registry = services.tool_registry->snapshot();
  deps.gate = automation.gate();
  deps.ledger = services.tools ? services.tools->ledger.get() : nullptr;
  return std::make_shared<Interaction>(approvals, std::move(deps));
}

void register_interaction_commands(CommandRegistry& registry, std::shared_ptr<Interaction> in) {
  registry.add_typed<ActionArgs>("approve_pending", [in](ActionArgs a) { return in->approve_pending(a.actionId); });
  registry.add_typed<ActionArgs>("reject_pending", [in](ActionArgs a) { return in->reject_pending(a.actionId); });
  registry.add_typed<ActionArgs>("get_pending_details", [in](ActionArgs a) { return in->pending_details(a.actionId); });
  registry.add_typed<ActionArgs>("approve_once_security",
                                 [in](ActionArgs a) { return in->approve_once_security(a.actionId); });
  registry.add_typed<SessionApprovalArgs>("approve_session_security", [in](SessionApprovalArgs a) {
    return in->approve_session_security(a.actionId, a.tool);
  });
  registry.add_typed<ActionArgs>("reject_security", [in](ActionArgs a) { return in->reject_security(a.actionId); });
  registry.add_typed<PermissionArgs>("set_tool_permissions", [in](PermissionArgs a) {
    return in->set_tool_permissions(ToolPermissions{a.fileAccess, a.webSearch, a.systemAutomation});
  });
  registry.add_typed<UserInputArgs>("submit_user_input", [in](UserInputArgs a) {
    return in->submit_user_input(a.actionId, std::move(a.value));
  });
  registry.add_typed<ActionArgs>("reject_user_input", [in](ActionArgs a) { return in->reject_user_input(a.actionId); });
  registry.add_typed<ExecuteToolArgs>("execute_tool",
                                      [in](ExecuteToolArgs a) { return in->execute_tool(a.toolName, a.params); });
  registry.add_typed<TaskIdArgs>("kill_background_task", [in](TaskIdArgs a) { return in->kill_background_task(a.id); });
}

void register_interaction_commands(CommandRegistry& registry, const Services& services,
                                   const std::shared_ptr<run::RunService>& runs, Automation& automation,
                                   const Conversations& conversations, const Approvals& approvals) {
  register_interaction_commands(registry, make_application_interaction(services, approvals, automation));
  auto refine =
      std::make_shared<const SessionRefine>(application_refine_deps(services, runs, automation, conversations));
  registry.add_typed<NoArgs>("execute_session_refine", [refine](NoArgs) { return refine->run(); });
}

}  // namespace velkor::shell::interaction
