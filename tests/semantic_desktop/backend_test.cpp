// The action space store and its observation tokens: what a stored space keeps, which candidate lists it
// refuses (leaving the previous space in place), and when a token is honoured.

#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "fake_adapter.hpp"
#include "semantic_desktop/backend.hpp"
#include "support/fake_clock.hpp"
#include "utils/blocking_pool.hpp"

namespace velkor::semantic_desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeAdapter;
using testing::FakeSource;
using testing::numbered_candidates;
using testing::RefusingExecutor;
using testing::tree;

// The node ids "ok" and "cancel" reappear in the adapter's default candidates as "cand-ok" and
// "cand-cancel", and revision 7 is what those candidates have to repeat.
constexpr std::string_view kTwoButtons =
    R"({"app": {"id": "fake.app", "display_name": "Fake"}, "window": {"id": "w1", "title": "Main"}, "revision": 7,
        "nodes": [{"id": "ok", "role": "button", "name": "OK"}, {"id": "cancel", "role": "button", "name": "Cancel"}]})";

// Stores observations directly through the backend, without the pool, for most tests. The executor
// refuses, as nothing here is meant to be carried out, and the fake clock decides how old a token
// is.
class SpaceStore : public ::testing::Test {
 protected:
  SpaceStore()
      : source_(std::make_shared<FakeSource>()),
        adapter_(std::make_shared<FakeAdapter>()),
        pool_(std::make_shared<BlockingPool>(2, 8)),
        handles_(make_semantic_desktop_backend(source_, adapter_, std::make_shared<RefusingExecutor>(),
                                               BackendOptions{.clock = &clock_, .pool = pool_})
                     .handles),
        backend_(handles_, std::nullopt) {}

  // Stops the pool before the members go, so no pooled read is left running against a source or
  // clock that is being destroyed.
  ~SpaceStore() override { pool_->stop(); }

  // Shortens a store to what most tests vary, the owner and the tree; goal, scope and launch
  // reference stay empty. An owner of nullopt stands for a caller outside a run.
  std::expected<ActionSpace, std::string> store(const std::optional<std::string>& owner,
                                                Observation observation = tree(kTwoButtons)) {
    return backend_.store_observation(owner, std::move(observation), std::nullopt, ObservationScope{}, std::nullopt, "");
  }

  velkor::testing::FakeClock clock_;
  std::shared_ptr<FakeSource> source_;
  std::shared_ptr<FakeAdapter> adapter_;
  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<SemanticHandles> handles_;
  SemanticBackend backend_;
};

TEST_F(SpaceStore, AStoredSpaceKeepsTheReadItsCandidatesLocatorsOwnerAndAFreshToken) {
  const ObservationScope scope{.app_id = "fake.app", .window_handle = 42, .scope_offset = 200};
  auto space = backend_.store_observation("run-1", tree(kTwoButtons), "goal-key", scope, "launch:fake", "press OK");
  ASSERT_TRUE(space) << space.error();
  // Four characters of "obs:" plus 32 hexadecimal digits make 36. The digits must be lower case,
  // which the next check tests character by character.
  EXPECT_EQ(space->token.size(), 36u);
  EXPECT_TRUE(space->token.starts_with("obs:"));
  EXPECT_TRUE(std::ranges::all_of(space->token.substr(4), [](char c) { return std::isxdigit(c) && !std::isupper(c); }))
      << space->token;
  ASSERT_EQ(space->candidates.size(), 2u);
  EXPECT_EQ(space->candidates[0].id, "cand-ok");
  ASSERT_EQ(space->locators.size(), 2u);
  // Locators are keyed by candidate id, not by node id, and each one holds the automation id of
  // the node its candidate acts on.
  EXPECT_EQ(space->locators.at("cand-cancel").automation_id, "cancel");
  EXPECT_EQ(space->owner, "run-1");
  EXPECT_EQ(space->goal_key, "goal-key");
  EXPECT_EQ(space->launch_ref, "launch:fake");
  EXPECT_EQ(space->scope, scope);
  // Equality is exact because the backend stamps the space from the fake clock, which the test has
  // not advanced.
  EXPECT_EQ(space->created_at, clock_.now());

  const auto stored = backend_.current_space();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->token, space->token);
  auto again = store("run-1");
  ASSERT_TRUE(again);
  // The same tree stored for the same owner still gets a new token, so a token names one store
  // operation and not the content of the window.
  EXPECT_NE(again->token, space->token);
}

// Each row stores a good space first and then offers the listed candidates. A refused list must
// return the exact text and leave the good space usable; an accepted one must replace it. The size
// limit is tested on both sides, with 4096 accepted and 4097 refused.
TEST_F(SpaceStore, CandidateListsAreCheckedAndARefusedOneLeavesThePreviousSpace) {
  using Candidates = std::vector<ActionCandidate>;
  struct Case {
    std::string label;
    std::function<Candidates(const Observation&)> make;
    std::optional<std::string> refusal;  // none: accepted
  };
  // Overwrites the ids of the first candidates in the list and leaves the other fields alone.
  // There must be at least as many candidates as ids, since the index is not checked against the
  // list.
  const auto renamed = [](Candidates list, std::vector<std::string> ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) list[i].id = ids[i];
    return list;
  };
  const std::vector<Case> cases = {
      {"no candidates", [](const Observation&) { return Candidates{}; }, std::string(kNoCandidates)},
      {"4096 candidates", [](const Observation& o) { return numbered_candidates(o, 4096); }, std::nullopt},
      {"4097 candidates", [](const Observation& o) { return numbered_candidates(o, 4097); },
       std::string(kTooManyCandidates)},
      {"a and ' a ' differ",
       [&](const Observation& o) { return renamed(numbered_candidates(o, 2), {"a", " a "}); }, std::nullopt},
      {"blank id", [&](const Observation& o) { return renamed(numbered_candidates(o, 2), {"a", " \t\u3000"}); },
       std::string(kCandidateIdInvalid)},
      {"empty id", [&](const Observation& o) { return renamed(numbered_candidates(o, 1), {""}); },
       std::string(kCandidateIdInvalid)},
      {"repeated id", [&](const Observation& o) { return renamed(numbered_candidates(o, 3), {"a", "b", "a"}); },
       std::string(kCandidateIdInvalid)},
      {"revision off by one",
       [](const Observation& o) {
         auto list = numbered_candidates(o, 3);
         // Only the last of three candidates is off, with revision 8 against the observation's 7,
         // so checking just the first one would not be enough to refuse the list.
         list[2].observation_revision = o.revision + 1;
         return list;
       },
       std::string(kCandidateRevisionMismatch)},
      {"blank id before a stale revision",
       [&](const Observation& o) {
         auto list = renamed(numbered_candidates(o, 2), {"", "b"});
         // One candidate carries both faults, an empty id and a stale revision. The expected text
         // is the one about the id, which fixes the order of the two checks.
         list[0].observation_revision = o.revision + 1;
         return list;
       },
       std::string(kCandidateIdInvalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the script left by the previous row, so that the space stored next is built from the
    // adapter's default candidates and is accepted.
    adapter_->script(nullptr);
    auto previous = store("run-1");
    ASSERT_TRUE(previous) << previous.error();
    // The lambda refers to the current row by reference. That holds because the store below runs
    // within the same iteration and the script is replaced before it is used again.
    adapter_->script([&](const Observation& o) { return c.make(o); });
    const auto outcome = store("run-1");
    if (!c.refusal) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(backend_.current_space()->token, outcome->token);
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), *c.refusal);
    const auto kept = backend_.current_space();
    ASSERT_TRUE(kept);
    // Comparing tokens alone would not show that the old space still works, so the whole check is
    // run with its owner and the current time.
    EXPECT_TRUE(validate_space_token(*kept, previous->token, "run-1", clock_.now())) << "the old token still answers";
  }
  adapter_->script([](const Observation&) {
    return std::expected<Candidates, AutomationError>(
        std::unexpect, AutomationError(AutomationError::Kind::CandidateConstructionFailed, "tree too odd"));
  });
  const auto failed = store("run-1");
  ASSERT_FALSE(failed);
  // The error kind supplies the part before the colon and the adapter's message follows it; the
  // store passes on both.
  EXPECT_EQ(failed.error(), "candidate construction failed: tree too odd");
}

// Three checks run in a fixed order: owner, then token, then age. A foreign owner with a wrong
// token is told about the owner, and a wrong token that is also 121 seconds old is told it is not
// the latest. The age limit is inclusive: 120,000 ms passes and 120,001 ms is expired.
TEST_F(SpaceStore, ATokenIsHonouredForItsOwnerWhileItIsTheLatestAndAtMost120SecondsOld) {
  struct Case {
    std::string label;
    std::optional<std::string> stored_by;
    std::optional<std::string> presented_by;
    std::chrono::milliseconds age;
    bool newer_space = false;
    bool wrong_token = false;
    std::optional<std::string_view> refusal;
  };
  const std::vector<Case> cases = {
      {"same owner at once", "run-1", "run-1", 0ms, false, false, std::nullopt},
      {"both outside a run", std::nullopt, std::nullopt, 0ms, false, false, std::nullopt},
      {"another owner", "run-1", "run-2", 0ms, false, false, kTokenOtherOwner},
      {"stored outside, presented inside", std::nullopt, "run-1", 0ms, false, false, kTokenOtherOwner},
      {"stored inside, presented outside", "run-1", std::nullopt, 0ms, false, false, kTokenOtherOwner},
      {"another owner wins over a wrong token", "run-1", "run-2", 0ms, false, true, kTokenOtherOwner},
      {"another token", "run-1", "run-1", 0ms, false, true, kTokenNotLatest},
      {"a newer space replaced it", "run-1", "run-1", 0ms, true, false, kTokenNotLatest},
      {"exactly 120 s", "run-1", "run-1", 120'000ms, false, false, std::nullopt},
      {"120 s and a millisecond", "run-1", "run-1", 120'001ms, false, false, kTokenExpired},
      {"a wrong token wins over age", "run-1", "run-1", 121'000ms, false, true, kTokenNotLatest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every row stores its own space, stamped with the clock's current time, so time advanced for
    // earlier rows does not make this one older.
    auto first = store(c.stored_by);
    ASSERT_TRUE(first) << first.error();
    if (c.newer_space) {
      // The second space has the same owner, so the refusal in this row can only come from its
      // different token.
      ASSERT_TRUE(store(c.stored_by));
    }
    clock_.advance(c.age);
    const auto space = backend_.current_space();
    ASSERT_TRUE(space);
    const std::string token = c.wrong_token ? "obs:00000000000000000000000000000000" : first->token;
    // The check is made against whatever the store holds now, while the token comes from the first
    // space; the two part ways once a newer space has been stored.
    const auto verdict = validate_space_token(*space, token, c.presented_by, clock_.now());
    if (c.refusal) {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error(), *c.refusal);
    } else {
      EXPECT_TRUE(verdict) << verdict.error();
    }
  }
}

TEST_F(SpaceStore, ClearingEmptiesTheStoreForEveryCopyAndNoEarlierTokenComesBack) {
  const auto cleared = store("run-1");
  ASSERT_TRUE(cleared);
  // Built from the same handles but with signals of its own, which shows that the store belongs to
  // the handles and not to one backend object.
  const SemanticBackend other_copy(handles_, SharedSignals{});
  ASSERT_TRUE(other_copy.current_space()) << "copies share the store";
  other_copy.clear_space();
  EXPECT_FALSE(backend_.current_space());
  backend_.clear_space();  // clearing an empty store is fine
  EXPECT_FALSE(backend_.current_space());
  ASSERT_TRUE(store("run-1"));
  // After the clear a new space is present, so the earlier token is compared with a live one and
  // refused as outdated; having been emptied once does not make the store accept it.
  EXPECT_EQ(validate_space_token(*backend_.current_space(), cleared->token, "run-1", clock_.now()).error(),
            kTokenNotLatest);
}

// The read and the store run on the backend's pool; the space belongs to the run that asked, and the
// caller's token check on its own thread accepts it for that run only.
TEST_F(SpaceStore, ObservingOnThePoolStoresTheSpaceUnderTheCallersOwner) {
  source_->push(tree(kTwoButtons));
  // The second observation call gets this failure, once the first has filled the store.
  source_->push(std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, "window went away")));
  const CallerRun caller{.owner = "execution-body:submit_user_message:run-7", .stop = {}};
  auto space = backend_.observe_scoped(caller, std::nullopt, ObservationScope{.app_id = "fake.app"}, std::nullopt, "");
  ASSERT_TRUE(space) << space.error();
  const auto threads = source_->read_threads();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(threads[0], std::this_thread::get_id()) << "the read ran on a pool thread";
  EXPECT_EQ(space->owner, caller.owner);
  EXPECT_EQ(backend_.current_space()->owner, caller.owner);
  EXPECT_TRUE(validate_space_token(*backend_.current_space(), space->token, caller.owner, clock_.now()));
  // The run that observed passes the check on the line above; any other run holding the very same
  // token is refused by owner, even though the token is the latest.
  EXPECT_EQ(validate_space_token(*backend_.current_space(), space->token, "run-8", clock_.now()).error(),
            kTokenOtherOwner);

  const auto failed = backend_.observe_scoped(caller, std::nullopt, ObservationScope{}, std::nullopt, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "observation failed: window went away");
  EXPECT_EQ(backend_.current_space()->token, space->token) << "a failed read leaves the store alone";
}

// A read that never answers is given up at the time-out or on the caller's stop, and the store stays.
class UntilReleasedSource final : public ObservationSource {
 public:
  // Ignores the stop token on purpose of the test: a read that does not cooperate shows that the
  // backend stops waiting by itself. The wait gives up the mutex, so release() can set the flag
  // meanwhile.
  std::expected<Observation, AutomationError> observe(const ObservationScope&, std::stop_token) const override {
    std::unique_lock lock(mutex_);
    // Bounded all the same, so a fault that waits for this read cannot hang the test program.
    if (!cv_.wait_for(lock, 60s, [&] { return released_; })) {
      return std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, "never released"));
    }
    return tree(kTwoButtons);
  }
  std::expected<LocatedObservation, AutomationError> locate(const SemanticLocator&, std::stop_token) const override {
    return std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, "unused"));
  }
  std::expected<LocatedObservation, AutomationError> observe_locator(const SemanticLocator&, const ObservationScope&,
                                                                     std::stop_token) const override {
    return std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, "unused"));
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      // The flag changes under the mutex that the waiting read holds when it tests its condition,
      // so a release cannot slip in between that test and the start of the wait. A read that
      // begins after the release returns at once.
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool released_ = false;
};

// Both calls return while their reads are still blocked on the pool. The first gives up after 50
// ms and names that limit in its message; the second has a different text, so a caller can tell a
// cancelled read from a slow one.
TEST(SpaceReads, AReadThatDoesNotAnswerIsGivenUpAtTheTimeOutOrOnStop) {
  auto source = std::make_shared<UntilReleasedSource>();
  auto pool = std::make_shared<BlockingPool>(2, 8);
  const auto handles = make_semantic_desktop_backend(source, std::make_shared<FakeAdapter>(),
                                                     std::make_shared<RefusingExecutor>(),
                                                     BackendOptions{.pool = pool, .read_timeout = 50ms})
                           .handles;
  const SemanticBackend backend(handles, std::nullopt);
  const auto timed_out = backend.observe_scoped({}, std::nullopt, ObservationScope{}, std::nullopt, "");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "observation failed: the UI-tree read did not finish in 50 ms");

  std::stop_source stop;
  // Stop is requested before the call is made, so the outcome does not depend on when another
  // thread gets to run.
  stop.request_stop();
  const auto stopped = backend.observe_scoped({.owner = std::nullopt, .stop = stop.get_token()}, std::nullopt,
                                              ObservationScope{}, std::nullopt, "");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "observation failed: the UI-tree read was cancelled");
  // Must come before the pool is stopped: stopping joins the blocked reads, which would otherwise
  // sit out their 60-second bound.
  source->release();
  pool->stop();  // joins the two given-up reads
  // Checked only after the join, when both late reads have returned a usable tree. An earlier look
  // could find the store empty merely because they had not finished.
  EXPECT_FALSE(backend.current_space()) << "a read given up on stores nothing when it finishes later";
}

}  // namespace
}  // namespace velkor::semantic_desktop
