#include "app/tool_areas.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "agent_tools/register.hpp"
#include "config/preferences.hpp"
#include "core/project.hpp"
#include "planner/planner_tools.hpp"
#include "skill/registry.hpp"
#include "skill/tools.hpp"
#include "app/services.hpp"
#include "app/settings_service.hpp"
#include "browser/shared_entry.hpp"
#include "browser_tools/cookie_vault.hpp"
#include "cloud_media/generation_tools.hpp"
#include "config/capability_resolution.hpp"
#include "config/config_source.hpp"
#include "mcp/pool.hpp"
#include "mcp/tools.hpp"
#include "tools/builtin/registrations.hpp"
#include "utils/data_folder.hpp"
#include "web_tools/http_request.hpp"
#include "web_tools/web_extract.hpp"
#include "web_tools/web_search.hpp"

namespace velkor::app {

namespace {

bool is_leader_or_builtin(ToolProfile profile) { return profile == ToolProfile::Leader || profile == ToolProfile::Builtin; }

agent_tools::AgentKind agent_kind(ToolProfile profile) {
  switch (profile) {
    case ToolProfile::Exec: return agent_tools::AgentKind::Exec;
    case ToolProfile::Leader: return agent_tools::AgentKind::Leader;
    case ToolProfile::WorkAgent: return agent_tools::AgentKind::WorkflowDesign;
    case ToolProfile::Builtin: return agent_tools::AgentKind::Application;
  }
  return agent_tools::AgentKind::Exec;
}


// One set for every registry, so the journals' locks and the knowledge engine are shared by all agents.
std::shared_ptr<const agent_tools::AgentToolServices> agent_tool_services(
    const Services& services, std::shared_ptr<agent_tools::WorkflowBackendSlot> workflow_backend) {
  auto s = std::make_shared<agent_tools::AgentToolServices>();
  if (workflow_backend) s->workflow_backend = std::move(workflow_backend);
  s->memory.database = services.database;
  s->memory.annotations = [file = services.annotations] { return annotation::AnnotationStore(*file); };
  const auto project_dir = active_project_dir(services);
  s->journals.project_journal = [project_dir, folder = services.folder] {
    return active_memory_md_path(folder->data(), project_dir());
  };
  s->journals.workflow_journal = [folder = services.folder] { return folder->data() / "workflow-memory.md"; };
  s->interaction.project_dir = project_dir;
  s->interaction.annotations = [file = services.annotations] { return annotation::AnnotationStore(*file); };
  s->interaction.database = services.database;
  s->knowledge = std::make_shared<agent_tools::KnowledgeEngineSlot>([folder = services.folder] { return folder->knowledge_docs_root(); },
                                                                    [folder = services.folder] { return folder->knowledge_index_dir(); });
  s->experiences.plugin_root = [folder = services.folder] { return folder->plugin_root(); };
  s->ui_maps.plugin_root = [folder = services.folder] { return folder->plugin_root(); };
  return s;
}

// The planner, memory, knowledge, workflow, experience, UI-map, annotation, tenet and user-input tools.
void add_agent_tool_areas(std::vector<AreaTools>& areas, const Services& services,
                          std::shared_ptr<agent_tools::WorkflowBackendSlot> workflow_backend) {
  areas.emplace_back([agent = agent_tool_services(services, std::move(workflow_backend))](tools::ToolRegistry& registry, ToolProfile profile) {
    agent_tools::register_agent_tools(registry, agent, agent_kind(profile));
  });
  planner::PlannerServices planner_services{
      .project_root = [folder = services.folder] { return folder->project_root(); },
      .data_dir = services.folder->data(),
      .project_dir = active_project_dir(services),
  };
  areas.emplace_back([planner_services](tools::ToolRegistry& registry, ToolProfile profile) {
    if (is_leader_or_builtin(profile)) planner::register_planner_tools(registry, planner_services);
  });
}

}  // namespace

std::function<std::string()> active_project_dir(const Services& services) {
  return [settings = services.settings] { return settings->current()->preferences.project_dir; };
}

std::vector<AreaTools> application_tool_areas(const Services& services,
                                              std::shared_ptr<agent_tools::WorkflowBackendSlot> workflow_backend) {
  std::vector<AreaTools> areas;
  // The web tools are base tools of every profile; one set of services serves all registries.
  // Requests that ask for cookies send what the agent's browser holds for the host (the cookie vault).
  auto http_services = web::default_http_request_services(services.folder->data());
  http_services.cookie_header_for = browser_tools::vault_cookie_header;
  auto http = std::make_shared<const web::HttpRequestServices>(std::move(http_services));
  // The search-source binding comes from the configuration in use, not the default file.
  auto search_binding = [config = services.settings->config_source()] {
    return config::resolve_search_source_binding_from_disk(config);
  };
  auto extract_services = web::default_extract_services();
  extract_services.search_binding = search_binding;
  extract_services.browser = browser::shared::render_page_text;
  extract_services.fetch.cookie_header_for = browser_tools::vault_cookie_header;
  auto extract = std::make_shared<const web::ExtractServices>(std::move(extract_services));
  auto search_services = web::default_web_search_services(extract->fetch);
  search_services.search_binding = search_binding;
  auto search = std::make_shared<const web::WebSearchServices>(std::move(search_services));
  areas.emplace_back([http, extract, search](tools::ToolRegistry& registry, ToolProfile) {
    web::register_web_search_tool(registry, search);
    web::register_web_extract_tool(registry, extract);
    web::register_http_request_tool(registry, *http);
  });
  // The generation tools over the configuration in use, one client cache for all registries.
  auto generation = std::make_shared<const tools::builtin::generation::GenerationServices>(
      tools::builtin::generation::default_generation_services(
          [config = services.settings->config_source()] { return config->registry(); },
          services.folder->generated()));
  areas.emplace_back([generation](tools::ToolRegistry& registry, ToolProfile) {
    tools::builtin::generation::register_generation_tools(registry, generation);
  });
  // The skill tools over the skill folders, read at each call. The MCP skill, which the prompt names as the
  // place to find the servers' tools, answers with them after its text.
  auto skills = std::make_shared<const skill::SkillRegistry>(skill::default_skill_folders(services.folder->plugin_root()));
  areas.emplace_back([skills, pool = services.mcp](tools::ToolRegistry& registry, ToolProfile) {
    registry.register_tool(tools::defined_tool(
        "skill_query", ToolCategory::General,
        [skills](const Json& arguments, const tools::ToolCtx&) -> tools::ToolOutcome {
          return skill::skill_query_tool(*skills, arguments);
        }));
    tools::ToolDef read = tools::defined_tool(
        "skill_read", ToolCategory::General,
        [skills, pool](const Json& arguments, const tools::ToolCtx&) -> tools::ToolOutcome {
          ToolResult answer = skill::skill_read_tool(*skills, arguments);
          const auto skill = arguments.is_object() ? arguments.find("skill") : arguments.end();
          if (pool && answer.success && skill != arguments.end() && skill->is_string() &&
              skill->get_ref<const std::string&>() == mcp::kToolsSkill) {
            answer.output = answer.output.value_or("") + "\n\n" + mcp::tools_overview(*pool);
          }
          return answer;
        });
    // Listing may start the servers.
    if (pool) {
      read.declared.timeout = std::max(read.declared.timeout, std::chrono::ceil<std::chrono::seconds>(
                                                                  pool->list_tools_bound(mcp::kOverviewListTimeout)));
    }
    registry.register_tool(std::move(read));
  });
  add_agent_tool_areas(areas, services, std::move(workflow_backend));
  return areas;
}

}  // namespace velkor::app
