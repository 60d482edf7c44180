// Executing one candidate: the order of the guards, the re-bound target, the one approval, the receipt and
// the bounded settle checks, and the outcome objects; then the execute tool over it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/desktop_approval.hpp"
#include "agent/recording_emitter.hpp"
#include "desktop_automation/outcome.hpp"
#include "desktop_automation/record_json.hpp"
#include "fake_adapter.hpp"
#include "semantic_desktop/candidate_execution.hpp"
#include "semantic_desktop/execute_tool.hpp"
#include "support/fake_clock.hpp"
#include "tools/registry.hpp"
#include "utils/blocking_pool.hpp"

namespace velkor::semantic_desktop {
namespace {

namespace da = desktop_automation;
namespace approval = agent::desktop_approval;
using da::Verification;
using testing::FakeAdapter;
using testing::FakeSource;
using testing::ScriptedExecutor;
using testing::tree;

// A window with a Save button and a Wrap check box; `ids` names them in that order, so a later read can
// number them differently.
Observation window(std::string_view save_id, std::string_view wrap_id, std::string_view extra = "",
                   std::uint64_t revision = 1, std::string_view window_id = "w1") {
  // The text is a raw fmt pattern, so doubled braces stand for literal JSON braces. `extra` is
  // pasted straight after the Save button's automation_id and must therefore begin with a comma,
  // as in `, "enabled": false`. An empty `extra` leaves the JSON valid.
  return tree(fmt::format(
      R"({{"app": {{"id": "fake.app", "display_name": "Fake"}}, "window": {{"id": "{}", "title": "Main"}},
          "revision": {}, "nodes": [{{"id": "{}", "role": "button", "name": "Save", "automation_id": "save"{}}},
                                    {{"id": "{}", "role": "check_box", "name": "Wrap", "checked": false}}]}})",
      window_id, revision, save_id, extra, wrap_id));
}

// Builds a candidate aimed at a node. The target is an id from the offered observation, not from a
// later read.
ActionCandidate on(std::string id, std::string target, da::CandidateKind kind,
                   da::RiskClass risk = da::RiskClass::Reversible, std::vector<da::Predicate> effects = {}) {
  // Revision 1 matches the default revision of window(). A candidate with another revision would
  // be turned down as stale before the guard under test is reached.
  return ActionCandidate{.id = std::move(id), .observation_revision = 1, .target = std::move(target),
                         .kind = std::move(kind), .public_description = "press it", .local_risk = risk,
                         .preconditions = {}, .expected_effects = std::move(effects)};
}

// A candidate without a target, for the kinds that steer the conversation and touch no node of the
// tree.
ActionCandidate control(std::string id, da::CandidateKind kind) {
  return ActionCandidate{.id = std::move(id), .observation_revision = 1, .target = std::nullopt, .kind = std::move(kind),
                         .public_description = "control", .local_risk = da::RiskClass::ReadOnly};
}

// An invoke has no state of its own to compare, so this predicate says what counts as success: the
// pressed node differs afterwards or is no longer there.
const std::vector<da::Predicate> kGoneOrChanged = {{.name = "invoke_target_changed_or_disappeared", .arguments = {}}};

// Lists the keys in iteration order. Json keeps insertion order, so comparing the result with a
// list checks the order of the keys as well as their presence.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Runs the real backend over fakes. Reads come from a queue in source_, candidates from the script
// in adapter_, and the executor records its calls and answers with a receipt. A test stores a
// space with observed(), pushes the reads it expects in order (the fresh one first, then the
// settle checks), and calls run().
class Execution : public ::testing::Test {
 protected:
  // Members are built in declaration order, not in the order of this list, so handles_ can use the
  // source, adapter, executor and pool. The executor's lambda reads backend_, which is built last;
  // that works because the lambda first runs when a test executes something.
  Execution()
      : source_(std::make_shared<FakeSource>()),
        adapter_(std::make_shared<FakeAdapter>()),
        executor_(std::make_shared<ScriptedExecutor>([this](const Observation&, const ActionCandidate& c,
                                                            const ExecutionInput& input) {
          // Taken at the moment of dispatch, since a look after the run could not tell whether the
          // space went before or after the action was sent.
          space_at_dispatch_.push_back(backend_->current_space().has_value());
          // Read on each call, so a test can swap the answer between runs. Without one, the
          // receipt names the very candidate that was sent, which the receipt check needs to let
          // the run go on.
          if (receipt_) return receipt_(c, input);
          return std::expected<ActionReceipt, AutomationError>(ActionReceipt{
              .candidate_id = c.id, .dispatched = DispatchState::Sent, .delivery_mode = input.delivery_mode, .detail = std::nullopt});
        })),
        pool_(std::make_shared<BlockingPool>(1, 4)),
        handles_(make_semantic_desktop_backend(source_, adapter_, executor_, BackendOptions{.clock = &clock_, .pool = pool_})
                     .handles),
        backend_(std::in_place, handles_, signals_) {}
  // Stops the pool while the handles and the backend that use it still exist, because members are
  // destroyed after this body.
  ~Execution() override { pool_->stop(); }

  // Stores `observation` as the latest space with `candidates`, read in `scope`.
  ActionSpace observed(const Observation& observation, std::vector<ActionCandidate> candidates,
                       ObservationScope scope = {.app_id = "fake.app", .window_handle = 7},
                       std::optional<std::string> goal_key = std::nullopt) {
    // Captured by value, because the script stays in the adapter after this function has returned
    // and its parameter is gone.
    adapter_->script([candidates](const Observation&) { return candidates; });
    // Goes through the backend's own store, so the space gets a real token and expiry. A goal_key
    // ties the space to an enhanced step; the default leaves it a plain one.
    auto space = backend_->store_observation("run-1", observation, std::move(goal_key), scope, std::nullopt, "");
    // An EXPECT, since ASSERT needs a function returning void. The dereference below relies on the
    // store having worked.
    EXPECT_TRUE(space) << space.error();
    return *space;
  }

  // Calls the execution directly with a candidate, without a token lookup, so a test can pass
  // candidates that were never stored. The default decision becomes a JSON null and shows up as
  // `"decision":null` in outcomes that carry the key.
  std::expected<Json, std::string> run(const Observation& observation, const ActionCandidate& candidate,
                                       ExecutionInput input = {}, const Json& decision = nullptr) {
    return execute_candidate(*backend_, caller_, observation, candidate, input, decision);
  }

  // Installs an approval host that answers each security check by its action_id with the given
  // verdict. The returned emitter keeps the events, so a test can count the questions and read
  // their text.
  std::shared_ptr<velkor::testing::RecordingEmitter> approval_host(bool approve) {
    auto emitter = std::make_shared<velkor::testing::RecordingEmitter>([this, approve](const agent::VelkorEvent& e) {
      if (const auto* check = std::get_if<agent::events::SecurityCheck>(&e)) {
        // Counted before the answer is given, because once it is resolved the run may go on to its
        // fresh read and the number would prove nothing.
        reads_before_answer_ = source_->read_scopes().size();
        EXPECT_TRUE(approval::resolve(signals_, check->action_id, approve, clock_));
      }
    });
    approval::install_host(signals_, emitter, CancelFlag());
    return emitter;
  }

  // The count lives in shared state behind a lock; the temporary guard is held just for this
  // expression.
  std::uint32_t no_progress() const { return handles_->enhanced_state().lock()->no_progress_count; }

  // The backend keeps a pointer to this clock, so it is declared before the backend and outlives
  // it. Pauses and token ages are measured on it, which lets tests check them without waiting.
  velkor::testing::FakeClock clock_;
  SharedSignals signals_;
  std::shared_ptr<FakeSource> source_;
  std::shared_ptr<FakeAdapter> adapter_;
  // When set, replaces the executor's default receipt, either with an odd receipt or with an
  // error.
  std::function<std::expected<ActionReceipt, AutomationError>(const ActionCandidate&, const ExecutionInput&)> receipt_;
  std::vector<bool> space_at_dispatch_;
  // Stays empty when no approval was asked, which keeps "never asked" apart from "asked after 0
  // reads".
  std::optional<std::size_t> reads_before_answer_;
  std::shared_ptr<ScriptedExecutor> executor_;
  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<SemanticHandles> handles_;
  // Optional so that a test can rebuild it over the same handles, and so the same stored space,
  // with other signals.
  std::optional<SemanticBackend> backend_;
  CallerRun caller_{.owner = "run-1", .stop = {}};
};

// Ids hold for one read only. Here n1 is Save when offered and the check box in the fresh read, so
// sending the offered id would hit the wrong control. The target has to be found again in the
// fresh tree and the candidate rewritten to n2, keeping its own id.
TEST_F(Execution, TheActionGoesToTheNodeAsTheFreshReadNumbersIt) {
  const Observation offered = window("n1", "n2");
  const auto candidate = on("press", "n1", da::kind::Invoke{}, da::RiskClass::Reversible, kGoneOrChanged);
  observed(offered, {candidate});
  source_->push(window("n2", "n1"));  // renumbered: n1 is now the check box
  // The first settle check. Save is now disabled, which satisfies kGoneOrChanged, so the verdict
  // is achieved after one check and no further read is needed.
  source_->push(window("n2", "n1", R"(, "enabled": false)", 2));
  const auto outcome = run(offered, candidate);
  ASSERT_TRUE(outcome) << outcome.error();
  const auto calls = executor_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].candidate.target, "n2");
  EXPECT_EQ(calls[0].candidate.id, "press");
  EXPECT_EQ(calls[0].fresh.nodes[0].id, "n2");
  // The space must go before the send: if the action then fails half way, the same token cannot
  // send it a second time.
  EXPECT_EQ(space_at_dispatch_, std::vector<bool>{false}) << "the space is gone before the action goes out";
  EXPECT_FALSE(backend_->current_space()) << "the token is not usable again";
  EXPECT_EQ(outcome->at("status"), "executed");
  EXPECT_EQ(outcome->at("verification"), "achieved");
  EXPECT_EQ(outcome->at("effect"), "confirmed");
  // Before comes from the reads at revision 1, after from the settle check, which was scripted
  // with revision 2.
  EXPECT_EQ(outcome->at("before_revision"), 1);
  EXPECT_EQ(outcome->at("after_revision"), 2);
  // The read scope is the stored space's, with the input's delivery mode.
  const auto scopes = source_->read_scopes();
  // Two reads in total: one to bind the target again, one to judge the result.
  ASSERT_EQ(scopes.size(), 2u);
  EXPECT_EQ(scopes[0], (ObservationScope{.app_id = "fake.app", .window_handle = 7, .delivery_mode = da::DeliveryMode::Auto}));
}

// The order matters because an answer can take long. Reading after it means the target is bound to
// the window as it is then, not as it was when the question was put.
TEST_F(Execution, ACriticalActionIsApprovedBeforeTheFreshReadAndTheDispatch) {
  const Observation offered = window("n1", "n2");
  const auto candidate = on("delete", "n1", da::kind::Invoke{}, da::RiskClass::DestructiveCritical);
  observed(offered, {candidate});
  auto emitter = approval_host(true);
  source_->push(window("n1", "n2"));
  // The one settle read. Should settling ask for more and find none, the action is already out, so
  // the run still gives an outcome and not an error.
  source_->push(window("n1", "n2"));
  // The typed value is passed to show that it stays out of the question, whose text below holds
  // just the application, the window title and the public description.
  const auto outcome = run(offered, candidate, ExecutionInput{.value = "local only"});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(reads_before_answer_, 0u) << "no read before the answer";
  EXPECT_EQ(executor_->calls().size(), 1u);
  const auto checks = emitter->of<agent::events::SecurityCheck>();
  ASSERT_EQ(checks.size(), 1u);
  // An exact match: display name and title joined by a dot, then the description on its own line.
  // Anything added to the question, the value included, would show here.
  EXPECT_EQ(checks[0].params, R"({"title":"确认本次桌面操作","content":"Fake · Main\npress it"})");
  EXPECT_TRUE(emitter->of<agent::events::PromptTimeout>().empty());
}

// Two ways to get no approval, with different messages: a host that says no, and a backend with no
// signals to ask through. Both end as refusals with nothing sent.
TEST_F(Execution, ARejectedOrUnaskableCriticalActionSendsNothing) {
  const Observation offered = window("n1", "n2");
  const auto candidate = on("delete", "n1", da::kind::Invoke{}, da::RiskClass::DestructiveCritical);
  observed(offered, {candidate});
  approval_host(false);
  EXPECT_EQ(run(offered, candidate).error(), da::DesktopActionError::refused("用户拒绝了本次桌面操作"));
  EXPECT_TRUE(executor_->calls().empty());
  // Not even the fresh read happens, since the answer comes first.
  EXPECT_TRUE(source_->read_scopes().empty());
  EXPECT_TRUE(backend_->current_space()) << "nothing was sent: the space stays";

  // Same handles, so the space and the fakes carry over; the run signals alone are missing.
  backend_.emplace(handles_, std::nullopt);  // an entry without run signals
  EXPECT_EQ(run(offered, candidate).error(), da::DesktopActionError::refused(kNoApprovalEntry));
  EXPECT_TRUE(executor_->calls().empty());
}

// These guards need nothing but the candidate, the input and the offered observation. They
// therefore run before the approval question and before any read, and they leave the space in
// place.
TEST_F(Execution, RefusalsBeforeAnyDesktopWork) {
  const Observation offered = window("n1", "n2");
  observed(offered, {on("press", "n1", da::kind::Invoke{})});
  // Critical and stale at once: its revision 0 does not match the observation's 1. If the approval
  // came first, the user would be asked about an action that policy refuses anyway.
  const auto stale = [&] {
    auto c = on("press", "n1", da::kind::Invoke{}, da::RiskClass::DestructiveCritical);
    c.observation_revision = 0;
    return c;
  }();
  // The host would approve, so an empty event list at the end proves that no question was put, not
  // that nobody could answer.
  auto emitter = approval_host(true);
  // The first three rows contradict the candidate with the input: unchecked against checked, up
  // against down, and a page against the candidate's own scroll amount. The caller may repeat what
  // the candidate says but not change it.
  const struct {
    const char* name;
    ActionCandidate candidate;
    ExecutionInput input;
    std::string error;
  } cases[] = {
      {"checked against the candidate's state", on("wrap", "n2", da::kind::SetChecked{true}), {.checked = false},
       std::string(kCheckedMismatch)},
      {"direction against the candidate's", on("down", "n1", da::kind::Scroll{da::ScrollDirection::Down}),
       {.direction = da::ScrollDirection::Up}, std::string(kScrollMismatch)},
      {"amount against the candidate's", on("down", "n1", da::kind::Scroll{da::ScrollDirection::Down}),
       {.amount = da::ScrollAmount::Page}, std::string(kScrollMismatch)},
      {"the policy comes before the approval", stale, {}, "本地策略拒绝执行: candidate belongs to a stale observation"},
      {"restricted", on("x", "n1", da::kind::Invoke{}, da::RiskClass::Restricted), {},
       "本地策略拒绝执行: restricted actions cannot be authorized"},
  };
  // All cases share one stored space, which works because a refusal does not use it up.
  for (const auto& c : cases) EXPECT_EQ(run(offered, c.candidate, c.input).error(), c.error) << c.name;
  EXPECT_TRUE(emitter->events().empty());
  EXPECT_TRUE(source_->read_scopes().empty());
  EXPECT_TRUE(backend_->current_space());
}

// The two endings treat the space differently. Another window makes the whole observation
// worthless, so it is dropped; a missing control in the right window leaves it.
TEST_F(Execution, AChangedWindowOrAGoneTargetEndsBeforeTheDispatch) {
  const Observation offered = window("n1", "n2");
  const auto candidate = on("press", "n1", da::kind::Invoke{});
  observed(offered, {candidate});
  // Only the window id differs, w9 for w1. The nodes and the revision are the same, so matching
  // controls do not make up for a different window.
  source_->push(window("n1", "n2", "", 1, "w9"));
  EXPECT_EQ(run(offered, candidate).error(), kTargetWindowChanged);
  EXPECT_FALSE(backend_->current_space());

  // Stored again, because the changed window above took the space away.
  observed(offered, {candidate});
  // Same application and window ids but no nodes. The title is absent too, yet the run gets as far
  // as looking for the target, so a title is not needed to recognise the window.
  source_->push(tree(R"({"app": {"id": "fake.app"}, "window": {"id": "w1"}, "nodes": []})"));
  EXPECT_EQ(run(offered, candidate).error(), "目标控件已消失或匹配不唯一，请重新观察");
  EXPECT_TRUE(backend_->current_space()) << "a target that moved away leaves the space for a new look";
  // The queue is empty now, so the fresh read itself fails. That is reported as an error, as
  // nothing has been sent.
  EXPECT_EQ(run(offered, candidate).error(), "observation failed: no scripted read left");
  EXPECT_TRUE(executor_->calls().empty());
}

// Toggling a box that already has the wanted state could undo it, so the fresh read is compared
// with the goal before the send. The run then counts as a success without a dispatch.
TEST_F(Execution, ACheckBoxAlreadySetIsNeverDispatched) {
  const Observation offered = window("n1", "n2");
  const auto candidate = on("wrap", "n2", da::kind::SetChecked{true});
  observed(offered, {candidate});
  // A non-zero start makes the reset visible: reaching the goal clears the count, even in a space
  // without a goal key.
  handles_->enhanced_state().lock()->no_progress_count = 4;
  // The box has a new id, m5, and is found again by what it is. It is already checked, as the
  // candidate wants.
  source_->push(tree(R"({"app": {"id": "fake.app"}, "window": {"id": "w1"},
                         "nodes": [{"id": "m5", "role": "check_box", "name": "Wrap", "checked": true}]})"));
  // The input agrees with the candidate's state, so it passes the guard that refuses a
  // contradiction.
  const auto outcome = run(offered, candidate, {.checked = true});
  ASSERT_TRUE(outcome) << outcome.error();
  // The dispatch state is not_sent while the effect is confirmed, which tells this case from an
  // executed action. The business goal stays unconfirmed, since one control in the right state
  // does not prove the task done.
  EXPECT_EQ(dump_compact(*outcome),
            R"({"status":"already_satisfied","candidate_id":"wrap","dispatch_state":"not_sent","effect":"confirmed",)"
            R"("verification":"achieved","business_goal_confirmed":false,"retry_action":false})");
  EXPECT_TRUE(executor_->calls().empty());
  EXPECT_EQ(no_progress(), 0u);
  EXPECT_FALSE(backend_->current_space());
}

// Settling is bounded. An unchanged window is checked again after a pause, but no pause follows
// the last check, so six checks need five pauses.
TEST_F(Execution, SixChecksAndFivePausesWhenNothingChanges) {
  const Observation offered = window("n1", "n2");
  const auto candidate = on("wrap", "n2", da::kind::SetChecked{true});
  observed(offered, {candidate});
  handles_->enhanced_state().lock()->no_progress_count = 4;
  // Eight reads for the seven needed, so the limit ends the loop and not an empty queue. The
  // revision rises with each read, which shows that a new revision alone does not count as a
  // change.
  for (int i = 0; i < 8; ++i) source_->push(window("n1", "n2", "", 1 + i));
  const auto start = clock_.now();
  const auto outcome = run(offered, candidate);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(source_->read_scopes().size(), 7u) << "the fresh read and six checks";
  EXPECT_EQ(clock_.sleeps(), 5);
  EXPECT_EQ(clock_.now() - start, 5 * kSettlePause);
  EXPECT_EQ(outcome->at("status"), "needs_observation");
  EXPECT_EQ(outcome->at("verification"), "no_change");
  EXPECT_EQ(outcome->at("effect"), "suspected_noop");
  // The fresh read has revision 1 and the six checks 2 to 7, so the outcome describes the last
  // check.
  EXPECT_EQ(outcome->at("after_revision"), 7);
  // Execution clears the count on success but does not raise it; raising it belongs to the
  // enhanced step's record.
  EXPECT_EQ(no_progress(), 4u) << "left alone without progress";
}

// No change may just mean too early, so it is checked again. A reached goal or a foreign
// application is final and stops the loop at once.
TEST_F(Execution, TheFirstDecidedCheckEndsTheSettling) {
  const Observation offered = window("n1", "n2");
  const auto candidate = on("wrap", "n2", da::kind::SetChecked{true});
  observed(offered, {candidate});
  handles_->enhanced_state().lock()->no_progress_count = 4;
  source_->push(window("n1", "n2"));
  source_->push(window("n1", "n2"));                                            // no change yet
  // The second check. The box is found under yet another id and is checked, so one pause was
  // enough.
  source_->push(tree(R"({"app": {"id": "fake.app", "display_name": "Fake"}, "window": {"id": "w1", "title": "Main"},
                         "revision": 3, "nodes": [{"id": "k", "role": "check_box", "name": "Wrap", "checked": true}]})"));
  const auto outcome = run(offered, candidate);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(clock_.sleeps(), 1);
  EXPECT_EQ(outcome->at("status"), "executed");
  EXPECT_EQ(no_progress(), 0u);

  // Another application after the action is decided at once.
  observed(offered, {candidate});
  source_->push(window("n1", "n2"));
  source_->push(tree(R"({"app": {"id": "other.app"}, "window": {"id": "w1"}, "nodes": []})"));
  const auto unexpected = run(offered, candidate);
  ASSERT_TRUE(unexpected) << unexpected.error();
  // The clock's tally runs over both executions. It is still 1, so the second run did not pause at
  // all.
  EXPECT_EQ(clock_.sleeps(), 1);
  EXPECT_EQ(unexpected->at("verification"), "unexpected");
  EXPECT_EQ(unexpected->at("effect"), "unverifiable");
  // The action did go out, but its result cannot be judged from another application, hence a
  // request to look again and no claim of success.
  EXPECT_EQ(unexpected->at("status"), "needs_observation");
}

// Three answers from the executor that are not a good receipt. Each one takes the space with it,
// so each part stores a new one, and a single scripted read serves for binding the target.
TEST_F(Execution, ReceiptsAndExecutorFailures) {
  const Observation offered = window("n1", "n2");
  const auto candidate = on("press", "n1", da::kind::Invoke{});

  receipt_ = [](const ActionCandidate&, const ExecutionInput&) {
    // A receipt for another candidate says nothing about this one. The dispatch state becomes
    // unknown, not "not sent", because something may well have gone out.
    return std::expected<ActionReceipt, AutomationError>(ActionReceipt{.candidate_id = "other", .dispatched = da::DispatchState::Sent});
  };
  observed(offered, {candidate});
  source_->push(window("n1", "n2"));
  const auto mismatch = run(offered, candidate);
  EXPECT_EQ(mismatch.error(), da::DesktopActionError::encode(da::DispatchState::Unknown, kReceiptMismatch));
  EXPECT_EQ(da::DesktopActionError::decode(mismatch.error())->effect, da::ActionEffect::Unverifiable);

  // An error that already carries its dispatch state must keep it. Wrapping it again would hide
  // that half the input was typed.
  const std::string encoded = da::DesktopActionError::encode(da::DispatchState::Partial, "half typed");
  receipt_ = [&](const ActionCandidate&, const ExecutionInput&) {
    return std::expected<ActionReceipt, AutomationError>(
        std::unexpected(AutomationError(AutomationError::Kind::ExecutionFailed, encoded)));
  };
  observed(offered, {candidate});
  source_->push(window("n1", "n2"));
  EXPECT_EQ(run(offered, candidate).error(), encoded) << "passed on unchanged";

  // Plain text has no dispatch state in it. The run then returns an outcome with dispatch unknown
  // and the text as reason, and tells the caller not to retry, as the action may have happened.
  receipt_ = [](const ActionCandidate&, const ExecutionInput&) {
    return std::expected<ActionReceipt, AutomationError>(
        std::unexpected(AutomationError(AutomationError::Kind::ExecutionFailed, "bus gone")));
  };
  observed(offered, {candidate});
  source_->push(window("n1", "n2"));
  // A decision given by the caller is copied to the end of the outcome.
  const auto unconfirmed = run(offered, candidate, {}, Json{{"provider", "dravik"}});
  ASSERT_TRUE(unconfirmed) << unconfirmed.error();
  EXPECT_EQ(dump_compact(*unconfirmed),
            R"({"status":"needs_observation","candidate_id":"press","verification":"unknown","dispatch_state":"unknown",)"
            R"("effect":"unverifiable","reason":"execution failed: bus gone","retry_action":false,"decision":{"provider":"dravik"}})");
}

// Pins the exact JSON, key order included, as callers read it. The first part covers the control
// kinds, which need no scripted read; the rest covers a failed settle read and the full verified
// object.
TEST_F(Execution, TheOutcomeObjectsAndTheirKeys) {
  const Observation offered = window("n1", "n2");
  const auto press = on("press", "n1", da::kind::Invoke{});
  observed(offered, {press});
  EXPECT_EQ(dump_compact(*run(offered, control("ask", da::kind::AskUser{}))),
            R"({"status":"needs_user_input","candidate_id":"ask","decision":null})");
  EXPECT_EQ(dump_compact(*run(offered, control("stuck", da::kind::CannotProceed{}))),
            R"({"status":"cannot_proceed","candidate_id":"stuck","decision":null})");
  EXPECT_TRUE(backend_->current_space()) << "asking and giving up leave the space";
  // Done is not taken at its word: it hands the question of completion back to the main model, and
  // unlike the two above it ends the space.
  EXPECT_EQ(dump_compact(*run(offered, control("done", da::kind::Done{}))),
            R"({"status":"needs_primary_completion_check","reason":"完成候选不是本地可验证的通用后置条件；请由当前主模型结合业务目标确认是否结束","candidate_id":"done","decision":null})");
  EXPECT_FALSE(backend_->current_space());

  observed(offered, {press});
  // The first read binds the target, the next two are settle checks without a change, and the
  // third check finds the queue empty.
  source_->push(window("n1", "n2"));
  source_->push(window("n1", "n2"));
  source_->push(window("n1", "n2"));
  const auto unread = run(offered, press);  // the third read after the action fails
  ASSERT_TRUE(unread) << unread.error();
  // A read that fails after the send does not turn into an error. The receipt stays in the
  // outcome, so the caller still learns that the action was sent.
  EXPECT_EQ(dump_compact(*unread),
            R"({"status":"needs_observation","candidate_id":"press","receipt":{"candidate_id":"press","dispatched":"sent",)"
            R"("delivery_mode":"auto","detail":null},"verification":"unknown","dispatch_state":"sent","effect":"unverifiable",)"
            R"("reason":"observation failed: no scripted read left","retry_action":false,"decision":null})");

  // Built by hand, with revision 9, so that the before and after values cannot be mixed up
  // unnoticed.
  const Observation after = window("n1", "n2", "", 9);
  const ActionReceipt receipt{.candidate_id = "press", .dispatched = da::DispatchState::Sent, .delivery_mode = da::DeliveryMode::Background,
                              .detail = "ok"};
  const Json verified = outcome::verified(press, receipt, Verification::Progress, offered, after, nullptr);
  EXPECT_EQ(keys(verified),
            (std::vector<std::string>{"status", "candidate_id", "description", "receipt", "verification", "dispatch_state",
                                      "effect", "before_revision", "after_revision", "after_window", "after_app",
                                      "business_goal_confirmed", "retry_action", "decision"}));
  EXPECT_EQ(dump_compact(verified),
            R"({"status":"executed","candidate_id":"press","description":"press it","receipt":{"candidate_id":"press",)"
            R"("dispatched":"sent","delivery_mode":"background","detail":"ok"},"verification":"progress","dispatch_state":"sent",)"
            R"("effect":"unverifiable","before_revision":1,"after_revision":9,"after_window":{"id":"w1","title":"Main"},)"
            R"("after_app":{"id":"fake.app","display_name":"Fake"},"business_goal_confirmed":false,"retry_action":false,)"
            R"("decision":null})");
  // Status and effect are separate answers. Progress counts as executed although its effect cannot
  // be confirmed, and only an unchanged window suggests that the action did nothing.
  const std::pair<Verification, std::pair<const char*, const char*>> verdicts[] = {
      {Verification::Achieved, {"executed", "confirmed"}},        {Verification::Progress, {"executed", "unverifiable"}},
      {Verification::NoChange, {"needs_observation", "suspected_noop"}},
      {Verification::Unexpected, {"needs_observation", "unverifiable"}},
      {Verification::Unknown, {"needs_observation", "unverifiable"}},
  };
  for (const auto& [verdict, shown] : verdicts) {
    const Json o = outcome::verified(press, receipt, verdict, offered, after, nullptr);
    EXPECT_EQ(o.at("status"), shown.first) << da::enum_name(verdict);
    EXPECT_EQ(o.at("effect"), shown.second) << da::enum_name(verdict);
  }
}

// The same fixture entered through the tool, which adds the token lookup, the argument checks and
// the workflow step around the execution.
class ExecuteTool : public Execution {
 protected:
  tools::ToolOutcome call(Json arguments) {
    return semantic_execute_tool(*backend_, registry_, arguments, caller_);
  }
  tools::ToolRegistry registry_;
};

// An absent delivery_mode falls back to the mode the observation was read in, here background; a
// given one wins.
TEST_F(ExecuteTool, TheObservationsDeliveryModeUnlessOneIsGiven) {
  const Observation offered = window("n1", "n2");
  const auto press = on("press", "n1", da::kind::Invoke{});
  for (const auto& [arguments, mode] : std::vector<std::pair<Json, da::DeliveryMode>>{
           {Json::object(), da::DeliveryMode::Background},
           {{{"delivery_mode", "foreground"}}, da::DeliveryMode::Foreground}}) {
    // A new space on each pass, since the dispatch in the pass before used up the last token.
    const auto space = observed(offered, {press}, {.app_id = "fake.app", .delivery_mode = da::DeliveryMode::Background});
    source_->push(window("n1", "n2"));
    source_->push(window("n1", "n2"));
    Json args = arguments;
    // Spaces around the token and the candidate id are trimmed before they are compared.
    args["observation_token"] = " " + space.token + " ";
    args["candidate_id"] = " press ";
    const auto outcome = call(args);
    ASSERT_TRUE(outcome && outcome->success) << (outcome ? outcome->error.value_or("") : outcome.error());
    // Calls pile up over the passes, so the newest one is looked at.
    EXPECT_EQ(executor_->calls().back().input.delivery_mode, mode);
    const Json answer = Json::parse(*outcome->output);
    // The tool adds its step after the keys that the execution wrote, so it comes last.
    EXPECT_EQ(keys(answer).back(), "workflow_step");
    EXPECT_EQ(answer.at("workflow_step").at("params").at("action"), "invoke");

    // The token went with the dispatch.
    EXPECT_EQ(call(args), tools::ToolOutcome(ToolResult::failure(std::string(kNothingToExecute))));
  }
}

// Bad arguments come back as an unexpected, while a wrong candidate or an old token is a normal
// tool result marked as failed. None of these reaches the executor.
TEST_F(ExecuteTool, RefusalsAndTheEnhancedHistory) {
  const Observation offered = window("n1", "n2");
  const auto wrap = on("wrap", "n2", da::kind::SetChecked{true});
  auto space = observed(offered, {wrap});
  // Candidate ids are compared with their case, so WRAP does not find wrap.
  EXPECT_EQ(call({{"observation_token", space.token}, {"candidate_id", "WRAP"}}),
            tools::ToolOutcome(ToolResult::failure(std::string(kCandidateNotLatest))));
  EXPECT_EQ(call({{"observation_token", space.token}, {"candidate_id", "wrap"}, {"value", 3}}),
            tools::ToolOutcome(std::unexpected(std::string("value 必须是字符串"))));
  // Moves the fake clock past the token's lifetime. The space is still the latest one, so age
  // alone causes the failure.
  clock_.advance(std::chrono::seconds(121));
  EXPECT_EQ(call({{"observation_token", space.token}, {"candidate_id", "wrap"}}),
            tools::ToolOutcome(ToolResult::failure(std::string(kTokenExpired))));
  EXPECT_TRUE(executor_->calls().empty());

  // A space of an enhanced step reports its verdict; a plain one does not.
  const std::string key = backend_->begin_enhanced_step("run-1", "wrap lines").goal_key;
  // The plain space runs first and the enhanced one second. With both ending in no change, one
  // history entry in the end shows that just the second was recorded.
  for (const auto& goal_key : {std::optional<std::string>(), std::optional<std::string>(key)}) {
    space = observed(offered, {wrap}, {.app_id = "fake.app"}, goal_key);
    // One fresh read and the six checks, exactly what an unchanged window uses up.
    for (int i = 0; i < 7; ++i) source_->push(window("n1", "n2"));
    const auto outcome = call({{"observation_token", space.token}, {"candidate_id", "wrap"}});
    // The tool call succeeds even though nothing changed; the verdict is part of the answer, not a
    // failure of the call.
    ASSERT_TRUE(outcome && outcome->success);
  }
  // Beginning the step again for the same run continues the episode, which is how the test gets at
  // its recorded actions.
  const auto history = backend_->begin_enhanced_step("run-1", "wrap lines");
  ASSERT_EQ(history.recent_actions.size(), 1u);
  EXPECT_EQ(history.recent_actions[0].verification, Verification::NoChange);
  EXPECT_EQ(no_progress(), 1u);
}

}  // namespace
}  // namespace velkor::semantic_desktop
