#include "agent/events.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "support/temp_env.hpp"

namespace velkor::agent {
namespace {

using namespace events;

// One event of every variant, in declaration order, with every optional member filled; the golden file
// holds their JSON form line by line.
std::vector<VelkorEvent> one_of_each() {
  TaskRun open_run{.run_id = "run-7", .title = "抓取", .task = "fetch the page", .goal_type = "web_research",
                   .origin = RunOrigin{.task_no = 3, .plan_path = "plans/a.md"}, .attempt = 2,
                   .state = RunState::Running, .started_at = 1700000000000};
  TaskRun settled_run{.run_id = "run-8", .title = "t", .task = "x", .goal_type = "general", .origin = std::nullopt,
                      .attempt = 1, .state = RunState::Interrupted, .started_at = 10, .settled_at = 25,
                      .duration_ms = 15, .ok = false, .summary = "进程重启前未结算"};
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
  };
}

std::vector<std::string> golden_lines(const char* name) {
  std::istringstream in(velkor::testing::read_file(velkor::testing::fixture(std::string("agent/") + name)));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(VelkorEventJson, EveryVariantMatchesGoldenFormInDeclarationOrder) {
  const auto events = one_of_each();
  ASSERT_EQ(events.size(), std::variant_size_v<VelkorEvent>);
  const auto golden = golden_lines("events.jsonl");
  ASSERT_EQ(golden.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i].index(), i);
    auto text = serialize_event(events[i]);
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    EXPECT_EQ(*text, golden[i]) << "variant " << i << " (" << event_type(events[i]) << ")";
  }
}

TEST(VelkorEventJson, AbsentOptionalsAreOmittedOrNullAsTheFormSays) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    VelkorEvent event;
    const char* json;
  };
  const Case cases[] = {
      {ShelfUpdated{}, R"({"type":"shelf_updated"})"},
      {ToolCallEnd{.call_id = "c", .tool_name = "t", .success = true, .duration_ms = 1, .output_preview = "",
                   .output_full_size = 0, .is_truncated = false, .error = std::nullopt, .from_task = false},
       R"({"type":"tool_call_end","call_id":"c","tool_name":"t","success":true,"duration_ms":1,)"
       R"("output_preview":"","output_full_size":0,"is_truncated":false,"error":null,"from_task":false})"},
      {ExecutionStarted{.step_index = 0, .goal = "g", .tools = {}, .source = "s", .mode = "leader"},
       R"({"type":"execution_started","step_index":0,"goal":"g","tools":[],"source":"s","mode":"leader"})"},
      {ExecutionCompleted{.step_index = 1, .output = {}, .total_duration_ms = 2, .total_calls = 0},
       R"({"type":"execution_completed","step_index":1,"output":{"step_index":0,"result_message":"",)"
       R"("artifacts":[],"tool_calls_count":0},"total_duration_ms":2,"total_calls":0})"},
      {TokenUsage{.input_tokens = 1, .output_tokens = 2, .cache_hit_tokens = 0, .source = "leader", .gen_tps = inf},
       R"({"type":"token_usage","input_tokens":1,"output_tokens":2,"cache_hit_tokens":0,"source":"leader",)"
       R"("gen_tps":null})"},
      {TokenUsage{.source = "leader", .ttft_ms = nan},
       R"({"type":"token_usage","input_tokens":0,"output_tokens":0,"cache_hit_tokens":0,"source":"leader",)"
       R"("ttft_ms":null})"},
      {UserInputRequest{.action_id = "a", .title = "t", .prompt = "p", .input_type = "text", .rel_x = 0},
       R"({"type":"user_input_request","action_id":"a","title":"t","prompt":"p","sensitive":false,)"
       R"("input_type":"text","rel_x":0})"},
      {Warning{.code = "c", .message = "m", .attempt = 2},
       R"({"type":"warning","code":"c","message":"m","attempt":2})"},
      {MessageAccepted{.source = "mobile"}, R"({"type":"message_accepted","source":"mobile"})"},
      {HudUpdate{.text = "", .phase = "hide"}, R"({"type":"hud_update","text":"","phase":"hide"})"},
      {GoalTypeIdentified{.goal_type = "g", .label = "l",
                          .confidence = std::numeric_limits<float>::quiet_NaN(), .max_iterations = 1},
       R"({"type":"goal_type_identified","goal_type":"g","label":"l","confidence":null,"max_iterations":1})"},
      {UnderstandingComplete{.summary = "s", .confidence = -std::numeric_limits<float>::infinity()},
       R"({"type":"understanding_complete","summary":"s","critiques":[],"needs_clarification":false,)"
       R"("confidence":null})"},
      {UnderstandingComplete{.summary = "s", .confidence = 0.9f},
       R"({"type":"understanding_complete","summary":"s","critiques":[],"needs_clarification":false,)"
       R"("confidence":0.9})"},
      {RefinePrompt{.threshold = -inf, .tier = "t"},
       R"({"type":"refine_prompt","current_tokens":0,"refine_limit":0,"force_limit":0,"threshold":null,)"
       R"("context_window":0,"tier":"t","force_threshold":0.0,"force_min":0.0,"force_max":0.0,"forced":false})"},
  };
  for (const auto& c : cases) {
    auto text = serialize_event(c.event);
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    EXPECT_EQ(*text, c.json);
  }
}

TEST(VelkorEventJson, InvalidUtf8CostsACharacterNotTheEvent) {
  auto text = serialize_event(ToolOutputLine{.call_id = "c", .line = "ok\xff\xfe", .is_stderr = false});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"type\":\"tool_output_line\",\"call_id\":\"c\",\"line\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\","
                   "\"is_stderr\":false}");
}

TEST(VelkorEventJson, BinaryDataInAJsonMemberFailsSerialisation) {
  Json params = {{"nested", {Json::binary({1, 2, 3})}}};
  auto text = serialize_event(ToolCallStart{.call_id = "c", .tool_name = "t", .params = params});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), VelkorError::Kind::JSON);
  EXPECT_NE(text.error().to_string().find("tool_call_start"), std::string::npos);
}

}  // namespace
}  // namespace velkor::agent
