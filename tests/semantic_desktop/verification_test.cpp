// Bounded verification of a post-condition: the pacing and the stable count on the fake clock, what each
// read may conclude, the window found again before every read, the deadline cutting a slow read, and
// cancellation; then the verify-state tool around it.

#include <gtest/gtest.h>

#include <condition_variable>

#include "agent/desktop_approval.hpp"
#include "agent/recording_emitter.hpp"
#include "desktop_automation/record_readers.hpp"
#include "fake_adapter.hpp"
#include "scripted_desk.hpp"
#include "semantic_desktop/execute_tool.hpp"
#include "semantic_desktop/verification.hpp"
#include "support/fake_clock.hpp"
#include "tools/registry.hpp"
#include "utils/blocking_pool.hpp"

namespace velkor::semantic_desktop {
namespace {

namespace da = desktop_automation;
using namespace std::chrono_literals;
using testing::FakeAdapter;
using testing::FakeSource;
using testing::RefusingExecutor;
using testing::ScriptedDesk;
using testing::tree;

// The tree in which the check for the save node holds. Its value "on" is what the value_equals
// case compares with.
constexpr std::string_view kPresent =
    R"({"app": {"id": "fake.app"}, "window": {"id": "w1"}, "nodes": [{"id": "save", "role": "button", "value": "on"}]})";
// The same window with the save node missing. Nothing marks this tree as partial, so a read of it
// may conclude that the node is absent.
constexpr std::string_view kGone = R"({"app": {"id": "fake.app"}, "window": {"id": "w1"}, "nodes": [{"id": "other"}]})";
// The node is missing here too, but the tree declares itself incomplete: the node could be in the
// part that was not delivered, so the answer has to be unknown instead of unsatisfied.
constexpr std::string_view kCutShort =
    R"({"app": {"id": "fake.app"}, "window": {"id": "w1"}, "incomplete": true, "nodes": [{"id": "other"}]})";

// Uses the production reader, so an expectation in these tests obeys the same field rules as one
// that a caller sends.
da::DesktopExpectation expect(std::string_view json) {
  auto read = da::read_desktop_expectation(Json::parse(json));
  EXPECT_TRUE(read) << read.error();
  return *read;
}

// The timeout and the count are set after parsing, so one JSON text serves all the timings. With
// (0, 1) a check is a single read without a pause, the shortest there is.
da::DesktopExpectation save_exists(std::uint64_t timeout_ms, std::uint8_t stable) {
  auto e = expect(R"({"locator": {"app_id": "fake.app", "automation_id": "save"}, "condition": "exists"})");
  e.timeout_ms = timeout_ms;
  e.stable_samples = stable;
  return e;
}

// Takes the handles out of a ready-made backend and joins them to the fixture's own signals_. A
// test can therefore install a cancel host in signals_ and have the code under test see it.
class BoundedCheck : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, not of this list. clock_, source_
  // and adapter_ have to stay declared above pool_ and handles_, which are built from them.
  BoundedCheck()
      : pool_(std::make_shared<BlockingPool>(2, 8)),
        handles_(make_semantic_desktop_backend(source_, adapter_, std::make_shared<RefusingExecutor>(),
                                               BackendOptions{.clock = &clock_, .pool = pool_})
                     .handles),
        backend_(handles_, signals_) {}
  // The destructor body runs before any member of this class is destroyed, so the pool is stopped
  // while the clock, the source and the adapter still exist.
  ~BoundedCheck() override { pool_->stop(); }

  // Queues one answer per read, in order. The word "fail" stands for an observation error; any
  // other entry is parsed as a tree.
  void script(const std::vector<std::string_view>& reads) {
    for (auto r : reads) {
      if (r == "fail") {
        source_->push(std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, "adapter down")));
      } else {
        source_->push(tree(r));
      }
    }
  }

  // The scope carries a subtree and an offset of 40 so that the first test can show that neither
  // reaches the source. With targets left empty no window is looked up, and the read goes by
  // application.
  std::expected<Json, std::string> verify(const da::DesktopExpectation& e, const std::optional<TargetService>& targets = {},
                                          std::stop_token stop = {}) {
    return verify_expected_state(targets, backend_, CallerRun{.owner = "run-1", .stop = stop}, e,
                                 ObservationScope{.app_id = "fake.app", .subtree_id = "sub", .scope_offset = 40});
  }

  // The backend options hold a pointer to this clock. Being declared first, it is destroyed last
  // and outlives the handles and the backend.
  velkor::testing::FakeClock clock_;
  SharedSignals signals_;
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<FakeAdapter> adapter_ = std::make_shared<FakeAdapter>();
  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<SemanticHandles> handles_;
  SemanticBackend backend_;
};

// A check that runs into its deadline reads once more at the deadline itself, a read that only an instant
// answer survives; the cases here end before that (the hanging source below shows the deadline).
TEST_F(BoundedCheck, StableSamplesAndWhatEachReadConcludes) {
  // stable is the count the check ends with, not the one it asked for: the second row asks for 2
  // and ends with 1. slept serves twice, as the reported elapsed_ms and as the time the fake clock
  // moved.
  struct Case {
    const char* name;
    da::DesktopExpectation expectation;
    std::vector<std::string_view> reads;
    const char* status;
    std::string reason;
    int stable;
    std::chrono::milliseconds slept;
  };
  // Pauses lie between reads and last 125 ms, so n reads take (n - 1) * 125 ms. In the row with a
  // miss the count goes 1, 0, 1, 2 over four reads, which makes three pauses or 375 ms. Two failed
  // reads before a good one make two pauses, 250 ms.
  const Case cases[] = {
      {"timeout 0 is exactly one read", save_exists(0, 1), {kPresent}, "satisfied", "state_readback", 1, 0ms},
      {"one read cannot be two in a row", save_exists(0, 2), {kPresent}, "unknown", "not_yet_stable", 1, 0ms},
      {"two in a row end one pause later", save_exists(1000, 2), {kPresent, kPresent}, "satisfied", "state_readback", 2, 125ms},
      {"a miss starts the count again", save_exists(1000, 2), {kPresent, kGone, kPresent, kPresent}, "satisfied",
       "state_readback", 2, 375ms},
      {"false in the one read", save_exists(0, 1), {kGone}, "unsatisfied", "state_readback", 0, 0ms},
      {"a failing source is unknown, not a failure", save_exists(0, 1), {"fail"}, "unknown",
       "observation failed: adapter down", 0, 0ms},
      {"polling goes on after failed reads", save_exists(1000, 1), {"fail", "fail", kPresent}, "satisfied",
       "state_readback", 1, 250ms},
      {"a cut-short tree proves no absence", save_exists(0, 1), {kCutShort}, "unknown", "partial_tree", 0, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.reads);
    // Clock and source are shared by all rows and keep adding up, so each row compares
    // differences. The third row leaves the clock at 125 ms and the fourth at 500 ms, which gives
    // the 375 ms expected there.
    const auto slept_before = clock_.total_slept();
    const std::size_t reads_before = source_->read_scopes().size();
    const auto result = verify(c.expectation);
    // A failed observation is still a result with a status. The error side of the return value is
    // for a check that was itself ended, as the cancellation test shows.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at("status"), c.status);
    EXPECT_EQ(result->at("reason"), c.reason);
    EXPECT_EQ(result->at("stable_samples"), c.stable);
    EXPECT_EQ(result->at("elapsed_ms"), c.slept.count());
    EXPECT_EQ(result->at("read_only"), true);
    EXPECT_EQ(clock_.total_slept() - slept_before, c.slept);
    EXPECT_EQ(source_->read_scopes().size() - reads_before, c.reads.size());
    EXPECT_EQ(source_->reads_left(), 0u) << "every scripted read was used, no more";
  }
  script({kPresent});
  const auto last = verify(save_exists(0, 1));
  std::vector<std::string> keys;
  for (const auto& [key, value] : last->items()) keys.push_back(key);
  // The expected list is not alphabetical, so this fixes the order in which the fields are written
  // as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "stable_samples", "elapsed_ms", "reason", "read_only"}));
  // Every read covers the whole window from the top, whatever the caller's scope held.
  for (const auto& scope : source_->read_scopes()) {
    EXPECT_EQ(scope.subtree_id, std::nullopt);
    EXPECT_EQ(scope.scope_offset, 0u);
    EXPECT_EQ(scope.app_id, "fake.app");
  }
}

TEST_F(BoundedCheck, AValueIsOnlyJudgedOnATrustedReadBack) {
  auto e = expect(R"({"locator": {"app_id": "fake.app", "automation_id": "save"}, "condition": "value_equals",
                      "value": "on", "timeout_ms": 0, "stable_samples": 1})");
  script({kPresent});
  EXPECT_EQ(verify(e)->at("status"), "satisfied");
  // The tree stays the same for both checks, so the change from satisfied to unknown comes from
  // the adapter alone. A value that cannot be relied on does not count as a mismatch either.
  adapter_->distrust_readback();
  script({kPresent});
  EXPECT_EQ(verify(e)->at("status"), "unknown");
}

TEST_F(BoundedCheck, TheWindowIsFoundAgainBeforeEveryRead) {
  ScriptedDesk desk;
  const auto window_absent = [](std::uint8_t stable) {
    // The title matters: further down another window of the same application is open, and the
    // title alone tells that the expected one is gone.
    auto e = expect(R"({"locator": {"app_id": "fake.app", "window_title": "fake main"}, "condition": "window_absent",
                        "timeout_ms": 1000})");
    e.stable_samples = stable;
    return e;
  };
  // No window of the application: satisfied for window_absent after the stable cycles, without a read.
  auto gone = verify(window_absent(2), desk.service());
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(gone->at("status"), "satisfied");
  EXPECT_EQ(gone->at("reason"), "window_not_present");
  EXPECT_EQ(gone->at("stable_samples"), 2);
  // One listing per cycle: the second sample asks the desk again and does not reuse the first
  // answer.
  EXPECT_EQ(desk.listings(), 2);
  auto exists = save_exists(250, 1);
  auto missing = verify(exists, desk.service());
  EXPECT_EQ(missing->at("status"), "unsatisfied");
  // The same finding answers the two conditions in opposite ways: a missing window satisfies
  // window_absent and rules out a node that should exist in it.
  EXPECT_EQ(missing->at("reason"), "window_not_present");
  EXPECT_TRUE(source_->read_scopes().empty());

  // Two windows and no title to tell them apart: every cycle unknown with the service's text.
  desk.show({{"fake main", 11}, {"fake other", 12}});
  auto ambiguous = verify(exists, desk.service());
  EXPECT_EQ(ambiguous->at("status"), "unknown");
  EXPECT_EQ(ambiguous->at("reason"), kVerificationNeedsExact);
  EXPECT_TRUE(source_->read_scopes().empty());

  // The application's other window is still open, but none has the expected title: that window is gone.
  desk.show({{"fake other", 12}});
  auto closed = verify(window_absent(1), desk.service());
  EXPECT_EQ(closed->at("status"), "satisfied");
  EXPECT_EQ(closed->at("reason"), "window_not_present");

  // One window: its scope is read, in delivery mode auto.
  desk.show({{"fake main", 11}});
  script({kPresent});
  auto found = verify(save_exists(0, 1), desk.service());
  EXPECT_EQ(found->at("status"), "satisfied");
  // The list has grown since the start of the test, so a size of 1 also shows that the
  // closed-window check made no read. It is an ASSERT because the next lines index the list.
  ASSERT_EQ(source_->read_scopes().size(), 1u);
  // The handle comes from the desk's entry; the scope that verify() passes in names none.
  EXPECT_EQ(source_->read_scopes()[0].window_handle, 11);
  EXPECT_EQ(source_->read_scopes()[0].delivery_mode, DeliveryMode::Auto);
}

// A source whose reads hang until they are asked to stop, saying when one has begun.
class UntilStoppedSource final : public ObservationSource {
 public:
  // begun_ rises before the wait and stopped_ after it, both under the mutex and each followed by
  // a notification, so a test thread can follow a read that runs on a pool thread.
  std::expected<Observation, AutomationError> observe(const ObservationScope&, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    ++begun_;
    changed_.notify_all();
    // The predicate is constantly false, so the notifications this class sends itself do not end
    // the wait; a stop request or the limit does. The 20 s are real time, not the fake clock's,
    // and keep a test from hanging for good.
    changed_.wait_for(lock, stop, 20s, [] { return false; });
    ++stopped_ ;
    changed_.notify_all();
    return std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, "stopped"));
  }
  std::expected<LocatedObservation, AutomationError> locate(const SemanticLocator&, std::stop_token) const override {
    return std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, "no"));
  }
  std::expected<LocatedObservation, AutomationError> observe_locator(const SemanticLocator&, const ObservationScope&,
                                                                     std::stop_token) const override {
    return std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, "no"));
  }
  // Returns at once if n reads have already begun, because the count is kept and not just
  // signalled. It proves a lower bound; begun() gives the exact number.
  bool wait_begun(int n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return begun_ >= n; });
  }
  bool wait_stopped(int n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return stopped_ >= n; });
  }
  int begun() const {
    std::lock_guard lock(mutex_);
    return begun_;
  }

 private:
  mutable std::mutex mutex_;
  // The _any variant is needed for the wait that takes a stop token; std::condition_variable has
  // none. The members are mutable because observe() is const.
  mutable std::condition_variable_any changed_;
  mutable int begun_ = 0;
  mutable int stopped_ = 0;
};

class SlowVerify : public BoundedCheck {
 protected:
  // Has to precede slow_, whose initialiser takes it. Clock, pool and signals come from the base
  // class, which is complete by then.
  std::shared_ptr<UntilStoppedSource> hanging_ = std::make_shared<UntilStoppedSource>();
  SemanticBackend slow_{make_semantic_desktop_backend(hanging_, adapter_, std::make_shared<RefusingExecutor>(),
                                                      BackendOptions{.clock = &clock_, .pool = pool_})
                            .handles,
                        signals_};
};

TEST_F(SlowVerify, TheDeadlineCutsAReadThatIsSlowerAndTheReadIsToldToStop) {
  const auto result = verify_expected_state(std::nullopt, slow_, CallerRun{}, save_exists(200, 1), {});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->at("status"), "unknown");
  EXPECT_EQ(result->at("reason"), "observation_timeout");
  // Reads at 0 and 125 ms and the last one at the deadline itself, each cut and stopped.
  // (The last one may still be on its way to the pool thread when the check returns.)
  EXPECT_TRUE(hanging_->wait_begun(3));
  EXPECT_TRUE(hanging_->wait_stopped(3));
  // The waits above prove at least three reads; this rules out a fourth.
  EXPECT_EQ(hanging_->begun(), 3);
  // 125 ms up to the second read and the 75 ms then left before the deadline. A second full pause
  // would give 250 ms and overshoot the timeout.
  EXPECT_EQ(clock_.total_slept(), 200ms);
}

TEST_F(SlowVerify, ACancelledRunEndsTheCheckAtTheNextCycle) {
  std::stop_source run;
  run.request_stop();
  EXPECT_EQ(verify_expected_state(std::nullopt, slow_, CallerRun{.owner = "run-1", .stop = run.get_token()},
                                  save_exists(1000, 1), {}),
            std::unexpected(std::string(kVerifyCancelled)));
  EXPECT_EQ(hanging_->begun(), 0) << "cancelled before the first read";

  // A stop during a read wakes the wait; the next cycle ends the check, with no second read.
  std::stop_source during;
  // The stop is sent once the read has begun, so this covers waking a check that is waiting, not
  // the early exit tested above.
  std::jthread cancel([&] {
    ASSERT_TRUE(hanging_->wait_begun(1));
    during.request_stop();
  });
  // Five minutes of timeout, so the stop and not the deadline is what ends this check.
  EXPECT_EQ(verify_expected_state(std::nullopt, slow_, CallerRun{.owner = "run-1", .stop = during.get_token()},
                                  save_exists(300'000, 1), {}),
            std::unexpected(std::string(kVerifyCancelled)));
  cancel.join();
  // Still one read over both checks: the first was cancelled before reading, the second during its
  // only read.
  EXPECT_EQ(hanging_->begun(), 1);
  EXPECT_EQ(clock_.total_slept(), 0ms);

  // Outside a run the application-wide cancel flag of the approval host decides.
  CancelFlag flag;
  flag.cancel();
  // The host goes into the same signals_ that slow_ was built with. CallerRun{} brings no stop
  // request of its own, so the flag, already cancelled here, is what ends the check.
  agent::desktop_approval::install_host(signals_, std::make_shared<velkor::testing::RecordingEmitter>(), flag);
  EXPECT_EQ(verify_expected_state(std::nullopt, slow_, CallerRun{}, save_exists(1000, 1), {}),
            std::unexpected(std::string(kVerifyCancelled)));
  EXPECT_EQ(hanging_->begun(), 1);
}

// ---- desktop_verify_state ----

class VerifyStateTool : public BoundedCheck {
 protected:
  // The outcome has two layers: a refused expectation is the outer error, while a check that ran
  // is a success whose JSON output holds the status, even when that is "unsatisfied".
  tools::ToolOutcome call(const Json& arguments) { return verify_state_tool(backend_, registry_, arguments, caller_); }
  // Returns void because ASSERT_TRUE needs it, and so leaves the token in token_ for the test to
  // use later.
  void store_space() {
    auto stored = backend_.store_observation("run-1", tree(kPresent), std::nullopt, {}, std::nullopt, "");
    ASSERT_TRUE(stored) << stored.error();
    token_ = stored->token;
  }
  tools::ToolRegistry registry_;
  // The same owner as in store_space, so a different run cannot be the reason when the token is
  // refused at the end.
  CallerRun caller_{.owner = "run-1", .stop = {}};
  std::string token_;
};

TEST_F(VerifyStateTool, ReadsTheExpectationInEitherFormAndRefusesBeforeTouchingTheSpace) {
  const Json direct = Json::parse(R"({"locator": {"app_id": "fake.app", "automation_id": "save"}, "condition": "exists",
                                     "timeout_ms": 0, "stable_samples": 1})");
  script({kPresent});
  auto outcome = call(direct);
  ASSERT_TRUE(outcome && outcome->success) << (outcome ? outcome->error.value_or("") : outcome.error());
  EXPECT_EQ(Json::parse(*outcome->output).at("status"), "satisfied");
  EXPECT_EQ(source_->read_scopes().back().app_id, "fake.app") << "no target service: the locator's application";

  // Under "expectation" only that is read; a top-level key beside it is ignored.
  Json wrapped = {{"expectation", direct}, {"condition", "window_absent"}};
  script({kPresent});
  outcome = call(wrapped);
  ASSERT_TRUE(outcome && outcome->success);
  EXPECT_EQ(Json::parse(*outcome->output).at("status"), "satisfied");

  // The same kind of extra key that was ignored beside "expectation" is an error here, because in
  // the direct form the top level is the expectation itself.
  Json stray = direct;
  stray["goal"] = "x";
  ASSERT_FALSE(call(stray));
  EXPECT_TRUE(call(stray).error().starts_with("expectation 无效: unknown field `goal`")) << call(stray).error();

  // Stored only now, after the successful checks above, since a check that runs drops the space.
  store_space();
  Json no_value = direct;
  no_value["condition"] = "value_equals";
  EXPECT_EQ(call(no_value), tools::ToolOutcome(std::unexpected(std::string(da::kValueEqualsNeedsValue))));
  EXPECT_TRUE(backend_.current_space()) << "a refused expectation leaves the stored space alone";

  // A state check drops the space: the token of the observation before it is refused.
  script({kGone});
  outcome = call(direct);
  ASSERT_TRUE(outcome && outcome->success);
  EXPECT_EQ(Json::parse(*outcome->output).at("status"), "unsatisfied");
  // The space is gone although the condition did not hold: running the check is what drops it, not
  // its result.
  EXPECT_FALSE(backend_.current_space());
  EXPECT_EQ(execute_cached_candidate(backend_, caller_, token_, "cand-save", {}),
            std::unexpected(std::string(kNothingToExecute)));
}

}  // namespace
}  // namespace velkor::semantic_desktop
