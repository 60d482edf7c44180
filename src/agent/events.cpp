#include "agent/events.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

namespace velkor::agent {
namespace {

// A 32-bit float written with its own shortest decimal form (0.9f as 0.9, not 0.8999999761581421);
// null when not finite.
Json f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  const std::string text = fmt::format("{}", value);
  return std::strtod(text.c_str(), nullptr);
}

Json f64(double value) { return finite_or_null(value); }

template <typename T>
void put_if(Json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

using namespace events;

void write(Json& j, const ExecutionStarted& e) {
  j["step_index"] = e.step_index;
  j["goal"] = e.goal;
  j["tools"] = e.tools;
  j["source"] = e.source;
  j["mode"] = e.mode;
  put_if(j, "session_id", e.session_id);
  put_if(j, "turn_id", e.turn_id);
  put_if(j, "started_at_ms", e.started_at_ms);
}

void write(Json& j, const ToolCallStart& e) {
  j["call_id"] = e.call_id;
  j["tool_name"] = e.tool_name;
  j["params"] = e.params;
  j["iteration"] = e.iteration;
  j["from_task"] = e.from_task;
}

void write(Json& j, const ToolOutputLine& e) {
  j["call_id"] = e.call_id;
  j["line"] = e.line;
  j["is_stderr"] = e.is_stderr;
}

void write(Json& j, const ToolCallEnd& e) {
  j["call_id"] = e.call_id;
  j["tool_name"] = e.tool_name;
  j["success"] = e.success;
  j["duration_ms"] = e.duration_ms;
  j["output_preview"] = e.output_preview;
  j["output_full_size"] = e.output_full_size;
  j["is_truncated"] = e.is_truncated;
  j["error"] = or_null(e.error);
  j["from_task"] = e.from_task;
}

void write(Json& j, const LlmTextDelta& e) {
  j["text"] = e.text;
  j["is_thinking"] = e.is_thinking;
  j["from_task"] = e.from_task;
}

void write(Json& j, const ImageGenerated& e) { j["url"] = e.url; }

void write(Json& j, const ExecutionProgress& e) {
  j["iteration"] = e.iteration;
  j["max_iterations"] = e.max_iterations;
  j["tool_calls_so_far"] = e.tool_calls_so_far;
}

void write(Json& j, const ExecutionCompleted& e) {
  j["step_index"] = e.step_index;
  j["output"] = e.output;
  j["total_duration_ms"] = e.total_duration_ms;
  j["total_calls"] = e.total_calls;
  put_if(j, "meta", e.meta);
}

void write(Json& j, const ExecutionError& e) {
  j["step_index"] = e.step_index;
  j["error"] = e.error;
}

void write(Json& j, const TaskRuns& e) { j["runs"] = e.runs; }

void write(Json& j, const SeedGenerated& e) {
  j["seed_id"] = e.seed_id;
  j["seed_type"] = e.seed_type;
  j["summary"] = e.summary;
}

void write(Json& j, const ExecutionPaused& e) { j["action_id"] = e.action_id; }

void write(Json& j, const AppendQueueUpdated& e) { j["messages"] = e.messages; }

void write(Json& j, const SecurityCheck& e) {
  j["action_id"] = e.action_id;
  j["tool"] = e.tool;
  j["params"] = e.params;
  j["risk"] = e.risk;
  j["reason"] = e.reason;
}

void write(Json& j, const UserInputRequest& e) {
  j["action_id"] = e.action_id;
  j["title"] = e.title;
  j["prompt"] = e.prompt;
  j["sensitive"] = e.sensitive;
  j["input_type"] = e.input_type;
  put_if(j, "icon_path", e.icon_path);
  put_if(j, "default_name", e.default_name);
  put_if(j, "default_shortcut", e.default_shortcut);
  put_if(j, "rel_x", e.rel_x);
  put_if(j, "rel_y", e.rel_y);
  put_if(j, "default_note", e.default_note);
  put_if(j, "default_stage", e.default_stage);
}

void write(Json& j, const PromptTimeout& e) { j["action_id"] = e.action_id; }

void write(Json& j, const AgentReminder& e) {
  j["kind"] = e.kind;
  j["count"] = e.count;
  j["max_count"] = e.max_count;
  j["text"] = e.text;
}

void write(Json& j, const UserMessageReceived& e) {
  j["content"] = e.content;
  j["source"] = e.source;
  j["images"] = e.images;
}

void write(Json& j, const DirectResponse& e) { j["message"] = e.message; }

void write(Json& j, const Warning& e) {
  j["code"] = e.code;
  j["message"] = e.message;
  put_if(j, "attempt", e.attempt);
  put_if(j, "max_attempts", e.max_attempts);
}

void write(Json& j, const Error& e) {
  j["code"] = e.code;
  j["message"] = e.message;
  j["retryable"] = e.retryable;
  j["from_subtask"] = e.from_subtask;
}

void write(Json& j, const GoalTypeIdentified& e) {
  j["goal_type"] = e.goal_type;
  j["label"] = e.label;
  j["confidence"] = f32(e.confidence);
  j["max_iterations"] = e.max_iterations;
}

void write(Json& j, const UnderstandingComplete& e) {
  j["summary"] = e.summary;
  j["critiques"] = e.critiques;
  j["needs_clarification"] = e.needs_clarification;
  j["confidence"] = f32(e.confidence);
}

void write(Json& j, const SessionInfo& e) {
  j["session_id"] = e.session_id;
  j["model"] = e.model;
  j["timestamp"] = e.timestamp;
}

void write(Json& j, const MessageAccepted& e) {
  put_if(j, "send_id", e.send_id);
  j["source"] = e.source;
}

void write(Json& j, const ModeChanged& e) { j["mode"] = e.mode; }

void write(Json& j, const TokenUsage& e) {
  j["input_tokens"] = e.input_tokens;
  j["output_tokens"] = e.output_tokens;
  j["cache_hit_tokens"] = e.cache_hit_tokens;
  j["source"] = e.source;
  if (e.gen_tps) j["gen_tps"] = f64(*e.gen_tps);
  if (e.ttft_ms) j["ttft_ms"] = f64(*e.ttft_ms);
}

void write(Json& j, const RefinePrompt& e) {
  j["current_tokens"] = e.current_tokens;
  j["refine_limit"] = e.refine_limit;
  j["force_limit"] = e.force_limit;
  j["threshold"] = f64(e.threshold);
  j["context_window"] = e.context_window;
  j["tier"] = e.tier;
  j["force_threshold"] = f64(e.force_threshold);
  j["force_min"] = f64(e.force_min);
  j["force_max"] = f64(e.force_max);
  j["forced"] = e.forced;
}

void write(Json&, const RefineExecuting&) {}
void write(Json&, const RefineSkipped&) {}

void write(Json& j, const SessionRefined& e) {
  j["summary"] = e.summary;
  j["message_count"] = e.message_count;
  j["session_id"] = e.session_id;
}

void write(Json& j, const RefineFailed& e) { j["message"] = e.message; }

void write(Json& j, const HudUpdate& e) {
  j["text"] = e.text;
  j["phase"] = e.phase;
  put_if(j, "step_kind", e.step_kind);
}

void write(Json& j, const LeaderDone& e) { j["message"] = e.message; }
void write(Json& j, const SessionChanged& e) { j["session_id"] = e.session_id; }
void write(Json&, const ShelfUpdated&) {}
void write(Json&, const NewChatBroadcast&) {}
void write(Json&, const BackgroundTasksChanged&) {}

// Binary values and discarded parse results have no JSON text form (the library would write a made-up
// object or a placeholder); they can only arrive through the JSON-valued members.
bool has_textless_value(const Json& j) {
  switch (j.type()) {
    case Json::value_t::binary:
    case Json::value_t::discarded: return true;
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& item : j) {
        if (has_textless_value(item)) return true;
      }
      return false;
    default: return false;
  }
}

}  // namespace

void to_json(Json& j, const StepOutput& o) {
  j = Json::object();
  j["step_index"] = o.step_index;
  j["result_message"] = o.result_message;
  j["artifacts"] = o.artifacts;
  j["tool_calls_count"] = o.tool_calls_count;
}

std::string_view event_type(const VelkorEvent& event) {
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kType; }, event);
}

[[nodiscard]] Result<Json> event_to_json(const VelkorEvent& event) {
  try {
    Json j = Json::object();
    j["type"] = std::string(event_type(event));
    std::visit([&](const auto& e) { write(j, e); }, event);
    if (has_textless_value(j)) {
      return fail(VelkorError::json(
          fmt::format("event {}: a member holds binary data, which JSON text cannot express", event_type(event))));
    }
    return j;
  } catch (const std::exception& e) {
    return fail(VelkorError::json(fmt::format("event {}: {}", event_type(event), e.what())));
  }
}

[[nodiscard]] Result<std::string> serialize_event(const VelkorEvent& event) {
  auto j = event_to_json(event);
  if (!j) return fail(j.error());
  try {
    return dump_compact(*j);
  } catch (const std::exception& e) {
    return fail(VelkorError::json(fmt::format("event {}: {}", event_type(event), e.what())));
  }
}

}  // namespace velkor::agent
