/*
 * Runs the chat agent commands against a small workflow saved in a real store under a temporary
 * folder, then checks the pieces beneath them. The fixture saves the workflow and registers the
 * commands with a callback that hands them that same store, so a test can change a step through
 * the registry and look at the result through the store, the raw file or a second store on the
 * same folder. Tests outside the fixture need no disk: they drive the step walk on parsed
 * workflows, and the decoding and writing of the inline settings record on JSON values.
 */
#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "support/answer_pins.hpp"
#include "support/temp_env.hpp"
#include "utils/fs.hpp"
#include "wfengine/chat_agent_commands.hpp"
#include "wfengine/chat_agents.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"
#include "workflow/store.hpp"

namespace velkor::wfengine {
namespace {

// Chat steps at every depth the walk enters (seq, loop body, if's then and else, wait's automatic
// steps), one that shares its id with another, a tool step named like a chat step, and a call.
constexpr std::string_view kFlow = R"({
  "id": "flow", "name": "Flow", "status": "Draft",
  "steps": [
    {"id": "top", "name": "Top", "do": {"chat": "a", "with": {"model": "m1", "temperature": 0.5, "provider": "p",
                                                             "max_steps": 3, "tools": ["Read"], "screenshot": true}}},
    {"id": "group", "name": "Group", "do": {"seq": [{"id": "in_seq", "name": "In seq", "do": {"chat": "b"}}]}},
    {"id": "repeat", "name": "Repeat", "do": {"loop": {"repeat": 2, "do": [{"id": "twin", "name": "In loop", "do": {"chat": "c"}}]}}},
    {"id": "branch", "name": "Branch", "do": {"if": {"condition": {"always": true},
        "then": [{"id": "in_then", "name": "Then", "do": {"chat": "d"}}],
        "else": [{"id": "twin", "name": "In else", "do": {"chat": "e", "with": {"persona": "P"}}}]}}},
    {"id": "hold", "name": "Hold", "do": {"wait": "", "auto": [{"id": "in_wait", "name": "Wait", "do": {"chat": "f"}}]}},
    {"id": "tool_step", "name": "Tool", "do": {"tool": "Read", "with": {"path": "x"}}},
    {"id": "sub", "name": "Sub", "do": {"call": "other"}}
  ]
})";

class InlineCommandsTest : public ::testing::Test {
 protected:
  // Comes first because the store's path is built from it, and because members are destroyed in
  // reverse order, so the folder object outlives the store and the registry.
  velkor::testing::TempDir tmp;
  workflow::WorkflowStore store{tmp / "plugin" / "workflows"};
  CommandRegistry registry;

  // The workflow goes through the reader and then the store, so a mistake in the JSON stops here
  // with the reader's message instead of surfacing later as a wrong list. The callback given to
  // the commands captures this and runs the body on the fixture's own store, which is why a
  // command's change is visible to store.get in the tests.
  void SetUp() override {
    auto wf = workflow::read_workflow(kFlow);
    ASSERT_TRUE(wf) << wf.error().to_string();
    auto saved = store.save(*wf);
    ASSERT_TRUE(saved) << saved.error().to_string();
    register_chat_agent_commands(registry, std::make_shared<ChatAgentStore>(tmp / "agents", [] { return 15u; }),
                                 [this](const StoreBody& body) { return body(store); });
  }

  // Returns the definition's raw bytes, so a comparison before and after also notices a rewrite
  // that changes nothing but the edit time. A file that cannot be read gives an empty text.
  std::string stored() const {
    auto text = read_file_bytes(store.workflow_dir("flow") / "workflow.json");
    return text ? *text : "";
  }
};

TEST_F(InlineCommandsTest, ListsEveryChatStepTheWalkReaches) {
  auto listed = registry.invoke("chat_agent_list_inline", Json{{"workflowId", "flow"}});
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ids;
  for (const auto& e : *listed) ids.push_back(e["step_id"]);
  // Steps are not merged by id: twin comes once from the loop body and once from the else branch.
  // The loop has repeat 2 and still gives one entry, since the walk follows the definition and not
  // the iterations. tool_step and sub are absent, although the first has a with block of its own.
  EXPECT_EQ(ids, (std::vector<std::string>{"top", "in_seq", "twin", "in_then", "twin", "in_wait"}));
  const Json& top = (*listed)[0];
  EXPECT_EQ(top["workflow_id"], "flow");
  EXPECT_EQ(top["workflow_name"], "Flow");
  EXPECT_EQ(top["step_name"], "Top");
  // The step also sets provider, max_steps, tools and screenshot; these are no part of the inline
  // settings, so the answer must leave them out.
  EXPECT_EQ(top["config"].dump(), R"({"model":"m1","temperature":0.5})") << "only the inline settings, in their order";
  EXPECT_EQ((*listed)[1]["config"], Json::object());

  EXPECT_EQ(registry.invoke("chat_agent_list_inline", Json{{"workflowId", "ghost"}}).error(), "Workflow not found: ghost");
}

// Each chat agent command's answer exactly as the page receives it: the saved profiles (listed while there
// is one, since a listing follows the folder's order) and the inline settings of the stored workflow.
TEST_F(InlineCommandsTest, AnswersAsThePageReadsThem) {
  // The order matters, as an answer can rest on the commands above it. The refused save of x
  // leaves Writer alone in the next listing, Reader becomes active through the lower-case reader,
  // and the inline listing shows in_seq with the m2 and 9 written by the earlier update. The 15 in
  // Writer comes from the function given to the store in SetUp, while Reader keeps its own 3.
  const std::vector<velkor::testing::AnswerPin> pins = {
      {"chat_agent_list", "{}", R"([])"},
      {"chat_agent_get_active", "{}", R"(null)"},
      {"chat_agent_save", R"({"config":{"id":"w","name":"Writer","goal":"Short","constraints":["a"]}})", R"({"id":"w","name":"Writer","persona":"","goal":"Short","constraints":["a"],"requirements":[],"knowledge":[],"max_iterations":15})"},
      {"chat_agent_save", R"({"config":{"id":"x"}})", R"(error: invalid args `config` for command `chat_agent_save`: missing field `name`)"},
      {"chat_agent_list", "{}", R"([{"id":"w","name":"Writer","persona":"","goal":"Short","constraints":["a"],"requirements":[],"knowledge":[],"max_iterations":15}])"},
      {"chat_agent_save", R"({"config":{"id":"r","name":"Reader","max_iterations":3}})", R"({"id":"r","name":"Reader","persona":"","constraints":[],"requirements":[],"knowledge":[],"max_iterations":3})"},
      {"chat_agent_set_active", R"({"name":"reader"})", R"({"id":"r","name":"Reader","persona":"","constraints":[],"requirements":[],"knowledge":[],"max_iterations":3})"},
      {"chat_agent_set_active", R"({"name":"ghost"})", R"(error: Chat agent 'ghost' not found)"},
      {"chat_agent_get_active", "{}", R"({"id":"r","name":"Reader","persona":"","constraints":[],"requirements":[],"knowledge":[],"max_iterations":3})"},
      {"chat_agent_update_inline", R"({"workflowId":"flow","stepId":"in_seq","config":{"model":"m2","max_tokens":9}})", R"(null)"},
      {"chat_agent_update_inline", R"({"workflowId":"flow","stepId":"nowhere","config":{}})", R"(error: Chat step not found: nowhere)"},
      {"chat_agent_list_inline", R"({"workflowId":"flow"})", R"([{"workflow_id":"flow","workflow_name":"Flow","step_id":"top","step_name":"Top","config":{"model":"m1","temperature":0.5}},{"workflow_id":"flow","workflow_name":"Flow","step_id":"in_seq","step_name":"In seq","config":{"model":"m2","max_tokens":9}},{"workflow_id":"flow","workflow_name":"Flow","step_id":"twin","step_name":"In loop","config":{}},{"workflow_id":"flow","workflow_name":"Flow","step_id":"in_then","step_name":"Then","config":{}},{"workflow_id":"flow","workflow_name":"Flow","step_id":"twin","step_name":"In else","config":{"persona":"P"}},{"workflow_id":"flow","workflow_name":"Flow","step_id":"in_wait","step_name":"Wait","config":{}}])"},
      {"chat_agent_list_inline", R"({"workflowId":"ghost"})", R"(error: Workflow not found: ghost)"},
  };
  velkor::testing::expect_pinned_answers(registry, pins, tmp.path().string());
}

TEST_F(InlineCommandsTest, UpdateReplacesTheInlineSettingsOfEveryMatchingStep) {
  // agent_id names a profile that was never saved, and the update takes it all the same: the
  // settings are stored without requiring the profile to exist.
  const Json config = {{"agent_id", "no-such-profile"}, {"constraints", Json::array({"short"})}, {"max_iterations", 4}};
  ASSERT_TRUE(registry.invoke("chat_agent_update_inline", Json{{"workflowId", "flow"}, {"stepId", "twin"}, {"config", config}}));
  auto listed = *registry.invoke("chat_agent_list_inline", Json{{"workflowId", "flow"}});
  EXPECT_EQ(listed[2]["config"], config);
  EXPECT_EQ(listed[4]["config"], config) << "both steps sharing the id change; persona P is gone";

  // {} clears the twelve settings and keeps provider, tools, max_steps and screenshot.
  ASSERT_TRUE(registry.invoke("chat_agent_update_inline", Json{{"workflowId", "flow"}, {"stepId", "top"}, {"config", Json::object()}}));
  auto wf = store.get("flow");
  ASSERT_TRUE(wf);
  const auto& opts = std::get<workflow::action::Chat>(wf->steps[0].action).with;
  EXPECT_FALSE(opts.model);
  EXPECT_FALSE(opts.temperature);
  EXPECT_EQ(opts.provider, "p");
  EXPECT_EQ(opts.max_steps, 3u);
  EXPECT_EQ(opts.tools, std::vector<std::string>{"Read"});
  EXPECT_TRUE(opts.screenshot);
}

// Changing a step's settings is an edit of its workflow: the stored definition carries the time of it, which
// the workflow list shows and by which the canvas tells that its copy was changed outside.
TEST_F(InlineCommandsTest, AnUpdateStampsTheWorkflowAsEdited) {
  // Puts a fixed time in the past into the stored workflow, so the stamp taken by the update is
  // strictly later without the test having to wait for the clock.
  auto wf = store.get("flow");
  ASSERT_TRUE(wf);
  const workflow::Timestamp edited = workflow::parse_timestamp("2024-03-01T00:00:00Z").value();
  wf->updated_at = edited;
  ASSERT_TRUE(store.save(*wf));

  ASSERT_TRUE(registry.invoke("chat_agent_update_inline",
                              Json{{"workflowId", "flow"}, {"stepId", "top"}, {"config", Json{{"persona", "P2"}}}}));
  // As the next start reads the file.
  const workflow::WorkflowStore reread{tmp / "plugin" / "workflows"};
  // This store has not seen the update, so the time it returns can only come from the file; asking
  // the fixture's store could pass on a value held in memory alone.
  const auto stored_now = reread.get("flow");
  ASSERT_TRUE(stored_now && stored_now->updated_at);
  EXPECT_GT(*stored_now->updated_at, edited) << workflow::format_timestamp(*stored_now->updated_at);
}

// Three refusals concern the target and one the settings. The first three use settings that would
// be accepted, so the error must come from the step or the workflow; the fourth names a real step,
// so its error must come from max_tokens.
TEST_F(InlineCommandsTest, UpdateRefusals) {
  const std::string before = stored();
  const Json ok_config = {{"model", "x"}};
  EXPECT_EQ(registry.invoke("chat_agent_update_inline", Json{{"workflowId", "flow"}, {"stepId", "tool_step"}, {"config", ok_config}}).error(),
            "Chat step not found: tool_step");
  EXPECT_EQ(registry.invoke("chat_agent_update_inline", Json{{"workflowId", "flow"}, {"stepId", "nope"}, {"config", ok_config}}).error(),
            "Chat step not found: nope");
  EXPECT_EQ(registry.invoke("chat_agent_update_inline", Json{{"workflowId", "ghost"}, {"stepId", "top"}, {"config", ok_config}}).error(),
            "Workflow not found: ghost");
  auto bad = registry.invoke("chat_agent_update_inline",
                             Json{{"workflowId", "flow"}, {"stepId", "top"}, {"config", Json{{"max_tokens", -1}}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("max_tokens"), std::string::npos) << bad.error();
  // One comparison after all the refusals is enough: had one of them saved this workflow before
  // failing, the bytes would differ, if only by the new edit time.
  EXPECT_EQ(stored(), before);
}

// The walk's order over nested trees: a container's chat steps come before the next outer step, then before
// else, and the walk reaches into a loop nested in a wait nested in a seq.
TEST(ChatStepWalkTest, VisitsNestedChatStepsDepthFirstInDefinitionOrder) {
  struct Case {
    const char* name;
    const char* steps;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"if inside seq, then a top step",
       R"([{"id":"s","name":"S","do":{"seq":[{"id":"i","name":"I","do":{"if":{"condition":{"always":true},
           "then":[{"id":"A","name":"A","do":{"chat":"a"}}],"else":[{"id":"B","name":"B","do":{"chat":"b"}}]}}}]}},
          {"id":"C","name":"C","do":{"chat":"c"}}])",
       {"A", "B", "C"}},
      {"loop in wait in seq",
       R"([{"id":"s","name":"S","do":{"seq":[{"id":"w","name":"W","do":{"wait":"","auto":[
           {"id":"l","name":"L","do":{"loop":{"repeat":1,"do":[{"id":"deep","name":"D","do":{"chat":"d"}}]}}}]}}]}}])",
       {"deep"}},
      {"no chat steps", R"([{"id":"t","name":"T","do":{"tool":"Read","with":{}}},{"id":"c","name":"C","do":{"call":"x"}}])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Doubled braces come out as single ones and the lone pair takes the steps. The braces inside
    // c.steps are argument text, which fmt does not parse, so the cases need no escaping.
    const std::string text = fmt::format(R"({{"id":"w","name":"W","status":"Draft","steps":{}}})", c.steps);
    auto wf = workflow::read_workflow(std::string_view(text));
    ASSERT_TRUE(wf) << wf.error().to_string();
    std::vector<std::string> ids;
    visit_chat_steps(wf->steps, [&](const workflow::Step& step, const workflow::action::Chat&) { ids.push_back(step.id); });
    EXPECT_EQ(ids, c.ids);
  }
}

// The record as the update command reads it: a list reads like the object in field order; a wrong type
// anywhere rejects the whole record.
TEST(InlineConfigReadTest, ReadsObjectsAndListsAndRejectsWrongTypes) {
  struct Case {
    const char* name;
    const char* json;
    const char* read;  // the record written back, or nullptr when the read must fail
  };
  // List positions follow the full list: model 0, model_display 1, temperature 2, max_tokens 3,
  // system_prompt 4, agent_id 5, persona 6, goal 7, constraints 8, requirements 9, knowledge 10,
  // max_iterations 11. A shorter list leaves the rest unset, while thirteen entries are refused
  // even when all are null. 4294967296 is one more than a 32-bit unsigned counter can hold. An
  // empty list given for requirements is written back as [], so it stays distinct from an absent
  // one.
  const Case cases[] = {
      {"unknown key beside goal", R"({"goal":"g","shade":1})", R"({"goal":"g"})"},
      {"null is absent", R"({"persona":null,"max_iterations":3})", R"({"max_iterations":3})"},
      {"integer temperature", R"({"temperature":1})", R"({"temperature":1.0})"},
      {"list in field order", R"(["m",null,0.5,100,null,"agent"])",
       R"({"model":"m","temperature":0.5,"max_tokens":100,"agent_id":"agent"})"},
      {"empty list", "[]", "{}"},
      {"full list", R"(["m","M",0,1,"s","a","p","g",["c"],[],["k1","k2"],7])",
       R"({"model":"m","model_display":"M","temperature":0.0,"max_tokens":1,"system_prompt":"s","agent_id":"a",)"
       R"("persona":"p","goal":"g","constraints":["c"],"requirements":[],"knowledge":["k1","k2"],"max_iterations":7})"},
      {"list wrong type", R"(["m","M","hot"])", nullptr},
      {"list of non-texts in a list", R"([null,null,null,null,null,null,null,null,[1]])", nullptr},
      {"negative counter", R"({"max_tokens":-1})", nullptr},
      {"fractional counter", R"({"max_tokens":2.5})", nullptr},
      {"counter past u32", R"({"max_iterations":4294967296})", nullptr},
      {"list of non-texts", R"({"knowledge":["a",1]})", nullptr},
      {"list too long", R"([null,null,null,null,null,null,null,null,null,null,null,null,null])", nullptr},
      {"a text", R"("goal")", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = command_decode::decode<ChatAgentInlineConfig>(Json::parse(c.json));
    if (c.read == nullptr) {
      EXPECT_FALSE(read);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    // Compares text, not values: 1 and 1.0 are equal as JSON numbers but differ once dumped, and a
    // changed key order shows too. Passing the expected text through parse and dump gives both
    // sides the same spacing.
    EXPECT_EQ(Json(*read).dump(), Json::parse(c.read).dump());
  }
  auto text = command_decode::decode<ChatAgentInlineConfig>(Json("goal"));
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("expected struct ChatAgentInlineConfig"), std::string::npos) << text.error();
}

// A value built in code holds a whole number signed (Json(5)), where parsed text holds it unsigned: both read
// as the counter, and a negative one is refused in either form, naming the field.
TEST(InlineConfigReadTest, CountersReadAlikeFromBuiltAndParsedValues) {
  // max_iterations 0 has to come back as a set field holding 0; reading it as absent would fail
  // the comparison with 0u.
  auto built = command_decode::decode<ChatAgentInlineConfig>(Json{{"max_tokens", 5}, {"max_iterations", 0}});
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->max_tokens, 5u);
  EXPECT_EQ(built->max_iterations, 0u);
  auto listed = command_decode::decode<ChatAgentInlineConfig>(Json::array({nullptr, nullptr, 1, 6}));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->temperature, 1.0);
  EXPECT_EQ(listed->max_tokens, 6u);
  // -2 must be refused rather than wrapped: cast to 32 bits unsigned it would become 4294967294.
  auto negative = command_decode::decode<ChatAgentInlineConfig>(Json{{"max_iterations", -2}});
  ASSERT_FALSE(negative);
  EXPECT_NE(negative.error().find("max_iterations"), std::string::npos) << negative.error();
}

// A temperature that is not a finite number is written as null, the other fields as they are.
TEST(InlineConfigReadTest, NonFiniteTemperatureIsWrittenAsNull) {
  ChatAgentInlineConfig c;
  c.temperature = std::numeric_limits<double>::infinity();
  c.goal = "g";
  // Fields never set are left out, so the null tells a temperature that was set but has no JSON
  // form from one that was not given.
  EXPECT_EQ(Json(c).dump(), R"({"temperature":null,"goal":"g"})");
}

}  // namespace
}  // namespace velkor::wfengine
