#include "src/commands.hpp"

#include "annotation/commands.hpp"
#include "custom_agents/commands.hpp"
#include "knowledge/commands.hpp"
#include "mcp/commands.hpp"
#include "memory/memory_commands.hpp"
#include "memory/tenet_commands.hpp"
#include "skill/commands.hpp"
#include "src/app_state.hpp"
#include "src/interaction/commands.hpp"
#include "src/schedules.hpp"
#include "src/shelf/commands.hpp"
#include "store/db.hpp"
#include "utils/paths.hpp"
#include "tools/background_task_commands.hpp"
#include "tools/catalogue.hpp"
#include "tools/tool_services.hpp"
#include "wfengine/chat_agent_commands.hpp"
#include "wfengine/engine_runs.hpp"
#include "wfengine/layout_commands.hpp"
#include "wfengine/schedule_commands.hpp"
#include "wfengine/trace_commands.hpp"
#include "wfengine/workflow_commands.hpp"
#include "workflow/store.hpp"

namespace velkor::shell {

void register_application_commands(CommandRegistry& registry, AppState& state) {
  annotation::register_annotation_commands(registry);
  tools::register_tools_commands(registry, std::make_shared<const ToolRegistry>(state.tool_registry.clone()));
  tools::register_background_task_commands(registry, *state.services.tools->ledger);
  if (state.services.database) memory::register_memory_commands(registry, *state.services.database);
  memory::register_tenet_commands(registry);
  knowledge::register_knowledge_commands(
      registry, std::make_shared<knowledge::KnowledgeCommands>(knowledge_docs_root(), knowledge_index_dir()));
  skill::register_skill_commands(registry, std::make_shared<skill::SkillCommands>());
  custom_agents::register_custom_agent_commands(registry, std::make_shared<custom_agents::CustomAgentStore>());
  if (state.services.mcp) mcp::register_mcp_commands(registry, state.services.mcp);
  shelf::register_shelf_commands(registry, state.conversation_shelf);
  interaction::register_interaction_commands(registry, state);
  auto app_tools = std::make_shared<const ToolRegistry>(state.tool_registry.clone());
  wfengine::register_workflow_commands(
      registry, wfengine::WindowRunDeps{.engine = state.workflow_engine,
                                        .signals = state.signals,
                                        .gate = state.automation_gate,
                                        .app_tools = app_tools,
                                        .tasks = state.workflow_runs,
                                        .bind = [app_tools](wfengine::WorkflowEngine& engine) {
                                          wfengine::inject_workflow_runtime(engine, *app_tools);
                                        }});
  wfengine::register_layout_commands(registry, workspace_root());
  wfengine::register_chat_agent_commands(
      registry, state.chat_agents, [engine = state.workflow_engine](const wfengine::StoreBody& body) {
        return body(engine->store());
      });
  wfengine::register_schedule_commands(registry, state.schedules->service());
  wfengine::register_trace_commands(registry, [engine = state.workflow_engine] { return engine->store().root(); });
}

}  // namespace velkor::shell
