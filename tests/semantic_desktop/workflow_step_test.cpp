// The saveable workflow step of a candidate, the locator matching rule, and the read-only candidate tool
// that shows both.

#include <gtest/gtest.h>

#include "desktop_automation/record_json.hpp"
#include "fake_adapter.hpp"
#include "semantic_desktop/candidate_tool.hpp"
#include "semantic_desktop/entry.hpp"
#include "semantic_desktop/workflow_step.hpp"
#include "support/fake_clock.hpp"
#include "tools/registry.hpp"
#include "utils/blocking_pool.hpp"

namespace velkor::semantic_desktop {
namespace {

namespace da = desktop_automation;
using da::NativeAction;
using da::UiRole;

ActionCandidate candidate(std::string id, da::CandidateKind kind) {
  return ActionCandidate{.id = std::move(id), .observation_revision = 3, .target = std::nullopt, .kind = std::move(kind),
                         .public_description = "d", .local_risk = da::RiskClass::Reversible, .preconditions = {},
                         .expected_effects = {}};
}

const SemanticLocator kFull{.app_id = "gedit",
                            .window_id = "w1",
                            .window_title = "Untitled",
                            .role = UiRole::CheckBox,
                            .automation_id = "wrap",
                            .accessible_name = "Wrap lines",
                            .ancestor_chain = {{.role = UiRole::Window, .automation_id = std::nullopt,
                                                .accessible_name = "Prefs"}},
                            .supported_action = NativeAction::SetChecked,
                            .ordinal_hint = 2};

TEST(WorkflowStep, ParamsInTheirOrderWithTheKindsPayload) {
  ActionSpace space;
  space.launch_ref = "desktop:gedit";
  space.locators["c1"] = kFull;
  SemanticLocator scroll = kFull;
  scroll.supported_action = NativeAction::Scroll;
  space.locators["c2"] = scroll;
  SemanticLocator value = kFull;
  value.supported_action = NativeAction::SetValue;
  space.locators["c3"] = value;

  const std::string locator = dump_compact(da::to_json_value(kFull));
  EXPECT_EQ(locator,
            R"({"app_id":"gedit","window_id":"w1","window_title":"Untitled","role":"check_box","automation_id":"wrap",)"
            R"("accessible_name":"Wrap lines","ancestor_chain":[{"role":"window","accessible_name":"Prefs"}],)"
            R"("supported_action":"set_checked","ordinal_hint":2})");
  const std::pair<ActionCandidate, std::string> cases[] = {
      {candidate("c1", da::kind::SetChecked{false}),
       R"({"tool":"desktop_semantic_action","params":{"locator":)" + locator +
           R"(,"action":"set_checked","delivery_mode":"auto","launch_ref":"desktop:gedit","checked":false}})"},
      {candidate("c2", da::kind::Scroll{da::ScrollDirection::Left, da::ScrollAmount::Page}),
       R"({"tool":"desktop_semantic_action","params":{"locator":)" +
           dump_compact(da::to_json_value(scroll)) +
           R"(,"action":"scroll","delivery_mode":"auto","launch_ref":"desktop:gedit","direction":"left","amount":"page"}})"},
      {candidate("c2", da::kind::Scroll{da::ScrollDirection::Down, da::ScrollAmount::Small}),
       R"({"tool":"desktop_semantic_action","params":{"locator":)" +
           dump_compact(da::to_json_value(scroll)) +
           R"(,"action":"scroll","delivery_mode":"auto","launch_ref":"desktop:gedit","direction":"down","amount":"small"}})"},
      // The action is the locator's, and no value travels in a step.
      {candidate("c3", da::kind::SetValue{"slot-1"}),
       R"({"tool":"desktop_semantic_action","params":{"locator":)" +
           dump_compact(da::to_json_value(value)) +
           R"(,"action":"set_value","delivery_mode":"auto","launch_ref":"desktop:gedit"}})"},
      {candidate("c3", da::kind::Invoke{}),
       R"({"tool":"desktop_semantic_action","params":{"locator":)" +
           dump_compact(da::to_json_value(value)) +
           R"(,"action":"set_value","delivery_mode":"auto","launch_ref":"desktop:gedit"}})"},
  };
  for (const auto& [c, step] : cases) EXPECT_EQ(dump_compact(workflow_step(space, c)), step) << c.id;

  space.launch_ref.reset();
  EXPECT_EQ(dump_compact(workflow_step(space, candidate("c3", da::kind::SetRangeValue{"s"}))),
            R"({"tool":"desktop_semantic_action","params":{"locator":)" + dump_compact(da::to_json_value(value)) +
                R"(,"action":"set_value","delivery_mode":"auto"}})");
}

TEST(WorkflowStep, NullWithoutARecordedLocatorWithAnAction) {
  ActionSpace space;
  EXPECT_TRUE(workflow_step(space, candidate("c1", da::kind::Invoke{})).is_null()) << "no locators at all";
  space.locators["c1"] = kFull;
  EXPECT_TRUE(workflow_step(space, candidate("c9", da::kind::Invoke{})).is_null()) << "none for this id";
  EXPECT_TRUE(workflow_step(space, candidate("C1", da::kind::Invoke{})).is_null()) << "ids are exact";
  SemanticLocator no_action = kFull;
  no_action.supported_action.reset();
  space.locators["c2"] = no_action;
  EXPECT_TRUE(workflow_step(space, candidate("c2", da::kind::Invoke{})).is_null()) << "locator without an action";
}

TEST(LocatorMatches, Table) {
  const SemanticLocator node{.app_id = "app",
                             .window_id = "w1",
                             .window_title = "One",
                             .role = UiRole::Button,
                             .automation_id = "save",
                             .accessible_name = "Save",
                             .ancestor_chain = {{.role = UiRole::Window}, {.automation_id = "bar"}},
                             .supported_action = NativeAction::Invoke,
                             .ordinal_hint = 1};
  auto but = [&](auto change) {
    SemanticLocator l = node;
    change(l);
    return l;
  };
  const struct {
    const char* name;
    SemanticLocator wanted;
    SemanticLocator node;
    bool matches;
  } cases[] = {
      {"only the application", {.app_id = "app"}, node, true},
      {"another application", {.app_id = "App"}, node, false},
      {"application is exact", {.app_id = "app "}, node, false},
      {"the same node", node, node, true},
      {"role asked, node has none", {.app_id = "app", .role = UiRole::Button},
       but([](auto& l) { l.role.reset(); }), false},
      {"another role", {.app_id = "app", .role = UiRole::MenuItem}, node, false},
      {"no role asked", {.app_id = "app", .automation_id = "save"}, but([](auto& l) { l.role.reset(); }), true},
      {"automation id differs", {.app_id = "app", .automation_id = "Save"}, node, false},
      {"automation id asked, node has none", {.app_id = "app", .automation_id = "save"},
       but([](auto& l) { l.automation_id.reset(); }), false},
      {"name in another case", {.app_id = "app", .accessible_name = "save"}, node, false},
      {"name with a trailing space", {.app_id = "app", .accessible_name = "Save "}, node, false},
      {"empty name asked, node has none", {.app_id = "app", .accessible_name = ""},
       but([](auto& l) { l.accessible_name.reset(); }), false},
      {"chain of two against three beginning alike",
       {.app_id = "app", .ancestor_chain = {{.role = UiRole::Window}, {.automation_id = "bar"}}},
       but([](auto& l) { l.ancestor_chain.push_back({.accessible_name = "x"}); }), false},
      {"chain entry member absent against present",
       {.app_id = "app", .ancestor_chain = {{.role = UiRole::Window}, {.automation_id = "bar", .accessible_name = "B"}}},
       node, false},
      {"equal chain", {.app_id = "app", .ancestor_chain = node.ancestor_chain}, node, true},
      {"window, title, action and ordinal take no part",
       but([](auto& l) {
         l.window_id = "w9";
         l.window_title = "Two";
         l.supported_action = NativeAction::Focus;
         l.ordinal_hint = 7;
       }),
       node, true},
  };
  for (const auto& c : cases) EXPECT_EQ(locator_matches(c.wanted, c.node), c.matches) << c.name;
}

constexpr std::string_view kRead =
    R"({"app": {"id": "fake.app"}, "window": {"id": "w1", "title": "Main"}, "revision": 4,
        "nodes": [{"id": "ok", "role": "button", "name": "OK"}, {"id": "cancel", "role": "button", "name": "Cancel"}]})";

class CandidateTool : public ::testing::Test {
 protected:
  CandidateTool()
      : pool_(std::make_shared<BlockingPool>(1, 4)),
        backend_(make_semantic_desktop_backend(std::make_shared<testing::FakeSource>(),
                                               std::make_shared<testing::FakeAdapter>(),
                                               std::make_shared<testing::RefusingExecutor>(),
                                               BackendOptions{.clock = &clock_, .pool = pool_})
                     .handles,
                 std::nullopt) {}
  ~CandidateTool() override { pool_->stop(); }

  tools::ToolOutcome call(const Json& arguments, std::optional<std::string> owner = "run-1") {
    return semantic_candidate_tool(backend_, registry_, arguments, CallerRun{.owner = std::move(owner), .stop = {}});
  }

  velkor::testing::FakeClock clock_;
  std::shared_ptr<BlockingPool> pool_;
  SemanticBackend backend_;
  tools::ToolRegistry registry_;
};

TEST_F(CandidateTool, ShowsTheCandidateAndItsStepWithoutTouchingTheSpace) {
  auto space = backend_.store_observation("run-1", testing::tree(kRead), std::nullopt, ObservationScope{}, "launch:x", "");
  ASSERT_TRUE(space) << space.error();
  clock_.advance(std::chrono::seconds(100));
  const Json arguments = {{"observation_token", "  " + space->token + "\n"}, {"candidate_id", " cand-cancel "}};
  const auto first = call(arguments);
  ASSERT_TRUE(first && first->success) << (first ? first->error.value_or("") : first.error());
  const Json answer = Json::parse(*first->output);
  EXPECT_EQ(answer.begin().key(), "observation_token");
  EXPECT_EQ(dump_compact(answer),
            R"({"observation_token":")" + space->token + R"(","candidate":)" +
                dump_compact(da::to_json_value(space->candidates[1])) +
                R"(,"workflow_step":{"tool":"desktop_semantic_action","params":{"locator":{"app_id":"fake.app",)"
                R"("automation_id":"cancel","supported_action":"invoke"},"action":"invoke","delivery_mode":"auto",)"
                R"("launch_ref":"launch:x"}}})");
  EXPECT_EQ(call(arguments), first) << "the same answer again";
  EXPECT_EQ(backend_.current_space()->created_at, space->created_at) << "the age is not renewed";
  clock_.advance(std::chrono::seconds(21));
  EXPECT_EQ(call(arguments), tools::ToolOutcome(std::unexpected(std::string(kTokenExpired))));
}

TEST_F(CandidateTool, RefusalsInTheirOrder) {
  auto fails = [](std::string_view text) { return tools::ToolOutcome(std::unexpected(std::string(text))); };
  EXPECT_EQ(call(Json::object()), fails("observation_token 不能为空"));
  EXPECT_EQ(call({{"observation_token", "obs:x"}, {"candidate_id", "  "}}), fails("candidate_id 不能为空"));
  EXPECT_EQ(call({{"observation_token", "obs:x"}, {"candidate_id", "cand-ok"}}), fails("stale_observation: 请重新观察"));
  auto space = backend_.store_observation("run-1", testing::tree(kRead), std::nullopt, ObservationScope{}, std::nullopt, "");
  ASSERT_TRUE(space) << space.error();
  EXPECT_EQ(call({{"observation_token", space->token}, {"candidate_id", "cand-ok"}}, "run-2"), fails(kTokenOtherOwner));
  EXPECT_EQ(call({{"observation_token", "obs:other"}, {"candidate_id", "cand-ok"}}), fails(kTokenNotLatest));
  EXPECT_EQ(call({{"observation_token", space->token}, {"candidate_id", "CAND-OK"}}), fails("candidate_id 不属于本次观察"));
}

}  // namespace
}  // namespace velkor::semantic_desktop
