#pragma once
// The agent event: every step of a run (start and end, streamed text, tool calls and their output,
// prompts to the user, pauses, reminders, refines, token figures, warnings) as one typed value, and the
// sink through which agent code publishes it. The JSON form is the contract with the web frontend and the
// phone client: an object whose first key `type` names the variant, followed by the variant's fields in
// declaration order. Agent code never talks to windows or sockets; it calls EventEmitter::emit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/task_run_record.hpp"
#include "agent/turn_meta.hpp"
#include "core/model_types.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor {
struct EventFamily;
}

namespace velkor::agent {

// The output of one execution step.
struct StepOutput {
  std::uint64_t step_index = 0;
  std::string result_message;
  std::vector<std::string> artifacts;
  std::uint64_t tool_calls_count = 0;
  bool operator==(const StepOutput&) const = default;
};

void to_json(Json& j, const StepOutput& output);

namespace events {

// Optional fields are either left out of the JSON when absent or written as null, as each field notes.

struct ExecutionStarted {
  static constexpr std::string_view kType = "execution_started";
  std::uint64_t step_index = 0;
  std::string goal;
  std::vector<std::string> tools;
  std::string source;
  std::string mode;
  std::optional<std::string> session_id;       // left out when absent
  std::optional<std::string> turn_id;          // left out when absent
  std::optional<std::uint64_t> started_at_ms;  // left out when absent
};

struct ToolCallStart {
  static constexpr std::string_view kType = "tool_call_start";
  std::string call_id;
  std::string tool_name;
  Json params;
  std::uint32_t iteration = 0;
  bool from_task = false;
};

struct ToolOutputLine {
  static constexpr std::string_view kType = "tool_output_line";
  std::string call_id;
  std::string line;
  bool is_stderr = false;
};

struct ToolCallEnd {
  static constexpr std::string_view kType = "tool_call_end";
  std::string call_id;
  std::string tool_name;
  bool success = false;
  std::uint64_t duration_ms = 0;
  std::string output_preview;
  std::uint64_t output_full_size = 0;
  bool is_truncated = false;
  std::optional<std::string> error;  // null when absent
  bool from_task = false;
};

struct LlmTextDelta {
  static constexpr std::string_view kType = "llm_text_delta";
  std::string text;
  bool is_thinking = false;
  bool from_task = false;
};

struct ImageGenerated {
  static constexpr std::string_view kType = "image_generated";
  std::string url;
};

struct ExecutionProgress {
  static constexpr std::string_view kType = "execution_progress";
  std::uint32_t iteration = 0;
  std::uint32_t max_iterations = 0;
  std::uint64_t tool_calls_so_far = 0;
};

struct ExecutionCompleted {
  static constexpr std::string_view kType = "execution_completed";
  std::uint64_t step_index = 0;
  StepOutput output;
  std::uint64_t total_duration_ms = 0;
  std::uint64_t total_calls = 0;
  std::optional<TurnMeta> meta;  // left out when absent
  // Why the answer is not whole, when it is not ("length", "content_filter", "refusal"), and the mark the
  // window shows under it; left out for a whole answer.
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_note;
};

struct ExecutionError {
  static constexpr std::string_view kType = "execution_error";
  std::uint64_t step_index = 0;
  std::string error;
};

struct TaskRuns {
  static constexpr std::string_view kType = "task_runs";
  std::vector<TaskRun> runs;
};

struct SeedGenerated {
  static constexpr std::string_view kType = "seed_generated";
  std::string seed_id;
  std::string seed_type;
  std::string summary;
};

struct ExecutionPaused {
  static constexpr std::string_view kType = "execution_paused";
  std::string action_id;
  // Set (true) by whoever asks for the pause: it takes effect once the step in progress has ended, when the
  // loop announces the same id at its checkpoint without this field. Only the loop's announcement means
  // the run is paused.
  std::optional<bool> requested;
};

struct AppendQueueUpdated {
  static constexpr std::string_view kType = "append_queue_updated";
  std::vector<std::string> messages;
};

struct SecurityCheck {
  static constexpr std::string_view kType = "security_check";
  std::string action_id;
  std::string tool;
  std::string params;  // the arguments as JSON text
  RiskLevel risk = RiskLevel::Low;
  std::string reason;
  // What approving for the conversation covers when that is less than the whole tool (the grant's name
  // after the tool's, e.g. "private-page"); left out when it covers the tool.
  std::optional<std::string> session_scope;
};

struct UserInputRequest {
  static constexpr std::string_view kType = "user_input_request";
  std::string action_id;
  std::string title;
  std::string prompt;
  bool sensitive = false;
  std::string input_type;
  // Prefills of the input form; each left out when absent.
  std::optional<std::string> icon_path;
  std::optional<std::string> default_name;
  std::optional<std::string> default_shortcut;
  std::optional<std::int32_t> rel_x;
  std::optional<std::int32_t> rel_y;
  std::optional<std::string> default_note;
  std::optional<std::string> default_stage;
};

struct PromptTimeout {
  static constexpr std::string_view kType = "prompt_timeout";
  std::string action_id;
};

struct AgentReminder {
  static constexpr std::string_view kType = "agent_reminder";
  std::string kind;
  std::uint32_t count = 0;
  std::uint32_t max_count = 0;
  std::string text;
};

struct UserMessageReceived {
  static constexpr std::string_view kType = "user_message_received";
  std::string content;
  std::string source;
  std::vector<std::string> images;
};

struct DirectResponse {
  static constexpr std::string_view kType = "direct_response";
  std::string message;
};

struct Warning {
  static constexpr std::string_view kType = "warning";
  std::string code;
  std::string message;
  std::optional<std::uint32_t> attempt;       // left out when absent
  std::optional<std::uint32_t> max_attempts;  // left out when absent
};

struct Error {
  static constexpr std::string_view kType = "error";
  std::string code;
  std::string message;
  bool retryable = false;
  bool from_subtask = false;
};

struct GoalTypeIdentified {
  static constexpr std::string_view kType = "goal_type_identified";
  std::string goal_type;
  std::string label;
  float confidence = 0;
  std::uint64_t max_iterations = 0;
};

struct UnderstandingComplete {
  static constexpr std::string_view kType = "understanding_complete";
  std::string summary;
  std::vector<std::string> critiques;
  bool needs_clarification = false;
  float confidence = 0;
};

struct SessionInfo {
  static constexpr std::string_view kType = "session_info";
  std::string session_id;
  std::string model;
  std::uint64_t timestamp = 0;
};

struct MessageAccepted {
  static constexpr std::string_view kType = "message_accepted";
  std::optional<std::string> send_id;  // left out when absent
  std::string source;
};

struct ModeChanged {
  static constexpr std::string_view kType = "mode_changed";
  std::string mode;
};

struct TokenUsage {
  static constexpr std::string_view kType = "token_usage";
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_hit_tokens = 0;
  std::string source;
  std::optional<double> gen_tps;  // left out when absent; null when not finite
  std::optional<double> ttft_ms;  // left out when absent; null when not finite
};

struct RefinePrompt {
  static constexpr std::string_view kType = "refine_prompt";
  std::uint32_t current_tokens = 0;
  std::uint32_t refine_limit = 0;
  std::uint32_t force_limit = 0;
  double threshold = 0;
  std::uint32_t context_window = 0;
  std::string tier;
  double force_threshold = 0;
  double force_min = 0;
  double force_max = 0;
  bool forced = false;
};

struct RefineExecuting {
  static constexpr std::string_view kType = "refine_executing";
};

struct RefineSkipped {
  static constexpr std::string_view kType = "refine_skipped";
};

struct SessionRefined {
  static constexpr std::string_view kType = "session_refined";
  std::string summary;
  std::uint64_t message_count = 0;
  std::string session_id;
};

struct RefineFailed {
  static constexpr std::string_view kType = "refine_failed";
  std::string message;
};

struct HudUpdate {
  static constexpr std::string_view kType = "hud_update";
  std::string text;
  std::string phase;
  std::optional<std::string> step_kind;  // left out when absent
};

struct LeaderDone {
  static constexpr std::string_view kType = "leader_done";
  std::string message;
};

struct SessionChanged {
  static constexpr std::string_view kType = "session_changed";
  std::string session_id;
};

struct ShelfUpdated {
  static constexpr std::string_view kType = "shelf_updated";
};

struct NewChatBroadcast {
  static constexpr std::string_view kType = "new_chat_broadcast";
};

struct BackgroundTasksChanged {
  static constexpr std::string_view kType = "background_tasks_changed";
};

// A prompt (a security prompt, a critical desktop action, a proposed principle, a request for input) took
// its answer at one door (the window, a phone): the others take the card they show for it down.
struct PromptAnswered {
  static constexpr std::string_view kType = "prompt_answered";
  std::string action_id;
};

}  // namespace events

// The 39 variants in declaration order.
using VelkorEvent = std::variant<
    events::ExecutionStarted, events::ToolCallStart, events::ToolOutputLine, events::ToolCallEnd,
    events::LlmTextDelta, events::ImageGenerated, events::ExecutionProgress, events::ExecutionCompleted,
    events::ExecutionError, events::TaskRuns, events::SeedGenerated, events::ExecutionPaused,
    events::AppendQueueUpdated, events::SecurityCheck, events::UserInputRequest, events::PromptTimeout,
    events::AgentReminder, events::UserMessageReceived, events::DirectResponse, events::Warning, events::Error,
    events::GoalTypeIdentified, events::UnderstandingComplete, events::SessionInfo, events::MessageAccepted,
    events::ModeChanged, events::TokenUsage, events::RefinePrompt, events::RefineExecuting,
    events::RefineSkipped, events::SessionRefined, events::RefineFailed, events::HudUpdate, events::LeaderDone,
    events::SessionChanged, events::ShelfUpdated, events::NewChatBroadcast, events::BackgroundTasksChanged,
    events::PromptAnswered>;

// The variant's `type` text.
std::string_view event_type(const VelkorEvent& event);

// The JSON form. Fails only when a JSON-valued member holds something JSON text cannot express (binary
// data or a discarded parse result): the emitters drop such an event rather than send a made-up form.
// Invalid UTF-8 in texts is replaced when the value is written, so a stray byte in a tool's output costs
// one character, not the event.
[[nodiscard]] Result<Json> event_to_json(const VelkorEvent& event);

// event_to_json written compactly.
[[nodiscard]] Result<std::string> serialize_event(const VelkorEvent& event);

// The agent events as the pages' declarations name them ("AgentEvent", core/event_surface.hpp): each
// kind with its fields, made from the same descriptions event_to_json writes from.
const EventFamily& agent_event_family();

// The sink of agent events. emit never reports a failure to its caller: an implementation that cannot
// deliver an event drops it and logs why. It must not block for long, and it is called from several
// threads at once.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(const VelkorEvent& event) = 0;
};

}  // namespace velkor::agent
