#include "core/event_surface.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace velkor {

namespace {

constexpr auto kNotSent = CommandState::NotBuilt;

constexpr EventChannelEntry kChannels[] = {
    {"capture-overlay-start", "capture: u64"},
    {"desktop-tool-hotkey", "tool: text, source: text"},
    {"hud-update", "text: text, phase: text"},
    {"mobile-security-resolved", "action_id: text", kNotSent},
    {"mobile-user-input-resolved", "action_id: text", kNotSent},
    {"model-metadata-updated", "provider: text, model: text"},
    {"models:download",
     "kind: text, [file: text], [downloaded: u64], [total: u64], [index: u64], [count: u64], [message: text]"},
    {"oauth-login-result", "provider: text, ok: bool, error: text or null"},
    {"splash:progress", "text: text, pct: u8 or null"},
    {"splash:skipped", "null"},
    {"stt:done", "reason: text"},
    {"stt:download",
     "kind: text, [file: text], [downloaded: u64], [total: u64], [index: u64], [count: u64], [message: text]"},
    {"stt:error", "message: text, recoverable: bool"},
    {"stt:final", "text: text, start_ms: i64, end_ms: i64"},
    {"stt:partial", "text: text"},
    {"stt:ready", "null"},
    {"toolbar:action", "action: text", kNotSent},
    {"update:progress", "event: text, [contentLength: u64], [chunkLength: u64]"},
    {"velkor-event", "seq: u64, event: AgentEvent"},
    {"video:progress", "stage: text, [percent: f64], message: text"},
    {"workflow-edit-progress", "request_id: text, phase: text"},
    // One record per run event, told apart by "event"; each kind carries some of these fields.
    {"workflow-event",
     "event: text, [run_id: text], [workflow_id: text], [workflow_name: text], [step_id: text], "
     "[step_name: text], [depth: u32], [kind: text], [text: text], [status: json], [attempt: u32], "
     "[reason: text], [success: bool], [message: text]"},
};

// The agent events, in the order of their variant.
constexpr EventKindEntry kKinds[] = {
    {"AgentEvent", "agent_reminder", "kind: text, count: u32, max_count: u32, text: text"},
    {"AgentEvent", "append_queue_updated", "messages: list of text"},
    {"AgentEvent", "background_tasks_changed", ""},
    {"AgentEvent", "direct_response", "message: text"},
    {"AgentEvent", "error", "code: text, message: text, retryable: bool, from_subtask: bool"},
    {"AgentEvent", "execution_completed",
     "step_index: u64, output: StepOutput, total_duration_ms: u64, total_calls: u64, [meta: TurnMeta]"},
    {"AgentEvent", "execution_error", "step_index: u64, error: text"},
    {"AgentEvent", "execution_paused", "action_id: text"},
    {"AgentEvent", "execution_progress", "iteration: u32, max_iterations: u32, tool_calls_so_far: u64"},
    {"AgentEvent", "execution_started",
     "step_index: u64, goal: text, tools: list of text, source: text, mode: text, [session_id: text], "
     "[turn_id: text], [started_at_ms: u64]"},
    {"AgentEvent", "goal_type_identified",
     "goal_type: text, label: text, confidence: f32 or null, max_iterations: u64"},
    {"AgentEvent", "hud_update", "text: text, phase: text, [step_kind: text]"},
    {"AgentEvent", "image_generated", "url: text"},
    {"AgentEvent", "leader_done", "message: text"},
    {"AgentEvent", "llm_text_delta", "text: text, is_thinking: bool, from_task: bool"},
    {"AgentEvent", "message_accepted", "[send_id: text], source: text"},
    {"AgentEvent", "mode_changed", "mode: text"},
    {"AgentEvent", "new_chat_broadcast", ""},
    {"AgentEvent", "prompt_timeout", "action_id: text"},
    {"AgentEvent", "refine_executing", ""},
    {"AgentEvent", "refine_failed", "message: text"},
    {"AgentEvent", "refine_prompt",
     "current_tokens: u32, refine_limit: u32, force_limit: u32, threshold: f64 or null, context_window: u32, "
     "tier: text, force_threshold: f64 or null, force_min: f64 or null, force_max: f64 or null, forced: bool"},
    {"AgentEvent", "refine_skipped", ""},
    {"AgentEvent", "security_check", "action_id: text, tool: text, params: text, risk: text, reason: text"},
    {"AgentEvent", "seed_generated", "seed_id: text, seed_type: text, summary: text"},
    {"AgentEvent", "session_changed", "session_id: text"},
    {"AgentEvent", "session_info", "session_id: text, model: text, timestamp: u64"},
    {"AgentEvent", "session_refined", "summary: text, message_count: u64, session_id: text"},
    {"AgentEvent", "shelf_updated", ""},
    {"AgentEvent", "task_runs", "runs: list of TaskRun"},
    {"AgentEvent", "token_usage",
     "input_tokens: u32, output_tokens: u32, cache_hit_tokens: u32, source: text, [gen_tps: f64 or null], "
     "[ttft_ms: f64 or null]"},
    {"AgentEvent", "tool_call_end",
     "call_id: text, tool_name: text, success: bool, duration_ms: u64, output_preview: text, "
     "output_full_size: u64, is_truncated: bool, error: text or null, from_task: bool"},
    {"AgentEvent", "tool_call_start", "call_id: text, tool_name: text, params: json, iteration: u32, from_task: bool"},
    {"AgentEvent", "tool_output_line", "call_id: text, line: text, is_stderr: bool"},
    {"AgentEvent", "understanding_complete",
     "summary: text, critiques: list of text, needs_clarification: bool, confidence: f32 or null"},
    {"AgentEvent", "user_input_request",
     "action_id: text, title: text, prompt: text, sensitive: bool, input_type: text, [icon_path: text], "
     "[default_name: text], [default_shortcut: text], [rel_x: i32], [rel_y: i32], [default_note: text], "
     "[default_stage: text]"},
    {"AgentEvent", "user_message_received", "content: text, source: text, images: list of text"},
    {"AgentEvent", "warning", "code: text, message: text, [attempt: u32], [max_attempts: u32]"},
};

constexpr bool events_sorted() {
  for (std::size_t i = 1; i < std::size(kChannels); ++i) {
    if (!(kChannels[i - 1].name < kChannels[i].name)) return false;
  }
  for (std::size_t i = 1; i < std::size(kKinds); ++i) {
    const auto& a = kKinds[i - 1];
    const auto& b = kKinds[i];
    if (!(a.family < b.family || (a.family == b.family && a.kind < b.kind))) return false;
  }
  return true;
}
static_assert(events_sorted(), "the event declarations must stay sorted with no name twice");

bool is_family(std::string_view type) {
  return std::any_of(std::begin(kKinds), std::end(kKinds), [&](const EventKindEntry& k) { return k.family == type; });
}

// Empty when `value` is of the JSON kind `type` says.
std::string kind_mismatch(const Json& value, std::string_view type) {
  constexpr std::string_view kOrNull = " or null";
  if (type.ends_with(kOrNull)) {
    if (value.is_null()) return {};
    type.remove_suffix(kOrNull.size());
  }
  if (type.starts_with("list of ")) {
    if (!value.is_array()) return fmt::format("{} is not {}", value.dump(), type);
    for (const auto& item : value) {
      if (auto inner = kind_mismatch(item, type.substr(8)); !inner.empty()) return inner;
    }
    return {};
  }
  if (is_family(type)) {
    if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) {
      return fmt::format("a {} without a text type", type);
    }
    const auto* kind = find_event_kind(type, value["type"].get_ref<const std::string&>());
    if (kind == nullptr) return fmt::format("{} kind {} is not declared", type, value["type"].dump());
    Json fields = value;
    fields.erase("type");
    const auto lines = check_fields(fields, kind->fields);
    return lines.empty() ? std::string() : fmt::format("{} {}: {}", type, kind->kind, fmt::join(lines, "; "));
  }
  bool ok = value.is_object();  // a record named by its type
  if (type == "json") {
    ok = true;
  } else if (type == "text") {
    ok = value.is_string();
  } else if (type == "bool") {
    ok = value.is_boolean();
  } else if (type == "u8" || type == "u16" || type == "u32" || type == "u64") {
    ok = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  } else if (type == "i32" || type == "i64") {
    ok = value.is_number_integer();
  } else if (type == "f32" || type == "f64") {
    ok = value.is_number();
  }
  return ok ? std::string() : fmt::format("{} is not {}", value.dump(), type);
}

}  // namespace

std::span<const EventChannelEntry> event_channels() { return kChannels; }
std::span<const EventKindEntry> event_kinds() { return kKinds; }

const EventChannelEntry* find_event_channel(std::string_view name) {
  const auto* it = std::find_if(std::begin(kChannels), std::end(kChannels),
                                [&](const EventChannelEntry& c) { return c.name == name; });
  return it == std::end(kChannels) ? nullptr : it;
}

const EventKindEntry* find_event_kind(std::string_view family, std::string_view kind) {
  const auto* it = std::find_if(std::begin(kKinds), std::end(kKinds),
                                [&](const EventKindEntry& k) { return k.family == family && k.kind == kind; });
  return it == std::end(kKinds) ? nullptr : it;
}

std::vector<CommandArgInfo> parse_fields(std::string_view notation) {
  return surface_arguments(CommandSurfaceEntry{.name = {}, .owner = 0, .arguments = notation, .context = {}});
}

std::string check_value(const Json& value, std::string_view type) {
  if (type == "null") return value.is_null() ? std::string() : fmt::format("{} is not null", value.dump());
  return kind_mismatch(value, type);
}

std::vector<std::string> check_fields(const Json& value, std::string_view fields) {
  std::vector<std::string> out;
  if (fields == "null") {
    if (!value.is_null()) out.push_back(fmt::format("carries {} where nothing is declared", value.dump()));
    return out;
  }
  if (!value.is_object()) return {fmt::format("{} is not an object", value.dump())};
  const auto declared = parse_fields(fields);
  for (const auto& [key, item] : value.items()) {
    const auto it =
        std::find_if(declared.begin(), declared.end(), [&](const CommandArgInfo& f) { return f.key == key; });
    if (it == declared.end()) {
      out.push_back(fmt::format("{}: not declared", key));
    } else if (auto wrong = kind_mismatch(item, it->type); !wrong.empty()) {
      out.push_back(fmt::format("{}: {}", key, wrong));
    }
  }
  for (const auto& f : declared) {
    if (!f.optional && !value.contains(f.key)) out.push_back(fmt::format("{}: declared but absent", f.key));
  }
  return out;
}

}  // namespace velkor
