// The leader's system prompt and tool list are built once per session and then kept byte-identical, so
// providers that cache a request's prefix can reuse it. Here: composing and caching the prompt, the
// session's prompt snapshot that carries it across runs, and the events that discard it.
#include <numeric>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/agent_state.hpp"
#include "agent/prompts_services.hpp"
#include "agent/system_prompt.hpp"
#include "text/unicode.hpp"
#include "utils/log.hpp"

namespace velkor::agent {

namespace {

// Follows the cross-session context in the prompt and tells the model which tools fetch the full
// records behind it.
constexpr std::string_view kCrossSessionHint =
    "> 以上具体记忆内容可通过 memory_search / memory_recent / memory_session_context 工具查询完整记录。";

// None, or Some("text") with the text quoted and escaped.
std::string debug_form(const std::optional<std::string>& value) {
  // Keeps an absent value apart from an empty one in the log: no value prints None, an empty
  // string prints Some(""). The {:?} format also escapes quotes and line breaks, so a path cannot
  // break up the log line.
  if (!value) return "None";
  return fmt::format("Some({:?})", *value);
}

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

// Works through three caches: the base text, the list of sections, and the two merged. `mode`
// counts only while the sections are being built; once a merged prompt exists it is returned
// whatever mode is passed, until drop_prompt_prefix_cache clears it.
std::string ReactAgent::compose_leader_prompt(std::string_view mode) {
  if (merged_prompt_cache) return *merged_prompt_cache;

  if (!base_prompt_cache) {
    base_prompt_cache = prompt::build_leader_base_prompt(leader_context);
    VLOG_INFO("[PromptCache] L0 Kernel built ({} chars), cached for session", base_prompt_cache->size());
  }
  const std::string name = prompt::effective_assistant_name(leader_context.relation);
  const std::string label = prompt::effective_user_label(leader_context.relation);
  // The base is cached with its placeholders still in it and the names are filled in on a copy.
  // With both names at their defaults the base is used as it stands.
  const std::string kernel = (name == prompt::kDefaultAssistantName && label == prompt::kDefaultUserLabel)
                                 ? *base_prompt_cache
                                 : prompt::resolve_placeholders(*base_prompt_cache, label, name);

  if (!section_cache) {
    const PromptServices& services = prompt_services_or_none();
    std::optional<CustomAgentCard> card;
    // The card stays empty outside custom mode, or when no service supplies one, and the built-in
    // section is then used.
    if (mode == kModeCustom && services.active_custom_agent) card = services.active_custom_agent();

    std::vector<std::string> sections;
    // A card whose prompt is missing or only whitespace falls back to the built-in section, yet
    // its knowledge is still added below.
    if (card && card->l2_prompt && !text::trim(*card->l2_prompt).empty()) {
      sections.push_back(*card->l2_prompt);
    } else {
      sections.push_back(prompt::build_l2_leader());
    }
    if (card && !card->knowledge.empty()) {
      if (std::string knowledge = prompt::custom_knowledge_section(card->knowledge); !knowledge.empty()) {
        sections.push_back(std::move(knowledge));
      }
    }
    const std::string tool_text =
        tool_whitelist ? tools.render_tools_for_prompt_filtered(*tool_whitelist) : tools.render_tools_for_prompt();
    sections.push_back(prompt::tool_schemas_section(tool_text));
    if (std::string tenets = prompt::tenets_section(services); !tenets.empty()) {
      sections.push_back("## 用户原则\n" + tenets);
    }
    // A workflow run gets no context from other sessions.
    if (mode != kModeWorkflow) {
      if (auto context = load_cross_session_context(session.id)) {
        sections.push_back(fmt::format("## 跨阶段上下文\n{}\n\n{}\n", *context, kCrossSessionHint));
        VLOG_DEBUG("[CROSS_SESSION] Injected cross-session context ({} chars)", context->size());
      }
    }
    sections.push_back(prompt::env_info_section(services, config.model, config.provider, std::nullopt,
                                                config.supports_vision, config.vision_model, false));
    if (std::string skills = prompt::skill_registry_section(services); !skills.empty()) {
      sections.push_back(std::move(skills));
    }
    sections.push_back(prompt::mcp_tools_section(services));

    // Counts the sections alone, without the kernel or the blank lines between them; the figure is
    // used only in the log.
    const std::size_t total = std::accumulate(sections.begin(), sections.end(), std::size_t{0},
                                              [](std::size_t n, const std::string& s) { return n + s.size(); });
    VLOG_INFO("[PromptCache] L1 built ({} items, ~{} total chars), cached for session", sections.size(), total);
    section_cache = std::move(sections);
  }

  // Kernel first, then the sections in the order they were pushed, so kernel "K" with sections "A"
  // and "B" gives "K\n\nA\n\nB". Changing that order changes the prefix a provider has cached.
  std::string merged = kernel;
  for (const auto& section : *section_cache) {
    merged += "\n\n";
    merged += section;
  }
  VLOG_INFO("[PromptCache] Merged system prompt built ({} chars), cached for session", merged.size());
  merged_prompt_cache = merged;
  return merged;
}

// Does nothing if the session already holds a snapshot, or until both the merged prompt and the
// tool list are cached, so it has effect only after both were built.
void ReactAgent::capture_session_prompt_snapshot(std::string_view mode) {
  if (session.prompt_snapshot) return;
  if (!merged_prompt_cache || !tool_schema_cache) return;
  const PromptServices& services = prompt_services_or_none();
  session::PromptSnapshot snapshot;
  snapshot.system_prompt = *merged_prompt_cache;
  snapshot.tools = *tool_schema_cache;
  snapshot.provider = config.provider;
  snapshot.model = config.model;
  snapshot.mode = std::string(mode);
  // The baseline inject_tenet_update compares against to notice a change.
  snapshot.tenets = prompt::tenets_section(services);
  snapshot.project = prompt::active_project_dir(services);
  snapshot.custom_agent = services.current_custom_agent_id ? services.current_custom_agent_id() : std::nullopt;
  snapshot.vision_model = config.vision_model;
  snapshot.vision = config.supports_vision;
  session.prompt_snapshot = std::move(snapshot);
  VLOG_INFO("[PromptSnapshot] captured session prompt prefix");
}

// On true, the merged prompt and tool list are back in their caches and compose_leader_prompt
// returns the stored text without building anything. On false, no snapshot is left and the prompt
// is built afresh.
bool ReactAgent::prepare_session_prompt_snapshot(std::string_view mode) {
  if (!session.prompt_snapshot) return false;
  const session::PromptSnapshot& snap = *session.prompt_snapshot;
  const std::vector<ToolDefinition> current_tools = current_tool_definitions();
  const PromptServices& services = prompt_services_or_none();
  const std::optional<std::string> project = prompt::active_project_dir(services);
  const std::optional<std::string> custom =
      services.current_custom_agent_id ? services.current_custom_agent_id() : std::nullopt;
  const bool tools_equal = snap.tools == current_tools;

  // Tenets are left out of the comparison on purpose of the flow: a changed tenet keeps the prefix
  // and reaches the model through inject_tenet_update, whereas a different model or project
  // rejects the snapshot.
  const bool matches = snap.provider == config.provider && snap.model == config.model && snap.mode == mode &&
                       snap.project == project && snap.custom_agent == custom &&
                       snap.vision == config.supports_vision && snap.vision_model == config.vision_model && tools_equal;
  if (matches) {
    merged_prompt_cache = snap.system_prompt;
    tool_schema_cache = snap.tools;
    VLOG_INFO("[PromptSnapshot] restored session prompt prefix");
    return true;
  }

  // Must come before the reset below, because `snap` refers into the snapshot that the reset
  // destroys.
  VLOG_INFO(
      "[PromptSnapshot] rejected: provider({}→{}) model({}→{}) mode({}→{}) project({}→{}) custom({}→{}) "
      "vision({}→{}) vmodel({}→{}) tools_eq({})",
      snap.provider, config.provider, snap.model, config.model, snap.mode, mode, debug_form(snap.project),
      debug_form(project), debug_form(snap.custom_agent), debug_form(custom), bool_text(snap.vision),
      bool_text(config.supports_vision), debug_form(snap.vision_model), debug_form(config.vision_model),
      bool_text(tools_equal));
  drop_prompt_prefix_cache();
  session.prompt_snapshot.reset();
  return false;
}

// Returns true when a message was added. The system prompt stays untouched, so its cached prefix
// remains usable.
bool ReactAgent::inject_tenet_update() {
  if (!session.prompt_snapshot) return false;
  std::string current = prompt::tenets_section(prompt_services_or_none());
  if (current == session.prompt_snapshot->tenets) return false;

  // Sends the complete current list, not the difference, so the model can discard the older one; a
  // blank list gets its own wording saying none is in force.
  std::string message = text::trim(current).empty()
                            ? std::string("## 用户原则更新\n此前注入的用户原则清单已全部失效；当前没有生效中的用户原则。")
                            : "## 用户原则更新（即时生效；此前系统提示中的原则清单作废，以下为当前完整清单）\n" + current;
  // Said by the program, not the user: the model reads it, the conversation the window shows leaves it out.
  session.push_user_internal(std::move(message));
  VLOG_INFO("[PromptSnapshot] injected tenet update ({} -> {} chars)", session.prompt_snapshot->tenets.size(),
            current.size());
  // Moves the baseline on, so the same change is announced once: going from A to B adds one
  // message, the next call with B none, and a return to A another. `current` is moved from here,
  // hence the log above.
  session.prompt_snapshot->tenets = std::move(current);
  return true;
}

// All four go together, since the merged prompt is a copy and would otherwise keep serving the old
// text. The session's snapshot is left for the caller to decide on.
void ReactAgent::drop_prompt_prefix_cache() {
  base_prompt_cache.reset();
  section_cache.reset();
  merged_prompt_cache.reset();
  tool_schema_cache.reset();
}

// The snapshot goes too, or prepare_session_prompt_snapshot could bring the discarded prompt back.
void ReactAgent::invalidate_prompt_cache() {
  drop_prompt_prefix_cache();
  session.prompt_snapshot.reset();
}

void ReactAgent::invalidate_prompt_cache_for_project(const std::optional<std::string>& project_dir) {
  drop_prompt_prefix_cache();
  // A snapshot taken for this same project survives and can refill the caches just dropped. No
  // project counts as a value too: a snapshot with a directory is discarded when `project_dir` is
  // empty.
  if (session.prompt_snapshot && session.prompt_snapshot->project != project_dir) session.prompt_snapshot.reset();
}

}  // namespace velkor::agent
