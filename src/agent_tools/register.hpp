#pragma once
// Registers the agent tools of this area into a registry, by the agent kind the registry serves:
//   every kind        memory_search, memory_recent, memory_session_context, knowledge_search
//   leader            request_user_input, leader::memory_update, memory_stats, task_dispatch, tenet_add,
//                     annotation_add, annotation_remove, annotation_search, workflow_run, workflow_validate
//   workflow design   request_user_input, workflow_run, workflow_validate, schedule_cron, the UI-map and
//                     experience tools, workflow_memory_update
//   application       request_user_input, memory_stats, task_dispatch, tenet_add, workflow_run,
//                     workflow_validate, schedule_cron

#include <memory>

#include "agent_tools/interaction_tools.hpp"
#include "agent_tools/knowledge_tool.hpp"
#include "agent_tools/memory_journal.hpp"
#include "agent_tools/memory_tools.hpp"
#include "agent_tools/process_tools.hpp"
#include "agent_tools/experience_library.hpp"
#include "agent_tools/ui_maps.hpp"
#include "tools/registry.hpp"

namespace velkor::agent_tools {

enum class AgentKind { Exec, Leader, WorkflowDesign, Application };

struct AgentToolServices {
  MemoryToolServices memory;
  JournalServices journals;
  InteractionServices interaction;
  std::shared_ptr<KnowledgeEngineSlot> knowledge;
  ExperienceServices experiences;
  ui_maps::UiMapServices ui_maps;
  std::shared_ptr<WorkflowBackendSlot> workflow_backend = std::make_shared<WorkflowBackendSlot>();
};

void register_agent_tools(tools::ToolRegistry& registry, std::shared_ptr<const AgentToolServices> services,
                          AgentKind kind);

}  // namespace velkor::agent_tools
