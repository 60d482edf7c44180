/*
 * Builds a compile-time table of the agent events and walks it for two purposes. field() ties a
 * key to a member and picks a codec, which knows both how to write the value as JSON and what the
 * declarations call its type; event() gathers the fields into one constexpr record. EventList
 * takes those records in the order of the VelkorEvent variant, so the variant's index selects the
 * record to write. A missing, surplus or misplaced record stops the build once the list is used.
 * The tables are constant, and the only thing changed is the Json object handed to put.
 */
#pragma once
// Internal to the agent events: one description per event (its keys in order, the member each names, when
// it is left out), from which events.cpp writes the JSON form and which gives each event's fields in the
// declaration notation (core/event_surface.cpp), so the two are compared whole rather than by samples.
// Included by events.cpp and its tests only.

#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "agent/events.hpp"
#include "core/json_fields.hpp"
#include "core/record_fields.hpp"

namespace velkor::agent::event_fields {

using records::Put;

// Tells notation_of whether a type is a vector, and of what. Only vectors with the default
// allocator match the specialization below.
template <typename T>
struct IsVector : std::false_type {};
template <typename U>
struct IsVector<std::vector<U>> : std::true_type {
  using Element = U;
};

// How the declarations name a member's type.
template <typename T>
std::string notation_of() {
  // The chain is resolved at compile time and recurses for vectors: std::vector<std::string> gives
  // "list of text". The static_assert at the end depends on T, so it fires only for a type that no
  // branch accepts. Float and double are among those; their members name F32 or F64 instead.
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RiskLevel>) return "text";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, Json>) return "json";
  else if constexpr (std::is_same_v<T, StepOutput>) return "StepOutput";
  else if constexpr (std::is_same_v<T, TurnMeta>) return "TurnMeta";
  else if constexpr (std::is_same_v<T, TaskRun>) return "TaskRun";
  else if constexpr (IsVector<T>::value) return "list of " + notation_of<typename IsVector<T>::Element>();
  else static_assert(!sizeof(T), "a member type the declarations have no name for");
}

// A value as its own JSON form (to_json where it has one).
template <typename T>
struct Plain {
  using V = T;
  // Relies on the implicit conversion from T to Json, so a struct member needs a conversion that
  // Json can find.
  static Json write(const V& v) { return v; }
  static std::string notation() { return notation_of<T>(); }
};

// A 32-bit float written with its own shortest decimal form (0.9f as 0.9, not 0.8999999761581421);
// null when not finite, as F64 (fmt writes an infinity or NaN as strtod reads it back).
struct F32 {
  using V = float;
  // For 0.9f, fmt gives the text "0.9" and strtod reads it as the double nearest to 0.9; a direct
  // cast would carry the float's rounding error into the JSON. The temporary string lives until
  // the whole expression is done, so the pointer from c_str stays valid during strtod.
  static Json write(V v) { return json_fields::finite_number(std::strtod(fmt::format("{}", v).c_str(), nullptr)); }
  static std::string notation() { return "f32 or null"; }
};

// Must be named at the field, since the member's type alone would select Plain<double>, which has
// no notation and does not turn an infinity or NaN into null.
struct F64 {
  using V = double;
  static Json write(V v) { return json_fields::finite_number(v); }
  static std::string notation() { return "f64 or null"; }
};

// Wraps another codec for an optional member. Value type and notation both derive from the inner
// codec, so Opt<F64> holds a std::optional<double> and reads "f64 or null".
template <typename C>
struct Opt {
  using Inner = C;
  using V = std::optional<typename C::V>;
  // An empty optional becomes an explicit null here; whether the key is written at all is a
  // separate matter, decided by the field's Put value.
  static Json write(const V& v) { return v ? C::write(*v) : Json(nullptr); }
  static std::string notation() { return C::notation() + " or null"; }
};

// The default choice for a member whose field names no codec. Vectors come here too and are
// converted whole.
template <typename T>
struct CodecFor {
  using Type = Plain<T>;
};
// Unwraps one level and always puts Plain inside. An optional float or double therefore has to
// name Opt<F32> or Opt<F64>, as the TokenUsage fields do.
template <typename U>
struct CodecFor<std::optional<U>> {
  using Type = Opt<Plain<U>>;
};

// A field whose codec follows from the member's type unless one is named.
template <typename C = void, typename T, typename V>
constexpr auto field(std::string_view key, V T::*member, Put put = Put::Always) {
  using Codec = std::conditional_t<std::is_void_v<C>, typename CodecFor<V>::Type, C>;
  // C comes first among the template parameters so that a call can name just the codec, as in
  // field<F32>(...), and have T and V deduced from the member pointer. CodecFor<V> is looked up
  // even when C is given, which does no harm: naming Plain<double> does not instantiate its
  // functions.
  return records::field<Codec>(key, member, records::Presence::Need, put);
}

template <typename E, typename... F>
constexpr records::Rec<E, F...> event(F... fields) {
  // E has to be written out because no argument carries it, while the field types are deduced. The
  // event's kType becomes the record's name. An empty pack is valid and describes an event without
  // fields.
  return {E::kType, {}, {{fields}...}};
}

// Given to a field whose key is to be absent while the member is unset. Without it, field() uses
// Put::Always, and an empty optional is written as null.
constexpr auto kLeftOut = Put::IfSet;

using namespace events;

// The string is what goes into the JSON, not the member's name: renaming a member leaves the
// output alone, while changing a string changes what readers of the event receive. These records
// need static storage, since EventList takes them by reference as template arguments.
inline constexpr auto kExecutionStarted = event<ExecutionStarted>(
    field("step_index", &ExecutionStarted::step_index), field("goal", &ExecutionStarted::goal),
    field("tools", &ExecutionStarted::tools), field("source", &ExecutionStarted::source),
    field("mode", &ExecutionStarted::mode), field("session_id", &ExecutionStarted::session_id, kLeftOut),
    field("turn_id", &ExecutionStarted::turn_id, kLeftOut),
    field("started_at_ms", &ExecutionStarted::started_at_ms, kLeftOut));
inline constexpr auto kToolCallStart = event<ToolCallStart>(
    field("call_id", &ToolCallStart::call_id), field("tool_name", &ToolCallStart::tool_name),
    field("params", &ToolCallStart::params), field("iteration", &ToolCallStart::iteration),
    field("from_task", &ToolCallStart::from_task));
inline constexpr auto kToolOutputLine =
    event<ToolOutputLine>(field("call_id", &ToolOutputLine::call_id), field("line", &ToolOutputLine::line),
                          field("is_stderr", &ToolOutputLine::is_stderr));
inline constexpr auto kToolCallEnd = event<ToolCallEnd>(
    field("call_id", &ToolCallEnd::call_id), field("tool_name", &ToolCallEnd::tool_name),
    field("success", &ToolCallEnd::success), field("duration_ms", &ToolCallEnd::duration_ms),
    field("output_preview", &ToolCallEnd::output_preview), field("output_full_size", &ToolCallEnd::output_full_size),
    field("is_truncated", &ToolCallEnd::is_truncated), field("error", &ToolCallEnd::error),
    field("from_task", &ToolCallEnd::from_task));
inline constexpr auto kLlmTextDelta =
    event<LlmTextDelta>(field("text", &LlmTextDelta::text), field("is_thinking", &LlmTextDelta::is_thinking),
                        field("from_task", &LlmTextDelta::from_task));
inline constexpr auto kImageGenerated = event<ImageGenerated>(field("url", &ImageGenerated::url));
inline constexpr auto kExecutionProgress = event<ExecutionProgress>(
    field("iteration", &ExecutionProgress::iteration), field("max_iterations", &ExecutionProgress::max_iterations),
    field("tool_calls_so_far", &ExecutionProgress::tool_calls_so_far));
// A run without meta, stop reason or stop note is sent with just the first four fields, so a
// reader must not count on the last three keys.
inline constexpr auto kExecutionCompleted = event<ExecutionCompleted>(
    field("step_index", &ExecutionCompleted::step_index), field("output", &ExecutionCompleted::output),
    field("total_duration_ms", &ExecutionCompleted::total_duration_ms),
    field("total_calls", &ExecutionCompleted::total_calls), field("meta", &ExecutionCompleted::meta, kLeftOut),
    field("stop_reason", &ExecutionCompleted::stop_reason, kLeftOut),
    field("stop_note", &ExecutionCompleted::stop_note, kLeftOut));
inline constexpr auto kExecutionError =
    event<ExecutionError>(field("step_index", &ExecutionError::step_index), field("error", &ExecutionError::error));
inline constexpr auto kTaskRuns = event<TaskRuns>(field("runs", &TaskRuns::runs));
inline constexpr auto kSeedGenerated =
    event<SeedGenerated>(field("seed_id", &SeedGenerated::seed_id), field("seed_type", &SeedGenerated::seed_type),
                         field("summary", &SeedGenerated::summary));
inline constexpr auto kExecutionPaused = event<ExecutionPaused>(field("action_id", &ExecutionPaused::action_id),
                                                                field("requested", &ExecutionPaused::requested, kLeftOut));
inline constexpr auto kAppendQueueUpdated =
    event<AppendQueueUpdated>(field("messages", &AppendQueueUpdated::messages));
// A desktop approval shows its prompt through this event. The local input held in its
// ApprovalBinding must stay out of the params sent here.
inline constexpr auto kSecurityCheck = event<SecurityCheck>(
    field("action_id", &SecurityCheck::action_id), field("tool", &SecurityCheck::tool),
    field("params", &SecurityCheck::params), field("risk", &SecurityCheck::risk),
    field("reason", &SecurityCheck::reason), field("session_scope", &SecurityCheck::session_scope, kLeftOut));
// Five fields are always written and the seven from icon_path on only when set. rel_x and rel_y
// are marked one by one; nothing here ties the presence of one to the other.
inline constexpr auto kUserInputRequest = event<UserInputRequest>(
    field("action_id", &UserInputRequest::action_id), field("title", &UserInputRequest::title),
    field("prompt", &UserInputRequest::prompt), field("sensitive", &UserInputRequest::sensitive),
    field("input_type", &UserInputRequest::input_type), field("icon_path", &UserInputRequest::icon_path, kLeftOut),
    field("default_name", &UserInputRequest::default_name, kLeftOut),
    field("default_shortcut", &UserInputRequest::default_shortcut, kLeftOut),
    field("rel_x", &UserInputRequest::rel_x, kLeftOut), field("rel_y", &UserInputRequest::rel_y, kLeftOut),
    field("default_note", &UserInputRequest::default_note, kLeftOut),
    field("default_stage", &UserInputRequest::default_stage, kLeftOut));
// Also sent when a desktop approval ends without a valid answer, to take the open prompt down.
inline constexpr auto kPromptTimeout = event<PromptTimeout>(field("action_id", &PromptTimeout::action_id));
inline constexpr auto kAgentReminder =
    event<AgentReminder>(field("kind", &AgentReminder::kind), field("count", &AgentReminder::count),
                         field("max_count", &AgentReminder::max_count), field("text", &AgentReminder::text));
inline constexpr auto kUserMessageReceived = event<UserMessageReceived>(
    field("content", &UserMessageReceived::content), field("source", &UserMessageReceived::source),
    field("images", &UserMessageReceived::images));
inline constexpr auto kDirectResponse = event<DirectResponse>(field("message", &DirectResponse::message));
// attempt and max_attempts are left out independently, so a reader should check for each key by
// itself.
inline constexpr auto kWarning =
    event<Warning>(field("code", &Warning::code), field("message", &Warning::message),
                   field("attempt", &Warning::attempt, kLeftOut), field("max_attempts", &Warning::max_attempts, kLeftOut));
inline constexpr auto kError = event<Error>(field("code", &Error::code), field("message", &Error::message),
                                            field("retryable", &Error::retryable),
                                            field("from_subtask", &Error::from_subtask));
inline constexpr auto kGoalTypeIdentified = event<GoalTypeIdentified>(
    field("goal_type", &GoalTypeIdentified::goal_type), field("label", &GoalTypeIdentified::label),
    field<F32>("confidence", &GoalTypeIdentified::confidence),
    field("max_iterations", &GoalTypeIdentified::max_iterations));
inline constexpr auto kUnderstandingComplete = event<UnderstandingComplete>(
    field("summary", &UnderstandingComplete::summary), field("critiques", &UnderstandingComplete::critiques),
    field("needs_clarification", &UnderstandingComplete::needs_clarification),
    field<F32>("confidence", &UnderstandingComplete::confidence));
inline constexpr auto kSessionInfo =
    event<SessionInfo>(field("session_id", &SessionInfo::session_id), field("model", &SessionInfo::model),
                       field("timestamp", &SessionInfo::timestamp));
inline constexpr auto kMessageAccepted = event<MessageAccepted>(
    field("send_id", &MessageAccepted::send_id, kLeftOut), field("source", &MessageAccepted::source));
inline constexpr auto kModeChanged = event<ModeChanged>(field("mode", &ModeChanged::mode));
// The two Opt<F64> fields keep unset and unusable apart: an unset value leaves the key out, and a
// value that is set but not finite is written as null.
inline constexpr auto kTokenUsage = event<TokenUsage>(
    field("input_tokens", &TokenUsage::input_tokens), field("output_tokens", &TokenUsage::output_tokens),
    field("cache_hit_tokens", &TokenUsage::cache_hit_tokens), field("source", &TokenUsage::source),
    field<Opt<F64>>("gen_tps", &TokenUsage::gen_tps, kLeftOut),
    field<Opt<F64>>("ttft_ms", &TokenUsage::ttft_ms, kLeftOut));
// The four floating-point limits name F64, while the other fields take their codec from the
// member's type. A new double field here needs F64 as well.
inline constexpr auto kRefinePrompt = event<RefinePrompt>(
    field("current_tokens", &RefinePrompt::current_tokens), field("refine_limit", &RefinePrompt::refine_limit),
    field("force_limit", &RefinePrompt::force_limit), field<F64>("threshold", &RefinePrompt::threshold),
    field("context_window", &RefinePrompt::context_window), field("tier", &RefinePrompt::tier),
    field<F64>("force_threshold", &RefinePrompt::force_threshold), field<F64>("force_min", &RefinePrompt::force_min),
    field<F64>("force_max", &RefinePrompt::force_max), field("forced", &RefinePrompt::forced));
// An event without fields still needs its record, because EventList expects one for each
// alternative of the variant.
inline constexpr auto kRefineExecuting = event<RefineExecuting>();
inline constexpr auto kRefineSkipped = event<RefineSkipped>();
inline constexpr auto kSessionRefined = event<SessionRefined>(
    field("summary", &SessionRefined::summary), field("message_count", &SessionRefined::message_count),
    field("session_id", &SessionRefined::session_id));
inline constexpr auto kRefineFailed = event<RefineFailed>(field("message", &RefineFailed::message));
inline constexpr auto kHudUpdate = event<HudUpdate>(field("text", &HudUpdate::text), field("phase", &HudUpdate::phase),
                                                    field("step_kind", &HudUpdate::step_kind, kLeftOut));
inline constexpr auto kLeaderDone = event<LeaderDone>(field("message", &LeaderDone::message));
inline constexpr auto kSessionChanged = event<SessionChanged>(field("session_id", &SessionChanged::session_id));
inline constexpr auto kShelfUpdated = event<ShelfUpdated>();
inline constexpr auto kNewChatBroadcast = event<NewChatBroadcast>();
inline constexpr auto kBackgroundTasksChanged = event<BackgroundTasksChanged>();
inline constexpr auto kPromptAnswered = event<PromptAnswered>(field("action_id", &PromptAnswered::action_id));

// The descriptions in the order of the VelkorEvent variant.
template <const auto&... D>
struct EventList {
  // A new event needs three changes that agree: the alternative in VelkorEvent, a record above,
  // and an entry at the same position in AgentEvents. This check catches a wrong count; the one in
  // put catches a wrong order.
  static_assert(sizeof...(D) == std::variant_size_v<VelkorEvent>, "every event has its description");

  // Adds the event's fields to `j`.
  static void put(Json& j, const VelkorEvent& e) {
    // The index sequence numbers the records, and the fold over || stops at the first whose number
    // equals e.index(). For an ImageGenerated, at index 5, five comparisons fail and the sixth
    // writes the url. The comma with true makes the match end the fold whatever put_fields
    // returns, and std::get cannot throw because the index was just compared. A variant left
    // valueless by an exception matches no record and adds nothing to j.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      static_assert((std::is_same_v<typename std::decay_t<decltype(D)>::Type,
                                    std::variant_alternative_t<I, VelkorEvent>> && ...),
                    "the descriptions follow the variant's order");
      (void)((e.index() == I && (records::put_fields<D>(j, std::get<I>(e)), true)) || ...);
    }(std::index_sequence_for<decltype(D)...>{});
  }

  // Each event's `type` with its fields in the declaration notation.
  static std::vector<std::pair<std::string_view, std::string>> notations() {
    // Expands in the variant's order and reads the same records as put, so the declared fields and
    // the written ones cannot drift apart. An event without fields still gets its pair.
    return {{D.name, records::notation_fields<D>()}...};
  }
};

using AgentEvents =
    EventList<kExecutionStarted, kToolCallStart, kToolOutputLine, kToolCallEnd, kLlmTextDelta, kImageGenerated,
              kExecutionProgress, kExecutionCompleted, kExecutionError, kTaskRuns, kSeedGenerated, kExecutionPaused,
              kAppendQueueUpdated, kSecurityCheck, kUserInputRequest, kPromptTimeout, kAgentReminder,
              kUserMessageReceived, kDirectResponse, kWarning, kError, kGoalTypeIdentified, kUnderstandingComplete,
              kSessionInfo, kMessageAccepted, kModeChanged, kTokenUsage, kRefinePrompt, kRefineExecuting,
              kRefineSkipped, kSessionRefined, kRefineFailed, kHudUpdate, kLeaderDone, kSessionChanged,
              kShelfUpdated, kNewChatBroadcast, kBackgroundTasksChanged, kPromptAnswered>;

}  // namespace velkor::agent::event_fields
