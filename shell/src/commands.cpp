#include "src/commands.hpp"

#include <optional>

#include "annotation/commands.hpp"
#include "cloud_media/voice_clone.hpp"
#include "core/automation_gate.hpp"
#include "agent/prompts_services.hpp"
#include "custom_agents/commands.hpp"
#include "custom_agents/store.hpp"
#include "dict_ocr/commands.hpp"
#include "knowledge/commands.hpp"
#include "mcp/commands.hpp"
#include "memory/memory_commands.hpp"
#include "memory/tenet_commands.hpp"
#include "skill/commands.hpp"
#include "app/application.hpp"
#include "app/run/live_agents.hpp"
#include "app/run/run_service.hpp"
#include "runtime/mode.hpp"
#include "runtime/runtime.hpp"
#include "utils/locked.hpp"
#include "app/settings_service.hpp"
#include "src/commands/config_settings.hpp"
#include "src/commands/decision_connection.hpp"
#include "src/commands/handoff_commands.hpp"
#include "src/commands/decision_settings.hpp"
#include "src/commands/browser_connection.hpp"
#include "browser/chrome_finder.hpp"
#include "app/data_dirs.hpp"
#include "app/relation_commands.hpp"
#include "app/settings_service.hpp"
#include "src/commands/hud_controls.hpp"
#include "src/commands/macos_permissions.hpp"
#include "src/commands/prefs.hpp"
#include "src/interaction/commands.hpp"
#include "app/schedules.hpp"
#include "src/commands/model_commands.hpp"
#include "src/commands/shelf_commands.hpp"
#include "store/db.hpp"
#include "utils/data_folder.hpp"
#include "tools/background_task_commands.hpp"
#include "tools/catalogue.hpp"
#include "tools/tool_services.hpp"
#include "wfengine/chat_agent_commands.hpp"
#include "wfengine/debug_commands.hpp"
#include "wfengine/engine_runs.hpp"
#include "wfengine/layout_commands.hpp"
#include "wfengine/schedule_commands.hpp"
#include "wfengine/trace_commands.hpp"
#include "wfengine/workflow_commands.hpp"
#include "workflow/debug_run.hpp"
#include "workflow/store.hpp"

namespace velkor::shell {
using namespace velkor::app;

namespace {

// A card as the agent's prompt and tool offer use it.
agent::CustomAgentCard agent_card(const custom_agents::CustomAgentConfig& card) {
  return agent::CustomAgentCard{.id = card.id, .l2_prompt = card.l2_prompt, .knowledge = card.knowledge,
                                .tools = custom_agents::tool_whitelist(card), .name = card.name};
}

}  // namespace

void register_application_commands(CommandRegistry& registry, Services& services, ModelState& model,
                                   const SharedSignals& signals, const RunInbox& inbox, run::LiveAgents& agents,
                                   const std::shared_ptr<run::RunService>& runs, Automation& automation,
                                   Workflows& workflows, PhoneDoor& phone, Conversations& conversations,
                                   const Approvals& approvals, const velkor::handoff::HiddenAgents& hidden_agents) {
  const DataFolder& folder = *services.folder;
  annotation::register_annotation_commands(registry, annotation::AnnotationStore(*services.annotations));
  tools::register_tools_commands(registry, services.tool_registry);
  tools::register_background_task_commands(registry, *services.tools->ledger);
  if (services.database) memory::register_memory_commands(registry, *services.database);
  memory::register_tenet_commands(registry, [dir = folder.memory()] { return memory::TenetStore::open_in(dir); });
  cloud_media::register_voice_commands(registry,
                                       cloud_media::default_voice_services(services.settings->config_source()));
  knowledge::register_knowledge_commands(
      registry, std::make_shared<knowledge::KnowledgeCommands>(folder.knowledge_docs_root(), folder.knowledge_index_dir()));
  skill::register_skill_commands(registry, std::make_shared<skill::SkillCommands>(skill::SkillInstaller(
                                               skill::SkillRegistry(skill::default_skill_folders(folder.plugin_root())))));
  auto custom_agents = std::make_shared<custom_agents::CustomAgentStore>(custom_agents::CustomAgentStore::default_dir(folder.workspace_root()));
  // A card made active while the leader runtime is in the custom mode is the one its next model request
  // uses: applied at once to the runtime in its slot, or, while a run holds the runtime, noted for the
  // run's loop to apply at its next step. With no runtime and no run, the next run reads the store.
  custom_agents::register_custom_agent_commands(
      registry, custom_agents,
      [&agents, &runs, inbox](const custom_agents::CustomAgentConfig& card) -> std::expected<void, std::string> {
        const auto reach = agents.with_leader([&card](runtime::Runtime& leader) {
          if (leader.mode() == runtime::Mode::Custom) leader.switch_custom_card(agent_card(card));
        });
        if (reach == AgentAccess::Reach::Poisoned) return std::unexpected(std::string(kPoisonedLockText));
        if (reach == AgentAccess::Reach::Absent && runs && runs->stage() != run::RoundStage::Idle) {
          inbox.note_custom_card_switch();
        }
        return {};
      });
  // Custom mode runs as the card the pages made active: its prompt, knowledge and tools, read from the
  // same folder on each run (a card changed on its page counts from the next message). The card is the one
  // in use only while the mode is the custom one: what the leader and the workflow designer keep is no
  // card's, and their memory searches keep out every card's. `runs` is the application's member, reached
  // in place at each call.
  if (auto& prompts = services.prompts; prompts && !prompts->active_custom_agent) {
    prompts->current_custom_agent_id = [custom_agents, &runs]() -> std::optional<std::string> {
      if (!runs || runs->mode() != runtime::mode_name(runtime::Mode::Custom)) return std::nullopt;
      auto card = custom_agents->get_active();
      return card ? std::optional<std::string>(card->id) : std::nullopt;
    };
    prompts->active_custom_agent = [custom_agents]() -> std::optional<agent::CustomAgentCard> {
      auto card = custom_agents->get_active();
      if (!card) return std::nullopt;
      return agent_card(*card);
    };
  }
  if (services.mcp) mcp::register_mcp_commands(registry, services.mcp);
  shelf::register_shelf_commands(registry, conversations.shelf());
  interaction::register_interaction_commands(registry, services, runs, automation, conversations, approvals);
  register_config_settings_commands(registry, config_settings_deps(services, model, automation));
  auto app_tools = services.tool_registry->snapshot();
  const wfengine::WindowRunDeps window_runs{.engine = workflows.engine(),
                                            .signals = signals,
                                            .gate = automation.gate(),
                                            .app_tools = app_tools,
                                            .tasks = workflows.runs(),
                                            .bind = [app_tools](wfengine::WorkflowEngine& engine) {
                                              wfengine::inject_workflow_runtime(engine, *app_tools);
                                            }};
  wfengine::register_workflow_commands(registry, window_runs);
  wfengine::register_layout_commands(registry, workflows.engine()->store().root(),
                                     workflows.engine()->store().earlier_root());
  wfengine::register_chat_agent_commands(
      registry, workflows.chat_agents(), [engine = workflows.engine()](const wfengine::StoreBody& body) {
        return body(engine->store());
      });
  wfengine::register_schedule_commands(registry, workflows.schedules()->service());
  wfengine::register_debug_commands(registry, wfengine::window_debug_host(window_runs),
                                    workflows.engine()->debug_sessions());
  wfengine::register_trace_commands(registry, [engine = workflows.engine()] { return engine->store().root(); });
  prefs::register_prefs_commands(registry, services, inbox, agents);
  enhanced::register_enhanced_mode_commands(registry,
                                            enhanced_mode_deps(services, model, signals, agents, runs, conversations));
  decision::register_decision_connection_commands(registry, services.config, model.config_file());
  decision::register_decision_settings_commands(registry, services.config, model.config_file());
  relation::register_relation_commands(registry, model.config_file(), phone);
  data_dirs::register_data_dir_commands(registry, services.folder, services.config);
  browser_connection::register_browser_connection_commands(registry, services.settings->files().preferences,
                                                           browser::get_profile_dir());
  hud::register_hud_control_commands(registry, workflows.engine());
  macos_permissions::register_macos_permission_commands(registry);
  agents::register_handoff_commands(registry, agents::program_handoff_places(folder, services.doorbell), hidden_agents,
                                    inbox);
  // This registry answers the main window's pages only; read_image_base64 reads any picture file.
  dict_ocr::register_main_window_dict_ocr_commands(registry);
}

}  // namespace velkor::shell
