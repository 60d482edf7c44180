/*
 * Checks the search for a step that would stop an unattended run to wait for a person, and the
 * sentences built from its answer. A table covers one step tree at a time, then an in-memory set
 * of workflows lets the search follow calls from one workflow to another. That set counts its
 * lookups, so a test can tell whether a workflow was read more than once.
 */
#include "workflow/human_step.hpp"

#include <gtest/gtest.h>

#include <map>

#include "schedule_fixture.hpp"
#include "workflow/compiler.hpp"

namespace velkor::wfengine::test {
namespace {

class MapSource final : public WorkflowSource {
 public:
  // The key is read before the assignment moves the workflow's members out. Putting an id a second
  // time replaces the earlier workflow, which the cycle test uses to change y.
  void put(Workflow wf) { all_[wf.id] = std::move(wf); }
  std::optional<Workflow> get(std::string_view id) const override {
    // Lookups that find nothing count too. The counter is mutable because the interface makes this
    // method const.
    ++reads_;
    auto it = all_.find(std::string(id));
    if (it == all_.end()) return std::nullopt;
    return it->second;
  }
  int reads() const { return reads_; }

 private:
  std::map<std::string, Workflow> all_;
  mutable int reads_ = 0;
};

Step if_step(std::string name, std::vector<Step> then_steps, std::vector<Step> else_steps) {
  IfDef def;
  def.then_steps = std::move(then_steps);
  def.else_steps = std::move(else_steps);
  return make_step(std::move(name), action::If{std::move(def)});
}
Step loop_step(std::string name, std::vector<Step> body) {
  LoopDef def;
  // With zero repeats, the table can show that a loop's body is examined whatever its count.
  def.repeat = 0;
  def.body = std::move(body);
  return make_step(std::move(name), action::Loop{std::move(def)});
}
Step chat_step(std::string name) { return make_step(std::move(name), action::Chat{"hi", ChatOpts{}}); }

TEST(HumanStepBlocker, NamesTheFirstStepThatWaitsForAPerson) {
  struct Case {
    const char* what;
    Step step;
    std::optional<std::string> expected;
  };
  // The expected message names the innermost step that blocks, not the container around it. A wait
  // blocks by itself when its prompt has visible text; with a prompt of blanks its automatic steps
  // decide, so the prompt " \t " over a step "auto" reports "auto". No value means that nothing
  // blocks.
  const std::vector<Case> cases = {
      {"asking the user", tool_step("问一下", "request_user_input"), "步骤「问一下」调用 request_user_input，会停下来等用户"},
      {"approval of critical actions", tool_step("点", "desktop_semantic_execute"),
       "步骤「点」调用 desktop_semantic_execute，会停下来等用户"},
      {"tool names match exactly", tool_step("x", "Request_User_Input"), std::nullopt},
      {"a harmless tool", tool_step("x", "desktop_click"), std::nullopt},
      {"a wait with text, whatever its automatic steps", wait_step("确认", "ok", {sleep_step("s")}),
       "步骤「确认」是 wait 确认环节，会暂停等用户在 HUD 点继续"},
      {"a wait of blanks runs its automatic steps", wait_step("w", " \t ", {tool_step("auto", "request_user_input")}),
       "步骤「auto」调用 request_user_input，会停下来等用户"},
      {"a wait of blanks alone", wait_step("w", "  "), std::nullopt},
      {"a chat step always", chat_step("聊"), "步骤「聊」是 Chat 步骤，其 Agent 白名单含 request_user_input 等会停下来等人的工具"},
      {"a loop body, even never repeated", loop_step("l", {sleep_step("s"), wait_step("w", "go on")}),
       "步骤「w」是 wait 确认环节，会暂停等用户在 HUD 点继续"},
      {"then before else", if_step("if", {tool_step("a", "request_user_input")}, {chat_step("b")}),
       "步骤「a」调用 request_user_input，会停下来等用户"},
      {"else when then is clean", if_step("if", {sleep_step("a")}, {chat_step("b")}),
       "步骤「b」是 Chat 步骤，其 Agent 白名单含 request_user_input 等会停下来等人的工具"},
      {"an empty name leaves the brackets empty", tool_step("", "request_user_input"), "步骤「」调用 request_user_input，会停下来等用户"},
      {"a nested sequence", seq_step("s", {seq_step("t", {sleep_step("z"), chat_step("deep")})}),
       "步骤「deep」是 Chat 步骤，其 Agent 白名单含 request_user_input 等会停下来等人的工具"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_blocker_in_step(c.step), c.expected) << c.what;
}

TEST(HumanStepBlocker, FollowsCallsWhereverTheyStandAndHoweverDeep) {
  MapSource store;
  store.put(make_workflow("b", {sleep_step("b1"), wait_step("在 B 里确认", "continue?")}));
  store.put(make_workflow("a", {seq_step("wrap", {if_step("if", {}, {call_step("call b", "b")})})}));

  // The list form does not look into b; the form with calls finds b's step, wherever a's call stands.
  const auto a = store.get("a")->steps;
  EXPECT_EQ(human_blocker_in_steps(a), std::nullopt);
  // The last argument is the id of the workflow whose steps are passed, so the search knows where
  // it began.
  EXPECT_EQ(human_blocker_with_calls(store, a, "a"), "步骤「在 B 里确认」是 wait 确认环节，会暂停等用户在 HUD 点继续");

  // A chain of fifteen workflows, each calling the next: the person at its end is found.
  for (int i = 0; i < 15; ++i)
    store.put(make_workflow("c" + std::to_string(i), {call_step("next", "c" + std::to_string(i + 1))}));
  // The loop stored c0 to c14, and c14 calls c15, so the search has to follow fifteen calls to
  // reach this step.
  store.put(make_workflow("c15", {tool_step("最后一步", "request_user_input")}));
  EXPECT_EQ(human_blocker_with_calls(store, store.get("c0")->steps, "c0"),
            "步骤「最后一步」调用 request_user_input，会停下来等用户");

  // A missing callee does not block.
  EXPECT_EQ(human_blocker_with_calls(store, {call_step("gone", "nobody")}), std::nullopt);
}

TEST(HumanStepBlocker, ACycleOfCallsEndsAndEachWorkflowIsReadOnce) {
  MapSource store;
  store.put(make_workflow("x", {call_step("to y", "y"), call_step("to y again", "y"), call_step("self", "x")}));
  store.put(make_workflow("y", {call_step("back", "x"), sleep_step("nap")}));
  const int before = store.reads();
  // x calls y twice and itself, and y calls x back. The search ends only if it remembers the
  // workflows it has visited, x among them from the start.
  EXPECT_EQ(human_blocker_with_calls(store, store.get("x")->steps, "x"), std::nullopt);
  // The extra one taken off is the test's own get of x for the argument: from 0 the counter goes
  // to 2, and 2 - 0 - 1 leaves the single read of y.
  EXPECT_EQ(store.reads() - before - 1, 1);  // y once; x is the one being examined

  // A person added behind the cycle is still found.
  store.put(make_workflow("y", {call_step("back", "x"), chat_step("ask")}));
  EXPECT_TRUE(human_blocker_with_calls(store, store.get("x")->steps, "x"));
}

TEST(HumanStepBlocker, RefusalsWrapTheMessage) {
  // "M" takes the place of a blocker's message. The whole sentence is compared, so a change of
  // wording has to be made here as well.
  EXPECT_EQ(schedule_save_refusal("M"), "无法定时执行：M。定时运行必须能在无人介入下跑完——请去掉该环节，或改用手动运行。");
  EXPECT_EQ(schedule_run_refusal("M"), "定时运行未执行：M。该环节需要人在场，请改用手动运行或去掉它。");
  EXPECT_EQ(schedule_ineligible_reason("M"), "M。定时运行必须能在无人介入下跑完。");
}

}  // namespace
}  // namespace velkor::wfengine::test
