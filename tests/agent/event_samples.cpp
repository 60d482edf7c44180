/*
 * Builds fixed lists of agent events for tests: ordinary values, values that are awkward to carry
 * through JSON into a page, and both joined. Ids, times and texts are constants, so each call
 * gives equal events in the same order. Each call also returns a new vector, so a caller may
 * change or move from its copy without touching another's.
 */
#include "event_samples.hpp"

#include <utility>

namespace velkor::agent::testing {

// Holds each listed event type once, including those without fields. The list is written by hand,
// so a new event type is missing here until someone adds it. Designated initializers must follow
// the order in which a struct declares its fields, so reordering a struct means reordering its
// sample too.
std::vector<VelkorEvent> one_of_each() {
  // A run still going: the fields about its end, such as settled_at and summary, are left at their
  // defaults, while origin is filled.
  TaskRun open_run{.run_id = "run-7", .title = "抓取", .task = "fetch the page", .goal_type = "web_research",
                   .origin = RunOrigin{.task_no = 3, .plan_path = "plans/a.md"}, .attempt = 2,
                   .state = RunState::Running, .started_at = 1700000000000};
  // The opposite case, with an end but no origin. The times agree with each other: 25 - 10 gives
  // the duration of 15.
  TaskRun settled_run{.run_id = "run-8", .title = "t", .task = "x", .goal_type = "general", .origin = std::nullopt,
                      .attempt = 1, .state = RunState::Interrupted, .started_at = 10, .settled_at = 25,
                      .duration_ms = 15, .ok = false, .summary = "进程重启前未结算"};
  // The duration of 1500 and the 3 tool calls match the totals of the ExecutionCompleted event
  // that carries this meta, so keep them equal when changing either.
  TurnMeta meta;
  meta.started_at_ms = 1700000000000;
  meta.duration_ms = 1500;
  meta.input_tokens = 10;
  meta.tool_calls = 3;
  meta.gen_tps = 42.5;
  return {
      ExecutionStarted{.step_index = 1, .goal = "打开浏览器", .tools = {"Read", "Bash"}, .source = "desktop",
                       .mode = "leader", .session_id = "s-1", .turn_id = "t0", .started_at_ms = 1700000000000},
      ToolCallStart{.call_id = "c1", .tool_name = "Read", .params = Json{{"path", "/tmp/a"}, {"limit", 5}},
                    .iteration = 2, .from_task = true},
      ToolOutputLine{.call_id = "c1", .line = "warning: \"quoted\"\ttab", .is_stderr = true},
      ToolCallEnd{.call_id = "c1", .tool_name = "Read", .success = false, .duration_ms = 120,
                  .output_preview = "abc", .output_full_size = 9000, .is_truncated = true, .error = "boom",
                  .from_task = false},
      LlmTextDelta{.text = "思考中", .is_thinking = true, .from_task = false},
      ImageGenerated{.url = "https://example.com/i.png"},
      ExecutionProgress{.iteration = 4, .max_iterations = 50, .tool_calls_so_far = 7},
      ExecutionCompleted{.step_index = 2,
                         .output = StepOutput{.step_index = 2, .result_message = "done", .artifacts = {"out.txt"},
                                              .tool_calls_count = 3},
                         .total_duration_ms = 1500, .total_calls = 3, .meta = meta},
      ExecutionError{.step_index = 3, .error = "LLM error: timeout"},
      TaskRuns{.runs = {open_run, settled_run}},
      SeedGenerated{.seed_id = "seed-1", .seed_type = "experience", .summary = "sum"},
      ExecutionPaused{.action_id = "6f1c2a9e-0000-4000-8000-000000000001"},
      AppendQueueUpdated{.messages = {"first", "second"}},
      SecurityCheck{.action_id = "a1", .tool = "desktop_action_approval", .params = R"({"x":1})",
                    .risk = RiskLevel::Critical, .reason = "deletes files"},
      UserInputRequest{.action_id = "a2", .title = "Name", .prompt = "Give a name", .sensitive = true,
                       .input_type = "text", .icon_path = "/i.png", .default_name = "n", .default_shortcut = "Ctrl+1",
                       .rel_x = -5, .rel_y = 0, .default_note = "note", .default_stage = "stage"},
      PromptTimeout{.action_id = "a3"},
      AgentReminder{.kind = "plan", .count = 1, .max_count = 3, .text = "remember"},
      UserMessageReceived{.content = "hi", .source = "mobile", .images = {"data:image/png;base64,AA=="}},
      DirectResponse{.message = "hello"},
      Warning{.code = "retry", .message = "retrying", .attempt = 1, .max_attempts = 3},
      Error{.code = "llm", .message = "failed", .retryable = true, .from_subtask = true},
      GoalTypeIdentified{.goal_type = "web_research", .label = "网页调研", .confidence = 0.9f, .max_iterations = 30},
      UnderstandingComplete{.summary = "s", .critiques = {"c1"}, .needs_clarification = false, .confidence = 0.75f},
      SessionInfo{.session_id = "s-1", .model = "deepseek-chat", .timestamp = 1700000000},
      MessageAccepted{.send_id = "send-1", .source = "desktop"},
      ModeChanged{.mode = "workflow"},
      TokenUsage{.input_tokens = 100, .output_tokens = 20, .cache_hit_tokens = 5, .source = "leader",
                 .gen_tps = 33.25, .ttft_ms = 250.0},
      RefinePrompt{.current_tokens = 90000, .refine_limit = 64000, .force_limit = 102400, .threshold = 0.5,
                   .context_window = 128000, .tier = "large", .force_threshold = 0.8, .force_min = 0.5,
                   .force_max = 0.8, .forced = true},
      RefineExecuting{},
      RefineSkipped{},
      SessionRefined{.summary = "summary", .message_count = 12, .session_id = "s-1"},
      RefineFailed{.message = "no model"},
      HudUpdate{.text = "正在截图", .phase = "running", .step_kind = "tool"},
      LeaderDone{.message = "完成"},
      SessionChanged{.session_id = "s-2"},
      ShelfUpdated{},
      NewChatBroadcast{},
      BackgroundTasksChanged{},
      PromptAnswered{.action_id = "a3"},
  };
}

// The numbers sit at the edges of their types. 4294967295 is the largest 32-bit unsigned value,
// and 9007199254740991 is 2^53 - 1, the last integer up to which a JavaScript number holds every
// integer exactly. The smallest int is written as -2147483647 - 1 because 2147483648 does not fit
// a 32-bit int before the minus applies. 0.1f is not exactly a tenth, so widening it to double
// shows extra digits, and 1e-7 tends to be printed with an exponent.
std::vector<VelkorEvent> awkward_values() {
  // U+2028 and U+2029 may stand unescaped in JSON strings, but older JavaScript treats them as
  // line ends inside a string literal.
  const std::string separators = "a\u2028b\u2029c";
  // Keys such as __proto__ and constructor clash with names that JavaScript objects inherit, so a
  // page that copies them by plain assignment can lose or misplace them. The closing script tag
  // would end an inline script early if written into HTML as it is. The line with a NUL passes its
  // length, 8, because a plain C string would end at that first byte. The two symbols after it
  // need surrogate pairs in JavaScript. Empty strings in optional fields count as given, not as
  // absent.
  return {
      ToolCallStart{.call_id = "c-proto",
                    .tool_name = "Write",
                    .params = Json{{"__proto__", Json{{"polluted", true}}},
                                   {"constructor", "x"},
                                   {"nested", Json{{"__proto__", 1}, {"toString", Json::array({1, 2})}}},
                                   {"text", "</script><script>alert(1)</script>"}},
                    .iteration = 4294967295u,
                    .from_task = false},
      ToolOutputLine{.call_id = "c-proto", .line = separators + std::string("\0nul\"q\"\\", 8) + "😀𝄞", .is_stderr = false},
      ToolCallEnd{.call_id = "c-proto", .tool_name = "Write", .success = true, .duration_ms = 9007199254740991ull,
                  .output_preview = separators, .output_full_size = 9007199254740991ull, .is_truncated = false,
                  .error = std::nullopt, .from_task = true},
      UserInputRequest{.action_id = "a-neg", .title = "「图标」", .prompt = separators, .sensitive = false,
                       .input_type = "icon_confirm", .icon_path = "/tmp/图标 1.png", .default_name = "",
                       .default_shortcut = "Ctrl+Shift+9", .rel_x = -2147483647 - 1, .rel_y = 2147483647,
                       .default_note = "", .default_stage = "第二步"},
      GoalTypeIdentified{.goal_type = "general", .label = "通用", .confidence = 0.1f, .max_iterations = 0},
      TokenUsage{.input_tokens = 4294967295u, .output_tokens = 0, .cache_hit_tokens = 1, .source = "exec",
                 .gen_tps = 1e-7, .ttft_ms = 0.5},
      SecurityCheck{.action_id = "a-sep", .tool = "system_shell", .params = R"({"__proto__":{"x":1}})",
                    .risk = RiskLevel::Low, .reason = separators},
  };
}

std::vector<VelkorEvent> every_sample() {
  std::vector<VelkorEvent> events = one_of_each();
  // The returned vector lives until the loop ends and nobody else holds it, so its events can be
  // moved out instead of copied. They follow the ordinary ones, whose positions stay the same as
  // in one_of_each.
  for (auto& e : awkward_values()) events.push_back(std::move(e));
  return events;
}

}  // namespace velkor::agent::testing
