// Replaying a saved semantic step: its arguments and options, the re-bound window, the locator resolved on a
// fresh read, the completion policy by risk, the post-condition, and the rule that nothing is sent twice.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/desktop_approval.hpp"
#include "agent/recording_emitter.hpp"
#include "desktop_automation/outcome.hpp"
#include "fake_adapter.hpp"
#include "scripted_desk.hpp"
#include "semantic_desktop/action_replay.hpp"
#include "semantic_desktop/execute_tool.hpp"
#include "support/fake_clock.hpp"
#include "tools/registry.hpp"
#include "utils/blocking_pool.hpp"

namespace velkor::semantic_desktop {
namespace {

namespace da = desktop_automation;
using da::DesktopActionError;
using da::DispatchState;
using da::RiskClass;
using testing::FakeAdapter;
using testing::FakeSource;
using testing::ScriptedDesk;
using testing::ScriptedExecutor;
using testing::tree;

// The Wrap check box of the saved step, in a given state ("" leaves its state unreported).
Observation wrap_window(std::string_view checked, std::uint64_t revision = 1) {
  // The state is spliced in unquoted, so "true" adds `, "checked": true` and the parser sees a
  // boolean. An empty argument adds no key at all, which gives a node whose state is unknown
  // rather than one that reports false.
  const std::string state = checked.empty() ? "" : fmt::format(R"(, "checked": {})", checked);
  return tree(fmt::format(R"({{"app": {{"id": "fake.app", "display_name": "Fake"}}, "window": {{"id": "w1", "title": "fake main"}},
                               "revision": {}, "nodes": [{{"id": "wrap", "role": "check_box", "name": "Wrap"{}}}]}})",
                          revision, state));
}

// Builds the arguments every test here starts from: a toggle of the element that wrap_window()
// produces. `extra` is pasted directly after "toggle", so it has to begin with a comma and hold
// complete members, as in `, "value": 5`; anything else makes the text invalid JSON.
Json saved_step(std::string_view extra = "") {
  return Json::parse(fmt::format(R"({{"locator": {{"app_id": "fake.app", "role": "check_box", "automation_id": "wrap"}},
                                      "action": "toggle"{}}})",
                                 extra));
}

// Returns the keys in iteration order, so a test can tell a rewritten outcome that kept its layout
// from one whose members were rebuilt in another order.
std::vector<std::string> key_order(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Wires one backend to a scripted source, adapter and executor. A test queues reads, sets the
// candidate's risk, replays a step and then inspects what the source and the executor were asked
// for. These fakes live as long as the fixture, so call counts add up over all replays of a test.
class Replay : public ::testing::Test {
 protected:
  Replay()
      : pool_(std::make_shared<BlockingPool>(2, 8)),
        handles_(make_semantic_desktop_backend(source_, adapter_, executor_, BackendOptions{.clock = &clock_, .pool = pool_})
                     .handles),
        backend_(handles_, signals_) {
    // Sets the script before any test body runs, so a test that never mentions risk works with a
    // reversible toggle.
    risk(RiskClass::Reversible);
  }
  // The pool is stopped while the clock, source and executor are still alive, because the members
  // are destroyed only after this body has run.
  ~Replay() override { pool_->stop(); }

  // Replaces the adapter's script with one that offers a single toggle of "wrap" at the given
  // risk. The candidate copies its revision from the observation it is built for, since a
  // candidate list whose revision differs from its observation is refused when the space is
  // stored.
  void risk(RiskClass r) {
    adapter_->script([r](const Observation& o) {
      return std::vector<ActionCandidate>{{.id = "toggle-wrap", .observation_revision = o.revision, .target = "wrap",
                                           .kind = da::kind::Toggle{}, .public_description = "toggle Wrap",
                                           .local_risk = r}};
    });
  }

  // The located read, the fresh read before the action and the settle reads after it.
  void reads(const std::vector<Observation>& after) {
    // Queue order matters, because reads are handed out in the order they were pushed. The located
    // read carries window handle 11, which later scopes can be compared with; the fresh read shows
    // the box still unchecked; whatever `after` holds is seen once the action is out.
    source_->push_located(LocatedObservation{.observation = wrap_window("false"),
                                             .scope = {.app_id = "fake.app", .window_handle = 11}});
    source_->push(wrap_window("false"));
    for (const auto& o : after) source_->push(o);
    // With nothing to read back, a failing read is queued instead. The effect can then be neither
    // confirmed nor denied, so the verdict becomes Unknown rather than NoChange.
    if (after.empty()) source_->push(std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, "window busy")));
  }

  // Drops the scripted reads a replay that ended early left.
  void drain() {
    while (source_->reads_left() > 0) (void)source_->observe({}, {});
  }

  // Two kinds of failure come back from here: an empty outer result means the call itself failed,
  // for instance on a malformed argument, while a present outcome with `success` false is an
  // answered, failed result. Tests that expect the first kind use this method directly.
  tools::ToolOutcome call(const Json& arguments) { return semantic_action_tool(backend_, registry_, arguments, caller_); }
  // The outcome object of a call that succeeded, or the text of one that answered a failed result.
  std::expected<Json, std::string> replay(const Json& arguments) {
    // A failing call is also recorded as a test failure here, so the error returned to a test that
    // expects a refusal can only count as a pass when it came from an answered result.
    auto outcome = call(arguments);
    EXPECT_TRUE(outcome) << "the call fails with: " << (outcome ? std::string() : outcome.error());
    if (!outcome) return std::unexpected(outcome.error());
    if (!outcome->success) return std::unexpected(outcome->error.value_or(""));
    return Json::parse(*outcome->output);
  }

  // Installs a host that says yes to each security check from inside the emitter's callback, by
  // resolving the check's own action id. The callback holds `this`, and the approval goes through
  // the same signals the fixture's backend was built with.
  void approve_everything() {
    auto emitter = std::make_shared<velkor::testing::RecordingEmitter>([this](const agent::VelkorEvent& e) {
      if (const auto* check = std::get_if<agent::events::SecurityCheck>(&e)) {
        EXPECT_TRUE(agent::desktop_approval::resolve(signals_, check->action_id, true, clock_));
      }
    });
    agent::desktop_approval::install_host(signals_, emitter, CancelFlag());
  }

  // Declaration order is construction order: the clock, signals and three fakes come first because
  // the constructor's initializers for the handles and backend already use them. Moving one below
  // `handles_` would pass an object that is not yet constructed.
  velkor::testing::FakeClock clock_;
  SharedSignals signals_;
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<FakeAdapter> adapter_ = std::make_shared<FakeAdapter>();
  std::shared_ptr<ScriptedExecutor> executor_ = std::make_shared<ScriptedExecutor>();
  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<SemanticHandles> handles_;
  SemanticBackend backend_;
  tools::ToolRegistry registry_;
  CallerRun caller_{.owner = "run-1", .stop = {}};
};

TEST_F(Replay, ArgumentsAreReadBeforeAnythingIsTouched) {
  const struct {
    Json arguments;
    std::string text;
  } cases[] = {
      {Json{{"action", "toggle"}}, "locator 不能为空"},
      {Json{{"locator", nullptr}, {"action", "toggle"}}, "locator 格式无效: "},
      {Json{{"locator", {{"app_id", "fake.app"}}}}, "action 不能为空"},
      {Json{{"locator", {{"app_id", "fake.app"}}}, {"action", "press"}}, "action 格式无效: unknown variant `press`"},
      {saved_step(R"(, "completion_policy": null)"), "completion_policy 无效: invalid type: null"},
      {saved_step(R"(, "completion_policy": "sometimes")"), "completion_policy 无效: unknown variant `sometimes`"},
      {saved_step(R"(, "expectation": {"condition": "exists"})"), "expectation 无效: missing field `locator`"},
      {saved_step(R"(, "expectation": {"locator": {"app_id": "fake.app"}, "condition": "value_equals"})"),
       std::string(da::kValueEqualsNeedsValue)},
      {saved_step(R"(, "value": 5)"), "value 必须是字符串"},
  };
  // Each row must fail as a call, not as an answered result, and only the start of the message is
  // compared, since some texts go on with parser detail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    const auto outcome = call(c.arguments);
    ASSERT_FALSE(outcome) << "the call fails";
    EXPECT_TRUE(outcome.error().starts_with(c.text)) << outcome.error();
  }
  // Both counters are still empty after nine malformed calls, which shows that parsing is finished
  // before the first read and the first dispatch.
  EXPECT_TRUE(source_->locator_reads().empty());
  EXPECT_TRUE(executor_->calls().empty());
  // Leaving the policy out means Auto, whereas an explicit null is refused in the table above. The
  // object form, with the variant's name as key and null as value, is accepted next to the plain
  // string.
  EXPECT_EQ(ActionOptions::parse(Json::object())->completion_policy, CompletionPolicy::Auto);
  EXPECT_EQ(ActionOptions::parse(Json{{"completion_policy", {{"dispatched", nullptr}}}})->completion_policy,
            CompletionPolicy::Dispatched);

  // A vague locator answers a failed result, after the re-binding and before any read.
  for (const Json& locator : {Json{{"app_id", " "}, {"role", "button"}}, Json{{"app_id", "fake.app"}, {"accessible_name", ""}}}) {
    const auto outcome = replay(Json{{"locator", locator}, {"action", "toggle"}});
    ASSERT_FALSE(outcome);
    // An app id of one space counts as blank, and an empty accessible name does not count as a
    // second criterion, so the two locators get different texts.
    EXPECT_EQ(outcome.error(), locator["app_id"] == " " ? kLocatorAppBlank : kLocatorTooVague);
  }
  EXPECT_TRUE(source_->locator_reads().empty());
}

// Each row pairs a risk and a policy with the reads after the action. With an Unknown verdict,
// auto accepts read-only, reversible and bounded-write actions; NoChange fails under auto but
// passes under dispatched; verified needs an achieved effect. For external commits and destructive
// actions, even dispatched does not excuse an Unknown verdict.
TEST_F(Replay, TheCompletionPolicyAcceptsOnlySentActionsOfLimitedRisk) {
  const auto unchanged = std::vector<Observation>(6, wrap_window("false"));
  // Builds the exact error a refused completion carries: the dispatch state is encoded with the
  // text, so the reader learns that the action was sent even though the step is reported as
  // failed.
  const auto needs_look = [](DispatchState state, std::string_view verdict) {
    return DesktopActionError::encode(state, std::string(kNeedsObservation) + std::string(verdict));
  };
  // Installed once for all rows, so a row that asks for approval gets a yes. Approval does not
  // lift the restricted class: the last row is still turned down by local policy.
  approve_everything();
  const struct {
    RiskClass risk;
    const char* policy;
    std::vector<Observation> after;  // none: the read-back fails and the verdict is unknown
    std::optional<std::string> failure;
  } cases[] = {
      {RiskClass::Reversible, "auto", {wrap_window("true")}, std::nullopt},
      {RiskClass::Reversible, "auto", {}, std::nullopt},
      {RiskClass::ReadOnly, "auto", {}, std::nullopt},
      {RiskClass::BoundedWrite, "auto", {}, std::nullopt},
      {RiskClass::Reversible, "auto", unchanged, needs_look(DispatchState::Sent, "NoChange")},
      {RiskClass::Reversible, "dispatched", unchanged, std::nullopt},
      {RiskClass::Reversible, "verified", {}, needs_look(DispatchState::Sent, "Unknown")},
      {RiskClass::Reversible, "verified", {wrap_window("true")}, std::nullopt},
      {RiskClass::ExternalCommit, "dispatched", {}, needs_look(DispatchState::Sent, "Unknown")},
      {RiskClass::ExternalCommit, "auto", {}, needs_look(DispatchState::Sent, "Unknown")},
      {RiskClass::DestructiveCritical, "dispatched", {}, needs_look(DispatchState::Sent, "Unknown")},
      {RiskClass::Restricted, "dispatched", {}, "本地策略拒绝执行: restricted actions cannot be authorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} reads after", da::enum_name(c.risk), c.policy, c.after.size()));
    risk(c.risk);
    reads(c.after);
    // The executor is shared by all rows, so each row is judged by the difference from this count.
    const std::size_t calls_before = executor_->calls().size();
    const auto outcome = replay(saved_step(fmt::format(R"(, "completion_policy": "{}")", c.policy)));
    if (c.failure) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *c.failure);
    } else {
      ASSERT_TRUE(outcome) << outcome.error();
      const bool achieved = outcome->at("verification") == "achieved";
      // Success has two shapes. An achieved effect reports "executed"; one accepted on policy
      // alone reports "dispatched_unverified" and must carry the note, so that a caller cannot
      // mistake it for a confirmed change.
      EXPECT_EQ(outcome->at("status"), achieved ? "executed" : "dispatched_unverified");
      if (!achieved) {
        EXPECT_EQ(outcome->at("note"), kDispatchedUnverifiedNote);
      }
      EXPECT_FALSE(outcome->contains("workflow_step")) << "a replay offers no step to save";
    }
    // Holds for failed rows too: a verdict that needs another look is reported after exactly one
    // dispatch, and only the restricted row ends with none.
    EXPECT_EQ(executor_->calls().size() - calls_before, c.risk == RiskClass::Restricted ? 0u : 1u);
    drain();
  }
}

TEST_F(Replay, ThePostConditionDecidesAndRewritesTheOutcome) {
  // A zero time-out with one stable sample lets the condition be settled by a single read, which
  // is why each half of the test queues just one extra observation.
  const std::string expectation =
      R"(, "expectation": {"locator": {"app_id": "fake.app", "automation_id": "wrap"}, "condition": "checked",
                           "timeout_ms": 0, "stable_samples": 1})";
  // Unverifiable by the read-back, and a risk no policy accepts unverified: the post-condition alone decides.
  risk(RiskClass::ExternalCommit);
  reads({});
  source_->push(wrap_window("true", 5));  // the verification's one read
  // The same risk with an unknown read-back fails under every policy tried in the table above;
  // here the satisfied condition turns it into "executed" with a confirmed effect.
  auto outcome = replay(saved_step(R"(, "completion_policy": "verified")" + expectation));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->at("status"), "executed");
  EXPECT_EQ(outcome->at("effect"), "confirmed");
  EXPECT_EQ(outcome->at("verification"), "achieved");
  EXPECT_EQ(outcome->at("postcondition").at("status"), "satisfied");
  EXPECT_EQ(outcome->at("postcondition").at("read_only"), true);
  const auto order = key_order(*outcome);
  EXPECT_EQ(order.front(), "status") << "existing keys keep their places";
  EXPECT_EQ(order.back(), "postcondition");
  // The verification read the window the located read covered.
  EXPECT_EQ(source_->read_scopes().back().window_handle, 11);

  reads({});
  source_->push(wrap_window("false", 5));
  // The box stays unchecked, so the condition fails. The error still decodes to Sent and carries
  // the condition's report as JSON after the fixed prefix, so the failure does not suggest that
  // the toggle was never sent.
  outcome = replay(saved_step(expectation));
  ASSERT_FALSE(outcome);
  const auto error = DesktopActionError::decode(outcome.error());
  ASSERT_TRUE(error) << outcome.error();
  EXPECT_EQ(error->dispatch_state, DispatchState::Sent);
  EXPECT_TRUE(error->message.starts_with(std::string(kPostconditionUnmet) + R"({"status":"unsatisfied",)")) << error->message;
  EXPECT_EQ(executor_->calls().size(), 2u) << "one action per replay, never repeated";
}

TEST_F(Replay, AnActionThatMayHaveGoneOutIsNeverSentAgain) {
  // The executor cannot tell whether its action reached the window.
  auto uncertain = std::make_shared<ScriptedExecutor>([](const Observation&, const ActionCandidate&, const ExecutionInput&) {
    return std::expected<ActionReceipt, AutomationError>(std::unexpected(AutomationError(
        AutomationError::Kind::ExecutionFailed, DesktopActionError::encode(DispatchState::Unknown, "input queue lost"))));
  });
  // A second backend over the fixture's source and adapter, differing only in its executor, so
  // reads() and drain() serve it as well.
  SemanticBackend backend(make_semantic_desktop_backend(source_, adapter_, uncertain,
                                                        BackendOptions{.clock = &clock_, .pool = pool_})
                              .handles,
                          signals_);
  for (const char* policy : {"auto", "dispatched"}) {
    reads({});
    const auto outcome = semantic_action_tool(backend, registry_, saved_step(fmt::format(R"(, "completion_policy": "{}")", policy)), caller_);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->success);
    // The executor's encoded error comes through unchanged, so its Unknown state reaches the
    // caller even under the dispatched policy, which accepts a reversible action whose receipt
    // says Sent.
    EXPECT_EQ(outcome->error, DesktopActionError::encode(DispatchState::Unknown, "input queue lost"));
    drain();
  }
  EXPECT_EQ(uncertain->calls().size(), 2u) << "one dispatch per call";

  // A receipt that names another candidate: unknown whether anything happened; not resent either.
  auto stray = std::make_shared<ScriptedExecutor>([](const Observation&, const ActionCandidate&, const ExecutionInput& in) {
    return std::expected<ActionReceipt, AutomationError>(
        ActionReceipt{.candidate_id = "other", .dispatched = DispatchState::Sent, .delivery_mode = in.delivery_mode, .detail = std::nullopt});
  });
  SemanticBackend strayed(make_semantic_desktop_backend(source_, adapter_, stray, BackendOptions{.clock = &clock_, .pool = pool_})
                              .handles,
                          signals_);
  reads({});
  const auto outcome = semantic_action_tool(strayed, registry_, saved_step(R"(, "completion_policy": "dispatched")"), caller_);
  ASSERT_TRUE(outcome);
  // The receipt claims Sent, but for "other" instead of "toggle-wrap", so that claim is not
  // believed and the state is lowered to Unknown.
  EXPECT_EQ(DesktopActionError::decode(*outcome->error)->dispatch_state, DispatchState::Unknown);
  EXPECT_EQ(stray->calls().size(), 1u);
  drain();

  // Only part of the action went out: the model is told so and no policy accepts it unverified.
  auto halfway = std::make_shared<ScriptedExecutor>([](const Observation&, const ActionCandidate& c, const ExecutionInput& in) {
    return std::expected<ActionReceipt, AutomationError>(
        ActionReceipt{.candidate_id = c.id, .dispatched = DispatchState::Partial, .delivery_mode = in.delivery_mode, .detail = std::nullopt});
  });
  SemanticBackend partial(make_semantic_desktop_backend(source_, adapter_, halfway, BackendOptions{.clock = &clock_, .pool = pool_})
                              .handles,
                          signals_);
  for (const char* policy : {"auto", "dispatched"}) {
    SCOPED_TRACE(policy);
    reads({});
    const auto refused = semantic_action_tool(partial, registry_, saved_step(fmt::format(R"(, "completion_policy": "{}")", policy)), caller_);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->success);
    // The candidate id matches this time, yet a Partial receipt is reported as Unknown. A full
    // Sent receipt with the same risk and the same failed read-back would have passed under both
    // policies.
    EXPECT_EQ(refused->error,
              DesktopActionError::encode(DispatchState::Unknown, std::string(kNeedsObservation) + "Unknown"));
    drain();
  }
  EXPECT_EQ(halfway->calls().size(), 2u) << "one dispatch per call";
}

TEST_F(Replay, TheSavedWindowIsFoundAgainAndTheReplaysReadReplacesTheSpace) {
  // Stores a space ahead of the replays so that its token can be presented at the end, when it
  // should no longer be honoured.
  auto before = backend_.store_observation("run-1", wrap_window("false"), std::nullopt, {}, std::nullopt, "");
  ASSERT_TRUE(before);
  registry_.set_desktop_client(tools::DesktopClient());
  ScriptedDesk desk;
  // The target service exists only after a desktop client is set, so the scripted desk is
  // installed second. It shows no windows yet, which makes the first call fail before any locator
  // read.
  desk.install_on(**registry_.target_service());
  // No window of the saved application and no launch entry for it.
  const auto outcome = call(saved_step());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kSavedNotRunning);
  EXPECT_TRUE(source_->locator_reads().empty());
  // Its window is found again, and the located read is asked for in it.
  desk.show({{"fake main", 11}});
  reads({wrap_window("true")});
  auto rebound = call(saved_step(R"(, "delivery_mode": "background")"));
  ASSERT_TRUE(rebound && rebound->success) << (rebound ? rebound->error.value_or("") : rebound.error());
  ASSERT_EQ(source_->locator_reads().size(), 1u);
  EXPECT_EQ(source_->locator_reads()[0].second.window_handle, 11);
  // The step's delivery mode travels in the scope of the located read, together with the handle of
  // the window that was found again.
  EXPECT_EQ(source_->locator_reads()[0].second.delivery_mode, DeliveryMode::Background);

  // Without a target service the empty scope in foreground mode is read; the replay's read is the new space.
  tools::ToolRegistry plain;
  reads({wrap_window("true")});
  auto replayed = semantic_action_tool(backend_, plain, saved_step(), caller_);
  ASSERT_TRUE(replayed && replayed->success) << (replayed ? replayed->error.value_or("") : replayed.error());
  ASSERT_EQ(source_->locator_reads().size(), 2u);
  EXPECT_EQ(source_->locator_reads()[1].second, (ObservationScope{.delivery_mode = DeliveryMode::Foreground}));
  EXPECT_EQ(source_->locator_reads()[1].first.automation_id, "wrap");
  // The first space offered "toggle-wrap" as well, so this refusal is about the token's space
  // being gone and not about an unfamiliar candidate id.
  EXPECT_EQ(execute_cached_candidate(backend_, caller_, before->token, "toggle-wrap", {}),
            std::unexpected(std::string(kNothingToExecute)))
      << "the earlier token is refused";
}

}  // namespace
}  // namespace velkor::semantic_desktop
