/*
 * Tests the scoped edit, in which a model may rewrite the selected steps of a workflow and nothing
 * around them. validate_selection checks the request and the whole step tree, build_request turns
 * it into one prompt, normalize_proposal holds the model's answer against the selection, and
 * apply_proposal merges it if the revision still matches. The first tests call these directly on a
 * small fixed workflow. The ScopedEditCommandTest cases run wf_propose_scoped_edit against a mock
 * model server with queued answers, and count its requests to see when the command asks a second
 * time.
 */
#include "wfengine/scoped_edit.hpp"

#include <gtest/gtest.h>

#include "llm/client.hpp"
#include "llm/client_factory.hpp"
#include "support/mock_model_server.hpp"

namespace velkor::wfengine::scoped_edit {
namespace scoped_edit_test {

using testing::MockAnswer;
using testing::MockModelServer;
using testing::MockReply;
using testing::WireProtocol;

Json tool_step(std::string id, std::string tool = "read_file") {
  return Json{{"id", id}, {"name", "step " + id}, {"do", {{"tool", tool}, {"with", {{"path", "/tmp/" + id}}}}}};
}

// The children sit at do.loop.do, the lane that own_step empties and that the context reports as
// `/do/loop/do`.
Json loop_step(std::string id, std::vector<Json> body) {
  return Json{{"id", id}, {"name", "loop " + id}, {"do", {{"loop", {{"repeat", 2}, {"max", 100}, {"do", body}}}}}};
}

// A workflow of a tool step, a loop holding two steps, and a condition whose then-branch holds one.
ScopedEditRequest request_for(std::vector<std::string> selected, std::string instruction = "use the cache") {
  ScopedEditRequest r;
  r.request_id = "req-1";
  r.base_revision = "rev-7";
  // Tests rely on the positions, with the loop at index 1 and the condition at index 2, and on ids
  // that are unique over all levels. A test that needs a broken tree changes this one in a single
  // place.
  r.steps = {tool_step("a"), loop_step("loop", {tool_step("l1"), tool_step("l2")}),
             Json{{"id", "cond"},
                  {"name", "check"},
                  {"do", {{"if", {{"condition", {{"always", true}}}, {"then", Json::array({tool_step("t1")})}}}}}}};
  r.selected_ids = std::move(selected);
  r.instruction = std::move(instruction);
  return r;
}

TEST(ScopedEditSteps, WhatMakesAStepUneditable) {
  struct Case {
    Json step;
    std::string result;  // the kind, or the error
  };
  // `do` must hold exactly one action. `with` is not an action, so alone it counts as none, while
  // `tool` beside `call` is ambiguous. Extra fields depend on the action: `auto` may stand beside
  // `wait`, but `with` may not stand beside `seq`.
  const std::vector<Case> cases = {
      {tool_step("a"), "tool"},
      {Json{{"id", "w"}, {"name", "w"}, {"do", {{"wait", "ok?"}, {"auto", Json::array()}}}}, "wait"},
      {Json::array(), "Invalid step"},
      {Json{{"id", "x"}, {"name", "x"}, {"color", "red"}, {"do", {{"sleep", 1}}}}, "Unknown step fields are not editable"},
      {Json{{"id", "x"}, {"name", "x"}}, "Invalid action"},
      {Json{{"id", "x"}, {"name", "x"}, {"do", Json::object()}}, "Unsupported or ambiguous action"},
      {Json{{"id", "x"}, {"name", "x"}, {"do", {{"with", Json::object()}}}}, "Unsupported or ambiguous action"},
      {Json{{"id", "x"}, {"name", "x"}, {"do", {{"tool", "t"}, {"call", "c"}}}}, "Unsupported or ambiguous action"},
      {Json{{"id", "x"}, {"name", "x"}, {"do", {{"seq", Json::array()}, {"with", Json::object()}}}},
       "Unknown action fields are not editable"},
      {Json{{"id", "x"}, {"name", "x"}, {"do", {{"sleep", "long"}}}}, "Invalid step: "},
  };
  for (const auto& c : cases) {
    auto kind = action_kind(c.step);
    const std::string got = kind ? *kind : kind.error();
    // Compares only as many characters as the expected text has, so `Invalid step: ` matches
    // whatever detail follows it.
    EXPECT_EQ(got.substr(0, c.result.size()), c.result) << c.step.dump() << " -> " << got;
  }
  // The child lane is emptied, not removed, so the result still has the shape of a loop.
  auto own = own_step(loop_step("l", {tool_step("c")}));
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["do"]["loop"]["do"], Json::array());
}

TEST(ScopedEditSelection, TheWholeTreeIsCheckedAndTheSelectionMustBeDistinctAndKnown) {
  // Both ids are nested, one in the loop and one in the condition's branch: a selection is not
  // limited to the top level.
  EXPECT_TRUE(validate_selection(request_for({"l2", "t1"})));
  struct Case {
    std::vector<std::string> selected;
    std::string instruction;
    std::string error;
  };
  // The escape is an en dash; a plain hyphen here would not compare equal.
  const std::string en_dash_error = "Describe the edit in 1\u201316000 characters";
  // An empty selection, a repeated id and an unknown id share one message. An instruction made of
  // blanks alone counts as empty.
  const std::vector<Case> cases = {
      {{}, "x", "Select one or more distinct workflow steps"},
      {{"a", "a"}, "x", "Select one or more distinct workflow steps"},
      {{"nope"}, "x", "Select one or more distinct workflow steps"},
      {{"a"}, " \n\t ", en_dash_error},
  };
  for (const auto& c : cases) {
    auto r = validate_selection(request_for(c.selected, c.instruction));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The limit counts characters, not bytes: this one takes three bytes in UTF-8, so the accepted
  // text is 48000 bytes long, and one more character is refused.
  std::string chinese;
  for (int i = 0; i < 16000; ++i) chinese += "改";
  EXPECT_TRUE(validate_selection(request_for({"a"}, chinese)));
  EXPECT_EQ(validate_selection(request_for({"a"}, chinese + "改")).error(), en_dash_error);

  // Only `a` is selected, yet the unknown field `x` on the unrelated step `z` is enough to refuse
  // the request.
  auto far = request_for({"a"});
  far.steps.push_back(Json{{"id", "z"}, {"name", "z"}, {"x", 1}, {"do", {{"sleep", 1}}}});
  EXPECT_EQ(validate_selection(far).error(), "Unknown step fields are not editable");
  // The new top-level `t1` clashes with the one inside the condition, so ids must be unique across
  // levels and not just within one list.
  auto twice = request_for({"a"});
  twice.steps.push_back(tool_step("t1"));
  EXPECT_EQ(validate_selection(twice).error(), "Duplicate step ID");
  // A lane that is present must be an array; an object is not read as an empty lane.
  auto lane = request_for({"a"});
  lane.steps[2]["do"]["if"]["then"] = Json::object();
  EXPECT_EQ(validate_selection(lane).error(), "Invalid child lane");

  // 64 nested lists are accepted, 65 are not.
  auto nest = [](int levels) {
    Json step = tool_step("leaf");
    // Each turn wraps the step so far in one more sequence, so `levels` is the number of lists
    // above the leaf. The numbered ids stay distinct, which keeps the duplicate check from failing
    // first.
    for (int i = 0; i < levels; ++i) step = Json{{"id", "s" + std::to_string(i)}, {"name", "s"}, {"do", {{"seq", {step}}}}};
    auto r = request_for({"leaf"});
    r.steps = {step};
    return r;
  };
  EXPECT_TRUE(validate_selection(nest(64)));
  EXPECT_EQ(validate_selection(nest(65)).error(), "Workflow nesting is too deep");
}

TEST(ScopedEditRequestBuild, TheContextShowsOwnStepsBoundariesAndNoDefaults) {
  auto r = request_for({"loop", "a"});
  workflow::InputSpec key;
  key.name = "key";
  key.sensitive = true;
  // A marker value: it is searched for in the whole message, because the default of an input must
  // not be sent to the model.
  key.default_value = Json("do-not-send");
  r.inputs.push_back(key);
  // `loop` is selected and `other` is not, so just one of these two entries may appear in the
  // context.
  r.variables = {{"loop", {{"x", "step a", false}}}, {"other", {{"y", "z", true}}}};
  ToolDefinition read_file;
  read_file.function.name = "read_file";
  ToolDefinition shell;
  shell.function.name = "shell";
  // Both tool names are listed in the order given here, but only read_file gets its schema sent,
  // since the steps of this request use no other tool.
  auto built = build_request(r, {shell, read_file}, "m1");
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->model, "m1");
  EXPECT_EQ(built->max_tokens, 8192u);
  EXPECT_TRUE(built->stream);
  // The model reads about the tools in the context but is offered none to call.
  EXPECT_FALSE(built->tools);
  ASSERT_TRUE(built->system);
  // Pins the length of the system prompt, so a change of wording that alters it has to be made
  // here too.
  EXPECT_EQ(built->system->size(), 877u);
  ASSERT_EQ(built->messages.size(), 1u);
  const std::string text = built->messages[0]["content"];
  EXPECT_EQ(text.find("do-not-send"), std::string::npos);
  const Json ctx = Json::parse(text);
  // The selected steps come in the order of the selection: the loop is first here, although `a`
  // stands before it in the workflow. Its children are left out and appear only as ids in the
  // boundaries.
  EXPECT_EQ(ctx["selected_steps"][0]["do"]["loop"]["do"], Json::array());
  EXPECT_EQ(ctx["read_only_context"]["boundaries"][0],
            Json::parse(R"({"step_id":"loop","child_lanes":[{"lane":"/do/loop/do","child_ids":["l1","l2"]}]})"));
  EXPECT_EQ(ctx["read_only_context"]["inputs"][0],
            Json::parse(R"({"name":"key","type":"string","required":false,"sensitive":true})"));
  EXPECT_EQ(ctx["read_only_context"]["variables_before_each_step"].size(), 1u);
  ASSERT_EQ(ctx["read_only_context"]["tool_schemas"].size(), 1u);
  EXPECT_EQ(ctx["read_only_context"]["tool_schemas"][0]["function"]["name"], "read_file");
  EXPECT_EQ(ctx["read_only_context"]["available_tool_names"], Json::array({"shell", "read_file"}));

  // The large text sits in the selected step itself, so it cannot be left out. The request is
  // refused instead of being shortened.
  auto huge = request_for({"a"});
  huge.steps[0]["do"]["with"]["blob"] = std::string(300000, 'x');
  EXPECT_EQ(build_request(huge, {}, "m").error(), "Selected edit context is too large; select fewer steps");
}

TEST(ScopedEditProposalCheck, ProposalsStayInsideTheSelection) {
  // `l1` lies inside the selected loop but is not selected itself: choosing a container does not
  // open its children to the edit.
  const auto r = request_for({"loop", "a"});
  struct Case {
    std::string answer;
    std::string error;  // empty: accepted
  };
  // An empty list of updates is a valid answer. A code fence or an extra top-level key makes the
  // answer malformed. A loop may change its settings, such as repeat from 2 to 3, but must stay a
  // loop and send its child lane empty.
  const std::vector<Case> cases = {
      {R"({"summary":"s","updates":[{"step_id":"a","step":{"name":"n","do":{"sleep":1}}}]})", ""},
      {R"({"summary":"s","updates":[]})", ""},
      {R"({"summary":"s","updates":[{"step_id":"loop","step":{"name":"n","do":{"loop":{"repeat":3,"max":10,"do":[]}}}}]})",
       ""},
      {"```json\n{\"summary\":\"s\",\"updates\":[]}\n```", "Invalid edit proposal: "},
      {R"({"summary":"s","updates":[],"extra":1})", "Invalid edit proposal: "},
      {R"({"summary":"s","updates":[{"step_id":"l1","step":{"name":"n","do":{"sleep":1}}}]})",
       "Proposal updates an unselected step"},
      {R"({"summary":"s","updates":[{"step_id":"a","step":{"name":"n","do":{"sleep":1}}},{"step_id":"a","step":{"name":"n","do":{"sleep":2}}}]})",
       "Duplicate update"},
      {R"({"summary":"s","updates":[{"step_id":"a","step":5}]})", "Invalid step: expected an object"},
      {R"({"summary":"s","updates":[{"step_id":"loop","step":{"name":"n","do":{"tool":"x","with":{}}}}]})",
       "A container with children must preserve its action type"},
      {R"({"summary":"s","updates":[{"step_id":"loop","step":{"name":"n","do":{"loop":{"repeat":3,"max":10,"do":[{"id":"new","name":"n","do":{"sleep":1}}]}}}}]})",
       "Child nodes are outside this update's scope"},
  };
  for (const auto& c : cases) {
    auto p = normalize_proposal(r, c.answer);
    if (c.error.empty()) {
      EXPECT_TRUE(p) << c.answer << " -> " << p.error();
    } else {
      // Must stop the test here, because error() may not be read on an accepted proposal.
      ASSERT_FALSE(p) << c.answer;
      EXPECT_EQ(p.error().substr(0, c.error.size()), c.error) << p.error();
    }
  }
  // The proposed step carries the target's id wherever the model put another one or none.
  auto renamed = normalize_proposal(r, R"({"summary":"s","updates":[{"step_id":"a","step":{"id":"zz","name":"n","do":{"sleep":1}}}]})");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->updates[0].step["id"], "a");
}

TEST(ScopedEditApply, MergesKeepingChildrenAndRefusesAStaleProposal) {
  const auto r = request_for({"loop"});
  auto p = normalize_proposal(
      r, R"({"summary":"s","updates":[{"step_id":"loop","step":{"name":"twice","do":{"loop":{"repeat":9,"max":10,"do":[]}}}}]})");
  ASSERT_TRUE(p) << p.error();
  // The last argument is the workflow's current revision. It equals the request's base revision
  // here, so the merge goes ahead.
  auto merged = apply_proposal(r, *p, "rev-7");
  ASSERT_TRUE(merged) << merged.error();
  ASSERT_EQ(merged->size(), 3u);
  EXPECT_EQ((*merged)[1]["name"], "twice");
  EXPECT_EQ((*merged)[1]["do"]["loop"]["repeat"], 9);
  EXPECT_EQ((*merged)[1]["do"]["loop"]["do"].size(), 2u);  // the children come from the workflow
  // A step without an update must come out exactly as it went in.
  EXPECT_EQ((*merged)[0], r.steps[0]);
  // The workflow changed since the proposal was made: nothing is merged.
  EXPECT_EQ(apply_proposal(r, *p, "rev-8").error(), "stale_revision");
  // Here the request and the workflow agree on rev-7 and only the proposal was made from rev-6.
  // That alone makes it stale, so all three revisions have to match.
  auto other = *p;
  other.base_revision = "rev-6";
  EXPECT_EQ(apply_proposal(r, other, "rev-7").error(), "stale_revision");
}

class ScopedEditCommandTest : public ::testing::Test {
 protected:
  MockModelServer server;
  CommandRegistry registry;
  std::vector<std::pair<std::string, Json>> events;

  void SetUp() override {
    // The mock server is configured as a custom provider, so the command goes through the real
    // client factory and sends real requests to it.
    const std::string config = "model = \"m1\"\n\n[[providers]]\nname = \"local\"\nprovider_type = \"custom\"\n"
                               "api_key = \"k\"\nbase_url = \"" + server.base_url() + "\"\n\n[[providers.models]]\nid = \"m1\"\n";
    ScopedEditDeps deps;
    // A client that cannot be created is handed on as text, which is the error type this callback
    // promises.
    deps.workflow_client = [config]() -> std::expected<std::shared_ptr<const llm::ApiClient>, std::string> {
      auto client = llm::ClientFactory::from_text(config).create_client_for("local", "m1");
      if (!client) return std::unexpected(client.error().to_string());
      return std::shared_ptr<const llm::ApiClient>(*client);
    };
    deps.tool_definitions = [] { return std::vector<ToolDefinition>{}; };
    // The name arrives as a view, so it is copied into a string before it is kept beyond the
    // callback.
    deps.emit = [this](std::string_view name, const Json& payload) { events.emplace_back(std::string(name), payload); };
    register_scoped_edit_commands(registry, std::move(deps));
  }

  // Queues one reply. Replies are served in the order they were pushed, so two calls in a row
  // script a first answer and its correction.
  void answer(std::string text) {
    MockAnswer a;
    a.text = {std::move(text)};
    server.push(WireProtocol::ChatCompletions, MockReply::sse(testing::chat_completions_sse(a)));
  }

  // Without `with_id` the request has no request_id; the command still runs but then announces no
  // progress. `l1` is there as a step that exists but is not selected.
  Json args(std::vector<std::string> selected, bool with_id = true) {
    Json steps = Json::array({tool_step("a"), loop_step("loop", {tool_step("l1")})});
    Json r = {{"base_revision", "rev-7"}, {"steps", steps}, {"selected_ids", selected}, {"instruction", "faster"}};
    if (with_id) r["request_id"] = "req-1";
    return Json{{"request", r}};
  }
};

TEST_F(ScopedEditCommandTest, AMalformedAnswerIsCorrectedOnceAndAnnounced) {
  // The JSON inside the fence would be a valid proposal; the fence alone makes the answer
  // malformed and sets off the correction.
  const std::string fenced = "```json\n{\"summary\":\"s\",\"updates\":[]}\n```";
  answer(fenced);
  answer(R"({"summary":"cached","updates":[{"step_id":"a","step":{"name":"cached read","do":{"sleep":1}}}]})");
  auto out = registry.invoke("wf_propose_scoped_edit", args({"a"}));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["base_revision"], "rev-7");
  EXPECT_EQ((*out)["summary"], "cached");
  EXPECT_EQ((*out)["updates"][0]["step"]["id"], "a");
  // The order of keys counts in this comparison: `id` comes after the model's own fields because
  // the model sent none and it was added to the step.
  EXPECT_EQ(out->dump(),
            R"({"base_revision":"rev-7","summary":"cached","updates":[{"step_id":"a","step":{"name":"cached read","do":{"sleep":1},"id":"a"}}]})") << "the whole answer as the page receives it";
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "workflow-edit-progress");
  EXPECT_EQ(events[0].second, Json::parse(R"({"request_id":"req-1","phase":"correcting"})"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json second = Json::parse(requests[1].body);
  const auto& messages = second["messages"];
  ASSERT_GE(messages.size(), 3u);
  // The second request repeats the rejected answer word for word and ends with the validator's
  // message, so the model sees both what it wrote and why it was refused.
  EXPECT_EQ(messages[messages.size() - 2]["content"], fenced);
  EXPECT_NE(messages.back()["content"].get<std::string>().find("Validator: Invalid edit proposal: "), std::string::npos);
}

TEST_F(ScopedEditCommandTest, ThereIsNeverAThirdCallAndScopeErrorsAreNotCorrected) {
  answer("not json");
  answer("still not json");
  auto twice = registry.invoke("wf_propose_scoped_edit", args({"a"}, false));
  ASSERT_FALSE(twice);
  // 23 is the length of the prefix compared; the parser's own detail follows it.
  EXPECT_EQ(twice.error().substr(0, 23), "Invalid edit proposal: ");
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(events.empty());  // no request id, no event

  // This answer is well formed but out of scope. The count goes from 2 to 3 and no further, so no
  // correction was asked for.
  answer(R"({"summary":"s","updates":[{"step_id":"l1","step":{"name":"n","do":{"sleep":1}}}]})");
  auto scope = registry.invoke("wf_propose_scoped_edit", args({"a"}));
  EXPECT_EQ(scope.error(), "Proposal updates an unselected step");
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(ScopedEditCommandTest, ARefusalIsNoProposalAndIsNotAskedAgain) {
  MockAnswer a;
  a.refusal = {"I can't help with that"};
  server.push(WireProtocol::ChatCompletions, MockReply::sse(testing::chat_completions_sse(a)));
  // A valid proposal waits behind the refusal. If the command asked again it would succeed, so the
  // error and the count of 1 together prove that it did not.
  answer(R"({"summary":"s","updates":[]})");
  auto out = registry.invoke("wf_propose_scoped_edit", args({"a"}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "The model declined to propose an edit: I can't help with that");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(events.empty()) << "no correcting round";
}

// An answer the provider cut, or one whose stream ended without a finish reason, may stop anywhere: even a
// proposal that reads whole is not taken, and it is not corrected either.
TEST_F(ScopedEditCommandTest, AnAnswerThatDidNotFinishIsAnInterruptedProposal) {
  for (const char* finish : {"length", "content_filter", ""}) {
    SCOPED_TRACE(finish);
    // The server counts requests over the whole loop, so each case is measured from its own start.
    const std::size_t before = server.request_count();
    MockAnswer a;
    // The text is a complete, valid proposal, which leaves the finish reason as the only ground
    // for turning it down.
    a.text = {R"({"summary":"s","updates":[]})"};
    a.finish_reason = finish;
    server.push(WireProtocol::ChatCompletions, MockReply::sse(testing::chat_completions_sse(a)));
    auto out = registry.invoke("wf_propose_scoped_edit", args({"a"}));
    ASSERT_FALSE(out) << out->dump();
    EXPECT_EQ(out.error(), "The proposal was interrupted; generate it again");
    EXPECT_EQ(server.request_count(), before + 1);
  }
  EXPECT_TRUE(events.empty()) << "no correcting round";
}

TEST_F(ScopedEditCommandTest, AToolCallIsNoProposal) {
  MockAnswer a;
  // The request offers no tools, but an answer may still contain a call. It gets its own message
  // and, like a refusal, is not corrected.
  a.tool_calls = {testing::MockToolCall{"c1", "shell", {"{}"}}};
  a.finish_reason = "tool_calls";
  server.push(WireProtocol::ChatCompletions, MockReply::sse(testing::chat_completions_sse(a)));
  auto out = registry.invoke("wf_propose_scoped_edit", args({"a"}));
  EXPECT_EQ(out.error(), "The model returned a tool call instead of an edit proposal");
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace scoped_edit_test
}  // namespace velkor::wfengine::scoped_edit
