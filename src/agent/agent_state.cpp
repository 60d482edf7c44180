/*
 * Builds an agent and changes its model, its client and the leader's identity between runs. A
 * model change takes two calls: switch_model_for replaces client and settings, then
 * queue_model_notice records what the next request has to tell the conversation. The private
 * accessors at the end give the other operations a usable object when no prompt services or
 * database are set.
 */
#include "agent/agent_state.hpp"

#include "agent/events.hpp"
#include "agent/task_runs.hpp"
#include "store/db.hpp"
#include "utils/log.hpp"

namespace velkor::agent {

namespace {

PermissionPolicy policy_for(const AgentConfig& config, std::vector<std::pair<std::string, ToolCategory>> declared) {
  PermissionPolicy policy(ToolPermissions{
      .file_access = config.file_access, .web_search = config.web_search, .system_automation = config.system_automation});
  // The registry's list starts with the registered tools' own categories and goes on with the offered
  // desktop and browser families, so one pass covers both.
  return std::move(policy).with_categories(std::move(declared));
}

}  // namespace

// Members are initialized in declaration order, and the list relies on it: config takes the
// settings before the pair, hooks and policy are read from it, and both category lists are taken
// from tool_registry before it is moved into tools.
ReactAgent::ReactAgent(AgentConfig settings, std::shared_ptr<llm::ApiClient> model_client,
                       tools::ToolRegistry tool_registry)
    : config(std::move(settings)),
      session(session::Session::create()),
      announced_model{config.provider, config.model},
      hooks(config.hooks.any() ? std::optional<HookConfig>(config.hooks) : std::nullopt),
      permission_policy(policy_for(config, tool_registry.all_tool_categories())),
      tool_categories(tool_registry.all_tool_categories()),
      tools(std::move(tool_registry)),
      client(std::move(model_client)) {}

void ReactAgent::set_exec_resources(tools::ToolRegistry exec_registry,
                                    std::shared_ptr<llm::ApiClient> exec_model_client,
                                    std::shared_ptr<EventEmitter> emitter) {
  exec_tools = std::move(exec_registry);
  exec_client = std::move(exec_model_client);
  exec_emitter = std::move(emitter);
}

Result<std::shared_ptr<llm::ApiClient>> ReactAgent::switch_model_for(std::string_view provider, std::string_view model) {
  if (!client_factory) return fail(AgentError::model_switch("ClientFactory not set, cannot switch model"));
  auto created = client_factory->create_client_for(provider, model);
  // Returning here leaves client, model and provider untouched, so the agent goes on with its old
  // client.
  if (!created) return fail(AgentError::model_switch(created.error().to_string()));
  client = *created;
  // A model named by an alias of its entry: the requests carry the entry's id the client was built for.
  config.model = std::string(client->model_name());
  config.provider = std::string(provider);
  VLOG_INFO("Switched to provider={}, model={}", provider, model);
  return client;
}

void ReactAgent::queue_model_notice(std::string_view provider, std::string_view model) {
  if (announced_model.provider == provider && announced_model.model == model) {
    pending_model_notice.reset();
    return;
  }
  // A later call replaces a waiting notice: with A announced, switching to B and then C announces
  // only C, and going back to A announces nothing.
  pending_model_notice = ModelPair{std::string(provider), std::string(model)};
}

void ReactAgent::set_leader_context(LeaderContext context) {
  if (merged_prompt_cache) return;
  leader_context = std::move(context);
  drop_prompt_prefix_cache();
}

const PromptServices& ReactAgent::prompt_services_or_none() const {
  // Static, because the caller gets a reference that must outlive this call.
  static const PromptServices kNone;
  return prompt_services ? *prompt_services : kNone;
}

store::Database& ReactAgent::memory_db() const {
  return database != nullptr ? *database : store::no_database();
}

}  // namespace velkor::agent
