#include "semantic_desktop/entry.hpp"

#include <array>

#include "desktop/client.hpp"
#include "semantic_desktop/action_replay.hpp"
#include "semantic_desktop/candidate_tool.hpp"
#include "semantic_desktop/enhanced_step.hpp"
#include "semantic_desktop/execute_tool.hpp"
#include "semantic_desktop/target_tools.hpp"
#include "semantic_desktop/verification.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"

namespace velkor::semantic_desktop {
namespace {

using Branch = tools::ToolOutcome (*)(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                      const Json& arguments, const CallerRun& caller);

struct SemanticTool {
  std::string_view name;
  bool acting;  // makes the remembered captures stale before it runs
  Branch branch;
};

constexpr std::array<SemanticTool, 8> kTools = {{
    {kTargetsListTool, false, targets_list_tool},
    {kTargetBindTool, true, target_bind_tool},
    {kSemanticObserveTool, false, semantic_observe_tool},
    {kSemanticCandidateTool, false, semantic_candidate_tool},
    {kSemanticExecuteTool, true, semantic_execute_tool},
    {kSemanticActionTool, true, semantic_action_tool},
    {kAgentStepTool, true, agent_step_tool},
    {kVerifyStateTool, false, verify_state_tool},
}};

}  // namespace

tools::ToolOutcome succeed_with(const Json& value) {
  return ToolResult{.success = true, .output = dump_compact(value), .error = std::nullopt, .exit_code = 0};
}

tools::ToolOutcome answer_failed(std::string text) { return ToolResult::failure(std::move(text)); }

tools::ToolOutcome fail_with(std::string text) { return std::unexpected(std::move(text)); }

Status spend_remembered_captures(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                 const tools::DesktopClient& client) {
  if (const auto& own = backend.handles().capture_invalidation()) return own(client);
  // A handle without a state of its own has the family's pixel tools remember captures in the family's
  // client, not in a state made for the handle here.
  if (const auto& services = registry.services(); services && services->desktop_family) {
    return services->desktop_family->invalidate_captures(client);
  }
  if (client.state()) return desktop::DesktopClient(client.state()).invalidate_captures();
  return {};
}

std::optional<SemanticBackend> working_copy(const tools::ToolRegistry& registry) {
  const auto& installed = registry.semantic_backend();
  if (!installed || !installed->handles) return std::nullopt;
  return SemanticBackend(installed->handles, registry.signals());
}

tools::ToolOutcome execute_semantic_desktop_tool(const tools::ToolRegistry& registry, std::string_view name,
                                                 const Json& arguments, const tools::ToolRun& run) {
  const auto copy = working_copy(registry);
  if (!copy) return answer_failed(std::string(kNoSemanticAdapter));
  const SemanticBackend& backend = *copy;

  const auto tool = std::ranges::find(kTools, name, &SemanticTool::name);
  if (tool == kTools.end()) return answer_failed(std::string(kUnknownSemanticTool) + std::string(name));

  if (tool->acting) {
    // A capture taken before a semantic action must not be clicked afterwards.
    if (const auto client = registry.desktop_client()) {
      if (auto done = spend_remembered_captures(backend, registry, *client); !done) {
        return fail_with(done.error().to_string());
      }
    }
  }
  return tool->branch(backend, registry, arguments, CallerRun{.owner = run.execution_owner, .stop = run.stop});
}

}  // namespace velkor::semantic_desktop
