/*
 * Carries one chat step from its message to the model's final text. run_chat_step picks a client,
 * loads or opens the step's conversation, then alternates between a model request and the tool
 * calls in its answer until an answer holds no calls. A call passes the checks of run_tool,
 * UnattendedToolGate among them, and what comes back becomes a tool message for the next request.
 * The conversation is a local copy that goes back to the run control after the loop, so an
 * invocation that fails leaves the stored history as it was.
 */
#include "wfengine/chat_step.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "agent/security_gate.hpp"
#include "config/model_registry.hpp"
#include "core/bounded_json.hpp"
#include "core/model_types.hpp"
#include "llm/client.hpp"
#include "llm/client_factory.hpp"
#include "runtime/guards.hpp"
#include "tools/declared_tools.hpp"
#include "tools/registry.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "wfengine/chat_agents.hpp"
#include "workflow/dispatch.hpp"
#include "workflow/executor.hpp"
#include "workflow/knowledge_path.hpp"
#include "workflow/template.hpp"

namespace velkor::wfengine {
namespace {

namespace fs = std::filesystem;
using workflow::RunContext;
using workflow::Step;

// ---- the gate ---------------------------------------------------------------------------------------

bool switch_on(const ToolPermissions& s, ToolCategory c) {
  switch (c) {
    case ToolCategory::FileAccess: return s.file_access;
    case ToolCategory::WebSearch: return s.web_search;
    case ToolCategory::SystemAutomation: return s.system_automation;
    case ToolCategory::General: break;
  }
  // General has no switch and counts as on. refusal() therefore rules General out before it asks
  // here; otherwise a tool without a category would skip the confirmation rule.
  return true;
}

// ---- set-up -----------------------------------------------------------------------------------------

struct ChosenClient {
  std::shared_ptr<const llm::ApiClient> client;
  // The model each request names. Empty: the client's own model. A client routed to the one entry an
  // alias stands for names that entry's id: the alias is this program's name, which no provider knows.
  std::string model;
};

// The main client is required even when the step names a model that the factory could build. After
// that the narrowest information wins: provider and model, then a model name that the registry
// knows once, then the main client with the name as written.
Result<ChosenClient> choose_client(const ChatModels& models, const Step& step, const workflow::ChatOpts& opts) {
  if (!models.main) return fail(VelkorError::agent("ChatAgent step requires LLM client"));
  if (!opts.model) return ChosenClient{models.main, ""};
  const std::string& model = *opts.model;
  if (!models.factory) return ChosenClient{models.main, model};
  if (opts.provider) {
    auto client = models.factory->create_client_for(*opts.provider, model);
    if (!client) return fail(std::move(client.error()));
    VLOG_INFO("[ChatAgent] step '{}': routed to {}/{}", step.name, *opts.provider, model);
    // The client is built for the entry the text names, by its id or an alias: it names that entry's id.
    std::string id((*client)->model_name());
    return ChosenClient{std::move(*client), std::move(id)};
  }
  auto registry = models.factory->registry();
  if (!registry) return fail(std::move(registry.error()));
  const auto candidates = registry->find_model_candidates(model);
  // A name the registry does not know is no failure: the main client sends it as written, and its
  // provider decides whether such a model exists.
  if (candidates.empty()) {
    VLOG_WARN("[ChatAgent] step '{}': model '{}' not in registry, fallback to main client (bare model name)", step.name, model);
    return ChosenClient{models.main, model};
  }
  // Guessing a provider could send the task to an account the step did not mean. A model listed by
  // two providers thus fails with "2 candidates" until the step names one of them.
  if (candidates.size() > 1) {
    return fail(VelkorError::llm(
        fmt::format("model '{}' is ambiguous across providers ({} candidates); specify provider", model, candidates.size())));
  }
  auto client = models.factory->create_client_for(candidates.front().provider->name, candidates.front().model->id);
  if (!client) return fail(std::move(client.error()));
  VLOG_INFO("[ChatAgent] step '{}': routed to unique provider/{}", step.name, model);
  return ChosenClient{std::move(*client), candidates.front().model->id};
}

// Layers the profile: the stored agent (by id, or the active one), else the store's default, else
// a plain ChatAgentConfig when there is no store. An id that finds nothing falls back to the
// default without an error. The step's own options then replace single fields; a knowledge list
// replaces the stored list and is not merged with it.
ChatAgentConfig effective_profile(ChatAgentStore* agents, const workflow::ChatOpts& opts) {
  std::optional<ChatAgentConfig> found;
  if (agents != nullptr) found = opts.agent_id ? agents->load_by_id(*opts.agent_id) : agents->get_active();
  ChatAgentConfig profile;
  if (found) {
    profile = std::move(*found);
  } else if (agents != nullptr) {
    profile = agents->default_profile();
  }
  if (opts.persona) profile.persona = *opts.persona;
  if (opts.goal) profile.goal = *opts.goal;
  if (opts.constraints) profile.constraints = *opts.constraints;
  if (opts.requirements) profile.requirements = *opts.requirements;
  if (opts.knowledge) profile.knowledge = *opts.knowledge;
  if (opts.max_iterations) profile.max_iterations = *opts.max_iterations;
  return profile;
}

std::string knowledge_text(const fs::path& root, const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    // The entry is never opened as written: reading uses the path that confine_knowledge_path
    // returns. An entry it rejects, or one that cannot be read, is logged and skipped, so the step
    // still runs with the remaining files.
    auto path = workflow::confine_knowledge_path(root, entry);
    if (!path) {
      VLOG_WARN("[ChatAgent] Knowledge file not found: {} ({})", entry, path.error().to_string());
      continue;
    }
    auto content = read_text_file(*path);
    if (!content) {
      VLOG_WARN("[ChatAgent] Knowledge file not found: {}", entry);
      continue;
    }
    out += fmt::format("\n\n--- Knowledge: {} ---\n{}", entry, *content);
  }
  return out;
}

std::string system_text(const ChatStepDeps& deps, const workflow::ChatOpts& opts, const ChatAgentConfig& profile) {
  // A system prompt given by the step stands alone: built-in instructions, profile text and
  // knowledge files are all left out.
  if (opts.system_prompt) return *opts.system_prompt;
  std::string text = fmt::format("{}\n\n{}", kChatAgentSystemPrompt, build_chatagent_user_config(profile));
  // File contents are loaded for the step's own list only. A list that comes from the stored
  // profile is handed to build_chatagent_user_config with the rest of the profile.
  if (opts.knowledge && !opts.knowledge->empty()) {
    text += "\n\n";
    text += knowledge_text(deps.knowledge_root, *opts.knowledge);
  }
  return text;
}

// Without tool definitions in the run the list is empty. The request then names no tools, and
// run_tool refuses whatever the model calls.
std::vector<ToolDefinition> offered_tools(const RunContext& run) {
  std::vector<ToolDefinition> out;
  if (const auto* defs = run.tool_definitions()) {
    std::copy_if(defs->begin(), defs->end(), std::back_inserter(out),
                 [](const ToolDefinition& d) { return is_chat_agent_tool(d.function.name); });
  }
  return out;
}

// The workflow id is part of the key because step ids may repeat between a workflow and one it
// calls. A debug run "r1" files step "s" of workflow "w" as "debug:r1:w:s", a normal run as "w:s",
// so the two do not continue each other's conversation.
std::string history_key(const RunContext& run, const Step& step) {
  if (const auto* debug = run.debug()) return fmt::format("debug:{}:{}:{}", debug->run_id(), run.step_workflow_id(), step.id);
  return fmt::format("{}:{}", run.step_workflow_id(), step.id);
}

// ---- the loop ---------------------------------------------------------------------------------------

void hud(const RunContext& run, std::string text) {
  if (!run.hud()) return;
  Json update = Json::object();
  update["type"] = "hud_update";
  update["text"] = std::move(text);
  update["phase"] = "workflow";
  update["step_kind"] = "chat_agent";
  run.hud()(update);
}

struct Answer {
  std::string text;
  std::vector<stream::ToolUse> calls;
};

// Text pieces are joined in arrival order and tool calls keep theirs; other event kinds are
// ignored. The deltas "Let me" and " look" plus one tool use give the text "Let me look" and one
// call.
Answer read_answer(const std::vector<AssistantEvent>& events) {
  Answer a;
  for (const auto& e : events) {
    if (const auto* t = std::get_if<stream::TextDelta>(&e)) a.text += t->text;
    else if (const auto* u = std::get_if<stream::ToolUse>(&e)) a.calls.push_back(*u);
  }
  return a;
}

Json assistant_message(const Answer& a) {
  Json m = Json::object();
  m["role"] = "assistant";
  m["content"] = a.text;
  // The key is left out, not sent as an empty array, when the model called nothing.
  if (!a.calls.empty()) {
    Json calls = Json::array();
    for (const auto& c : a.calls) {
      Json function = Json::object();
      function["name"] = c.name;
      // The arguments go back as the text the model sent, not as the parsed value, so the history
      // repeats its call unchanged even when that text is not valid JSON.
      function["arguments"] = c.arguments;
      Json call = Json::object();
      call["id"] = c.id;
      call["type"] = "function";
      call["function"] = std::move(function);
      calls.push_back(std::move(call));
    }
    m["tool_calls"] = std::move(calls);
  }
  return m;
}

Json text_message(std::string_view role, std::string content) {
  Json m = Json::object();
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

// call_id must be the id of a call in the assistant message before it; that is how the model
// matches results to calls when it made several at once.
Json tool_message(std::string call_id, std::string content) {
  Json m = Json::object();
  m["role"] = "tool";
  m["tool_call_id"] = std::move(call_id);
  m["content"] = std::move(content);
  return m;
}

// The conversation as a request carries it: its opening system message goes as the request's system
// text, which each wire protocol sends in its own place (the messages protocol takes no system message
// within the conversation and would drop its text); an empty one says nothing and is left out.
void put_conversation(MessageRequest& request, const std::vector<Json>& conversation) {
  auto rest = conversation.begin();
  // The object test comes first because value() throws on JSON that is not an object.
  if (rest != conversation.end() && rest->is_object() && rest->value("role", "") == "system") {
    const auto content = rest->find("content");
    if (content != rest->end() && content->is_string() && !content->get_ref<const std::string&>().empty()) {
      request.system = content->get<std::string>();
    }
    // The system message is skipped even when its text was empty or no string, so it does not
    // reach the message list either way.
    ++rest;
  }
  request.messages.clear();
  request.messages.reserve(static_cast<std::size_t>(conversation.end() - rest));
  for (; rest != conversation.end(); ++rest) request.messages.push_back(*rest);
}

// No text means a call without arguments and becomes {}. Text that does not parse becomes null, so
// a malformed call still goes through the gate and the runner and gets an answer instead of ending
// the step.
Json parse_arguments(const std::string& text) {
  auto parsed = parse_json(text.empty() ? std::string_view("{}") : std::string_view(text));
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// One tool call of the model: the gate, then the run's own tool runner.
struct CallOutcome {
  // The output, or the failure text.
  std::expected<std::string, std::string> text;
  // The runner answered: the text is the tool's own and may carry outside text. Else a refusal of ours.
  bool ran = false;
};

// The checks run from the offered list to the gate to the runner, and the first one that objects
// answers for the call. The tool itself is reached only after all of them.
CallOutcome run_tool(const ChatStepDeps& deps, RunContext& run, const std::vector<ToolDefinition>& offered,
                     const std::string& tool, const Json& arguments) {
  const auto refused = [](std::string text) { return CallOutcome{.text = std::unexpected(std::move(text)), .ran = false}; };
  // The model may name a tool it was never offered; only the offered ones run.
  if (std::none_of(offered.begin(), offered.end(), [&](const ToolDefinition& d) { return d.function.name == tool; })) {
    return refused(fmt::format("tool '{}' is not available to this step; use one of the tools offered", tool));
  }
  if (!deps.gate) return refused(fmt::format("tool '{}' refused: this run has no security gate for chat steps", tool));
  if (auto refusal = deps.gate->refusal(tool, arguments)) return refused(std::move(*refusal));
  if (!run.tools()) return refused(fmt::format("tool '{}' cannot run: this run has no tool runner", tool));
  // ran is true even when the runner reports a failure, since that failure text comes from the
  // tool; run_chat_step relies on this to decide whether an error must be filtered.
  return CallOutcome{.text = run.tools()(tool, arguments, run.stop_token()), .ran = true};
}

// What the step's model reads of a tool's own answer: filtered, cut and scanned as the leader's results are.
std::string for_model(const ChatStepDeps& deps, const std::string& tool, const Json& arguments, std::string text) {
  // Stays default-constructed when the program's own declarations are used and do not know the
  // tool.
  tools::ToolDeclaration declared;
  if (deps.declared) {
    declared = deps.declared(tool);
  } else if (const tools::ToolDeclaration* own = tools::declared_or_family(tool)) {
    declared = *own;
  }
  // The shared guards are used when given; the fallback object below lives for one call, so
  // nothing in it carries over to the next.
  if (deps.guards) return runtime::text_for_model(*deps.guards, tool, arguments, declared, std::move(text));
  runtime::ToolCallGuards defaults;
  return runtime::text_for_model(defaults, tool, arguments, declared, std::move(text));
}

}  // namespace

UnattendedToolGate::UnattendedToolGate(std::function<ToolPermissions()> switches,
                                       std::vector<std::pair<std::string, ToolCategory>> categories,
                                       std::shared_ptr<const agent::SecurityGuard> rules)
    : switches_(std::move(switches)), categories_(std::move(categories)), rules_(std::move(rules)) {
  // refusal() calls switches_ without a test, and calling an empty std::function throws. The
  // default permissions stand in for a missing source.
  if (!switches_) switches_ = [] { return ToolPermissions{}; };
}

std::shared_ptr<const UnattendedToolGate> UnattendedToolGate::for_registry(const tools::ToolRegistry& registry,
                                                                          std::function<ToolPermissions()> switches,
                                                                          std::shared_ptr<const agent::SecurityGuard> rules) {
  // The categories are read once, here, and stored in the gate. A tool registered afterwards is
  // not in this list and counts as General in refusal().
  return std::make_shared<UnattendedToolGate>(std::move(switches), registry.all_tool_categories(), std::move(rules));
}

std::optional<std::string> UnattendedToolGate::refusal(std::string_view tool, const Json& arguments) const {
  // A tool that waits for the user's answer would wait for nobody.
  if (const tools::ToolDeclaration* declared = tools::declared_tool(tool);
      declared != nullptr && declared->role == tools::LoopRole::UserInput) {
    return fmt::format("{} 不可用：工作流的 Chat 步骤在无人值守下运行，没有人能回答。请根据已有信息继续，或以 FAILED: 报告缺少的信息。",
                       tool);
  }
  // Read once per call, so that the permission policy and the confirmation rule below judge by the
  // same switches even if the user changes one in between.
  const ToolPermissions switches = switches_();
  const PermissionPolicy policy = PermissionPolicy(switches).with_categories(categories_);
  if (auto denied = policy.authorize(tool)) {
    return fmt::format("权限不足: {}。工作流无人值守，无法请求授权；请改用其他工具或以 FAILED: 报告。", *denied);
  }
  if (!rules_) return std::nullopt;
  const agent::GuardVerdict verdict = agent::check_security_guard(*rules_, tool, arguments);
  switch (verdict.kind) {
    case agent::GuardVerdict::Kind::Allow: return std::nullopt;
    case agent::GuardVerdict::Kind::Block: return fmt::format("安全规则拦截:{}。此路径不可行，请改用其他方法。", verdict.message);
    // Leaves the switch and goes on to the rule below, the one verdict that still needs a
    // decision.
    case agent::GuardVerdict::Kind::Confirm: break;
  }
  // The agent lets a low or medium risk through without asking when the user switched its category on.
  if (verdict.risk <= RiskLevel::Medium) {
    // Searched from the back, so the last entry wins when a name is listed twice: General followed
    // by WebSearch gives WebSearch. A low risk in FileAccess then passes if file_access is on; a
    // risk above medium, or a tool without a category, is refused whatever the switches say.
    const auto it = std::find_if(categories_.rbegin(), categories_.rend(), [&](const auto& p) { return p.first == tool; });
    const ToolCategory category = it == categories_.rend() ? ToolCategory::General : it->second;
    if (category != ToolCategory::General && switch_on(switches, category)) return std::nullopt;
  }
  return fmt::format("安全规则拦截:{}。此操作需要用户确认，而工作流无人值守，无法确认；请改用不需要确认的方法。", verdict.message);
}

Result<std::string> run_chat_step(const ChatStepDeps& deps, RunContext& run, const Step& step, const workflow::action::Chat& chat) {
  const workflow::ChatOpts& opts = chat.with;
  // Asked anew at each invocation. Without a source both pointers are null, and choose_client ends
  // the step with its message about the missing client.
  const ChatModels models = deps.models ? deps.models() : ChatModels{};
  auto chosen = choose_client(models, step, opts);
  if (!chosen) return fail(std::move(chosen.error()));

  const Json scope_vars(run.step_variables());
  workflow::RunSecretSink secrets(run);
  const std::string task = workflow::resolve_vars_str(chat.message, {scope_vars, &secrets});
  const ChatAgentConfig profile = effective_profile(deps.agents.get(), opts);
  // The cap holds for the profile's number as well as the step's: 50 becomes 30, while 12 stays
  // 12. A limit of 0 fails in the first round, before any request is sent.
  const std::uint32_t limit = std::min(opts.max_steps.value_or(profile.max_iterations), kChatAgentIterationCap);
  std::vector<ToolDefinition> tools = offered_tools(run);
  const std::string key = history_key(run, step);

  std::vector<Json> conversation = run.control().chat_history(run.run_id(), key);
  // The system text is built only when the step has no history in this run. A later invocation
  // keeps the first one, even if the profile or the knowledge files have changed since, and just
  // adds its task as a new user message.
  if (conversation.empty()) conversation.push_back(text_message("system", system_text(deps, opts, profile)));
  conversation.push_back(text_message("user", task));

  std::string last_text;
  for (std::uint32_t iteration = 1;; ++iteration) {
    // Tested at the head of the round, so the tools called in the last permitted round still run.
    // With a limit of 2, two answers with calls lead to two rounds of tools and then to this
    // failure; the text so far is not returned.
    if (iteration > limit) {
      return fail(VelkorError::agent(fmt::format("ChatAgent '{}': exceeded max iterations ({})", step.name, limit)));
    }
    hud(run, fmt::format("{} — 思考中... ({}/{})", step.name, iteration, limit));
    MessageRequest request;
    // Empty when the step names no model: the bound client's own. A fixed fallback id would send the
    // request to a model the user never configured.
    request.model = chosen->model;
    put_conversation(request, conversation);
    request.temperature = opts.temperature;
    request.max_tokens = opts.max_tokens;
    if (!tools.empty()) request.tools = tools;
    request.stream = true;
    auto events = chosen->client->collect(request, run.stop_token());
    if (!events) {
      // Stopping the run can also make the request fail. Cancellation is asked about first so that
      // a stopped run is reported as such and not as a model error.
      if (auto cancelled = run.check_cancel(); !cancelled) return fail(std::move(cancelled.error()));
      return fail(VelkorError::agent(fmt::format("ChatAgent '{}': LLM call failed: {}", step.name, events.error().to_string())));
    }
    const Answer answer = read_answer(*events);
    // Stored before the tools run, because their results must follow the message that holds the
    // calls. A final answer is stored the same way, so the next invocation sees it.
    conversation.push_back(assistant_message(answer));
    last_text = answer.text;
    // An answer without calls is the result. Text that came along with earlier calls stays in the
    // conversation but is not part of the output.
    if (answer.calls.empty()) break;

    for (const auto& call : answer.calls) {
      hud(run, fmt::format("{} — 调用 {}…", step.name, call.name));
      // In a debug run this check also counts the call as one step of the run's budget.
      if (auto cancelled = run.check_cancel(); !cancelled) return fail(std::move(cancelled.error()));
      const Json arguments = parse_arguments(call.arguments);
      auto [outcome, ran] = run_tool(deps, run, tools, call.name, arguments);
      // Must come before the branches below, which move the text out of outcome. The trace gets
      // the redacted answer as the tool gave it, before for_model filters or cuts it.
      if (auto* trace = run.trace()) {
        Json input = Json::object();
        input["tool"] = call.name;
        input["with"] = arguments;
        trace->attempt(0, input, outcome.has_value(), run.redact(outcome ? *outcome : outcome.error()));
      }
      if (!outcome) {
        // A debug run without the retry policy stops at the first failed call, refusals included,
        // so the failure shows where it happened. Otherwise the model reads the error and may try
        // another way.
        if (const auto* debug = run.debug(); debug != nullptr && !debug->use_retry_policy()) {
          return fail(VelkorError::agent(fmt::format("Chat tool '{}' failed: {}", call.name, outcome.error())));
        }
        // A tool's failure (a page's error answer, a command's error stream) carries outside text as its
        // output does; a refusal is our own text.
        std::string error = ran ? for_model(deps, call.name, arguments, std::move(outcome.error())) : std::move(outcome.error());
        conversation.push_back(tool_message(call.id, "Error: " + error));
      } else {
        conversation.push_back(tool_message(call.id, for_model(deps, call.name, arguments, std::move(*outcome))));
      }
    }
  }

  // Filed under the workflow that was run, a called one's steps too: the run's own starts and ends clear them.
  run.control().set_chat_history(run.run_id(), run.workflow_id(), key, std::move(conversation));
  if (step.capture) {
    // Read again after the loop, so the name is resolved against the variables as they stand now
    // and not against the earlier copy.
    const Json vars(run.step_variables());
    const std::string name = workflow::resolve_vars_str(*step.capture, {vars, &secrets});
    run.step_variables()[name] = Json(last_text);
  }
  return last_text;
}

}  // namespace velkor::wfengine
