// The questions still open in the main window, as the shell keeps them for a page loaded anew: asked by
// their events, closed by an answer (the page's once the program took it, the phone's, any door's as the
// program tells it) or their time-out, forgotten when old.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/window/open_prompts.hpp"
#include "utils/json.hpp"

namespace velkor::shell::window {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Feeds OpenPrompts hand-written JSON events through on_event and the page's accepted answers
// through on_answered, then compares what open() still returns, oldest first. Each call that
// involves time is given it as an argument, so ageing is tested without sleeping. The events are
// plain joined text with nothing escaped: frame(1, "security_check", "a") gives
// {"seq":1,"event":{"type":"security_check","action_id":"a"}}, and further fields must bring their
// own leading comma. Proposals come in a second shape, where the id stands only inside a tool's
// output text.
std::string frame(int seq, const std::string& type, const std::string& id, const std::string& more = "") {
  return R"({"seq":)" + std::to_string(seq) + R"(,"event":{"type":")" + type + R"(","action_id":")" + id + "\"" + more +
         "}}";
}

TEST(OpenPrompts, KeepsTheAskingEventsUntilTheirQuestionCloses) {
  struct Step {
    // Chooses the way in: an Event goes to on_event as raw text, a Call to on_answered as parsed
    // arguments.
    enum Kind { Event, Call } kind;
    std::string name;     // the event's or the command's
    std::string payload;  // the event's JSON, or the call's arguments
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> open;  // the action ids still open, oldest first
  };
  const auto event = [](std::string payload) { return Step{Step::Event, "velkor-event", std::move(payload)}; };
  // A call names its question as actionId, while the events say action_id; the two spellings must
  // meet on the same id.
  const auto call = [](std::string command, std::string id) {
    return Step{Step::Call, std::move(command), R"({"actionId":")" + id + "\"}"};
  };
  // Some rows guard against loose matching: the words of closing events inside a text delta, or a
  // matching id under an unrelated event name, must close nothing. Asking a, b and then a again
  // leaves b, a, because the repeated question moves to the end instead of keeping its first
  // place. An id that is the number 7 counts as no id.
  const Case cases[] = {
      {"a security check and a request for input stay open",
       {event(frame(1, "security_check", "a", R"(,"tool":"system_shell")")), event(frame(2, "user_input_request", "b"))},
       {"a", "b"}},
      {"a critical action's confirmation stays open",
       {event(frame(1, "security_check", "c", R"(,"tool":"desktop_action_approval")"))}, {"c"}},
      {"a time-out takes its question down",
       {event(frame(1, "security_check", "a")), event(frame(2, "user_input_request", "b")),
        event(frame(3, "prompt_timeout", "a"))},
       {"b"}},
      {"each of the page's answers taken closes its question",
       {event(frame(1, "security_check", "1")), event(frame(2, "security_check", "2")),
        event(frame(3, "security_check", "3")), event(frame(4, "security_check", "4")),
        event(frame(5, "security_check", "5")), event(frame(6, "user_input_request", "6")),
        event(frame(7, "user_input_request", "7")), event(frame(8, "security_check", "8")),
        call("approve_once_security", "1"), call("approve_session_security", "2"), call("reject_security", "3"),
        call("approve_pending", "4"), call("reject_pending", "5"), call("submit_user_input", "6"),
        call("reject_user_input", "7")},
       {"8"}},
      {"an answer on the phone closes it too",
       {event(frame(1, "security_check", "a")), event(frame(2, "user_input_request", "b")),
        Step{Step::Event, "mobile-security-resolved", R"({"action_id":"a"})"},
        Step{Step::Event, "mobile-user-input-resolved", R"({"action_id":"b"})"}},
       {}},
      {"an answer taken at any door, told as prompt_answered, closes its question",
       {event(frame(1, "security_check", "a")), event(frame(2, "user_input_request", "b")),
        event(frame(3, "security_check", "c", R"(,"tool":"desktop_action_approval")")),
        event(frame(4, "prompt_answered", "a")), event(frame(5, "prompt_answered", "b")),
        event(frame(6, "prompt_answered", "other"))},
       {"c"}},
      {"other calls and events leave the questions alone",
       {event(frame(1, "security_check", "a")), call("get_pending_details", "a"), call("send_message_cmd", "a"),
        event(frame(2, "llm_text_delta", "a", R"(,"text":"prompt_timeout security_check prompt_answered")")),
        Step{Step::Event, "execution-stage", R"({"stage":"idle","action_id":"a"})"},
        Step{Step::Event, "hud-update", R"({"text":"prompt_timeout","action_id":"a"})"}},
       {"a"}},
      {"an answer for another question closes nothing", {event(frame(1, "security_check", "a")), call("reject_security", "b")},
       {"a"}},
      {"a question asked again stands once, as last asked",
       {event(frame(1, "security_check", "a")), event(frame(2, "security_check", "b")),
        event(frame(3, "security_check", "a"))},
       {"b", "a"}},
      {"an asking without an id, or not JSON, is not kept",
       {event(R"({"seq":1,"event":{"type":"security_check"}})"), event(R"({"seq":2,"event":{"type":"security_check","action_id":7}})"),
        event("security_check{"), event(R"(["security_check"])")},
       {}},
  };
  // One instant serves both for asking and for reading back, so no question ages here and only
  // answers and time-outs can remove one.
  const OpenPrompts::Clock::time_point now{};
  for (const auto& c : cases) {
    OpenPrompts prompts;
    for (const Step& step : c.steps) {
      // The event text is passed unparsed so that the malformed rows reach on_event itself; a
      // call's arguments are parsed here and must be valid JSON.
      if (step.kind == Step::Event) prompts.on_event(step.name, step.payload, now);
      else prompts.on_answered(step.name, parse_json(step.payload).value());
    }
    std::vector<std::string> open;
    for (const std::string& payload : prompts.open(now)) {
      open.push_back(parse_json(payload).value().at("event").at("action_id").get<std::string>());
    }
    EXPECT_EQ(open, c.open) << c.name;
  }
}

// A principle the agent proposed is asked by the end of its proposing tool's call, whose output names the
// proposal: kept like the other questions until approve_pending or reject_pending takes it, or it is old.
// The phone's confirmation under its id grants nothing and leaves it open.
TEST(OpenPrompts, KeepsAProposedPrincipleUntilItIsApprovedOrRejected) {
  // Builds a tool's end event, which has no action_id field of its own: the only id a question can
  // be known by is in output_preview. The call_id follows the sequence number, so end(2, ...)
  // carries "c2", which is not the id the answers use.
  const auto end = [](int seq, const std::string& tool, bool success, const std::string& output) {
    return R"({"seq":)" + std::to_string(seq) + R"(,"event":{"type":"tool_call_end","call_id":"c)" + std::to_string(seq) +
           R"(","tool_name":")" + tool + R"(","success":)" + (success ? "true" : "false") + R"(,"duration_ms":3,)" +
           R"("output_preview":")" + output + R"(","output_full_size":10}})";
  };
  // The id runs straight into a full-width stop with no space between, so reading it must end
  // there: "action_id=p-2。" has to yield p-2 for the later reject_pending of p-2 to match.
  const auto proposed = [](const std::string& id) {
    return "已提交用户审批。action_id=" + id + "。等待用户确认后保存为教导原则。";
  };
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::pair<std::string, std::string>> calls;  // command, actionId: the answers taken
    // Whole frames are compared here, not ids, since a proposal's frame has no action_id field to
    // read back.
    std::vector<std::string> open;                           // the frames still open, oldest first
    std::vector<std::string> phone;                          // the ids the phone's confirmation answered
  };
  const std::string first = end(1, "tenet_add", true, proposed("6f1c2a9e-0b7d-4c3e-9a51-2d8e7f0a1b2c"));
  const std::string second = end(2, "tenet_add", true, proposed("p-2"));
  // In the phone row the same event name closes the security check s but not the proposal, so the
  // kind of question counts as well as the id. In the last row each frame misses one condition:
  // success is false, the tool is another one, the output holds no id, or success is the string
  // "yes" instead of true.
  const Case cases[] = {
      {"a proposal stays open beside a security check",
       {first, frame(3, "security_check", "s")}, {}, {first, frame(3, "security_check", "s")}},
      {"the phone's confirmation under its id leaves it open, and closes the security check it answered",
       {first, frame(3, "security_check", "s")}, {}, {first}, {"6f1c2a9e-0b7d-4c3e-9a51-2d8e7f0a1b2c", "s"}},
      {"approving or rejecting closes the proposal it names",
       {first, second}, {{"approve_pending", "6f1c2a9e-0b7d-4c3e-9a51-2d8e7f0a1b2c"}, {"reject_pending", "p-2"}}, {}},
      {"an answer to another question leaves it open", {second}, {{"approve_pending", "p-3"}, {"reject_security", "p-2x"}},
       {second}},
      {"a failed proposal, another tool's end or an output naming no proposal asks nothing",
       {end(1, "tenet_add", false, proposed("p-1")), end(2, "request_user_input", true, "已向用户请求输入。action_id=u-1"),
        end(3, "tenet_add", true, "已保存"), R"({"seq":4,"event":{"type":"tool_call_end","tool_name":"tenet_add","success":"yes","output_preview":"action_id=p-4"}})"},
       {}, {}},
  };
  for (const auto& c : cases) {
    OpenPrompts prompts;
    for (const std::string& e : c.events) prompts.on_event("velkor-event", e, {});
    // The page's answers come after all the events, and the phone's after those, so each answer
    // finds its question already asked.
    for (const auto& [command, id] : c.calls) prompts.on_answered(command, Json{{"actionId", id}});
    for (const std::string& id : c.phone) {
      prompts.on_event("mobile-security-resolved", Json{{"action_id", id}}.dump(), {});
    }
    EXPECT_EQ(prompts.open({}), c.open) << c.name;
  }

  OpenPrompts aging;
  aging.on_event("velkor-event", first, {});
  // Asked at the clock's zero point, the proposal is still there one second short of the limit and
  // gone at exactly the limit: the end of the span is exclusive.
  EXPECT_EQ(aging.open(OpenPrompts::Clock::time_point{} + kMaxPromptAge - seconds(1)).size(), 1U);
  EXPECT_TRUE(aging.open(OpenPrompts::Clock::time_point{} + kMaxPromptAge).empty()) << "its 600 s are over";
}

TEST(OpenPrompts, GivesBackTheAskingEventAsItWasSent) {
  OpenPrompts prompts;
  // The comparison is on the exact string, extra fields included, so a payload parsed and written
  // out again with another key order or spacing would fail.
  const std::string asked = frame(41, "security_check", "act-1", R"(,"tool":"desktop_action_approval","risk":"critical")");
  prompts.on_event("velkor-event", asked, {});
  EXPECT_EQ(prompts.open({}), std::vector<std::string>{asked});
}

TEST(OpenPrompts, AnOldQuestionIsForgottenAndTheOldestGoesPastTheBound) {
  OpenPrompts prompts;
  const OpenPrompts::Clock::time_point start{};
  prompts.on_event("velkor-event", frame(1, "security_check", "old"), start);
  // Asked five minutes after the first, this one is only 300 s old when the first reaches its 600
  // s, so each question must age from its own asking.
  prompts.on_event("velkor-event", frame(2, "security_check", "new"), start + minutes(5));
  EXPECT_EQ(prompts.open(start + kMaxPromptAge - seconds(1)).size(), 2U);
  const auto later = prompts.open(start + kMaxPromptAge);
  ASSERT_EQ(later.size(), 1U);
  EXPECT_NE(later[0].find("\"new\""), std::string::npos);

  OpenPrompts many;
  // The <= asks one question more than the bound allows, all at the same instant, so age plays no
  // part and the order of asking decides that id0 is dropped.
  for (std::size_t i = 0; i <= kMaxOpenPrompts; ++i) {
    many.on_event("velkor-event", frame(static_cast<int>(i), "security_check", "id" + std::to_string(i)), start);
  }
  const auto open = many.open(start);
  ASSERT_EQ(open.size(), kMaxOpenPrompts);
  // The quotes in the search text keep id1 from also matching id10 and the like.
  EXPECT_NE(open.front().find("\"id1\""), std::string::npos) << open.front();
}

}  // namespace
}  // namespace velkor::shell::window
