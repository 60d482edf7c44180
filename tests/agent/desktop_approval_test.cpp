// The desktop action approval: the request a critical action files, the answers that let it go on or stop
// it, and the clean-up after every end.

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "agent/desktop_approval.hpp"
#include "agent/pending_requests.hpp"
#include "agent/prompt_desk.hpp"
#include "recording_emitter.hpp"
#include "support/fake_clock.hpp"
#include "support/wait_until.hpp"

namespace velkor::agent::desktop_approval {
namespace {

using velkor::testing::RecordingEmitter;
using velkor::testing::wait_until;
using Result = std::expected<void, std::string>;

// Runs authorize on a thread of its own against a fake clock, while the test or the emitter's
// reaction plays the user. A started action has to be ended by an answer, a stop or the clock
// before its test returns, because the future from std::async joins its thread when destroyed.
class Approval : public ::testing::Test {
 protected:
  // The clock holds the waits asleep until a test moves it to their end, as time would.
  Approval() : binding_(ApprovalBinding::create("run-1", Json{{"app", "gedit"}, {"window", "w1"}}, input())) {
    clock_.hold_sleepers();
  }

  // The first test searches the emitted event for the words "secret text", so that check means
  // something only while the same words stand here.
  static Json input() {
    return Json{{"value", "secret text"}, {"checked", nullptr}, {"direction", nullptr}, {"amount", nullptr},
                {"delivery_mode", "auto"}};
  }

  // Installs a host over an emitter that runs `react` on each event, as the frontend answers a prompt.
  std::shared_ptr<RecordingEmitter> host(RecordingEmitter::Reaction react = {}) {
    auto emitter = std::make_shared<RecordingEmitter>(std::move(react));
    install_host(signals_, emitter, cancel_);
    return emitter;
  }

  // The owner is read through a callback on each request, so authorize sees a change made after it
  // has filed. A default stop token has no stop state, which stands for an action outside a run; a
  // token from a stop_source stands for one inside it.
  ApprovalCall call(std::stop_token stop = {}) {
    return ApprovalCall{.current_owner = [this] {
                          std::lock_guard lock(owner_mutex_);
                          return owner_;
                        },
                        .stop = stop,
                        .clock = &clock_};
  }

  std::future<Result> start(std::stop_token stop = {}) {
    // The async policy is needed: a deferred task would start only in get(), and a test that first
    // waits for the request to be filed would wait in vain.
    return std::async(std::launch::async, [this, stop] { return authorize(binding_, signals_, "Gedit · Untitled\nDelete all", call(stop)); });
  }

  // Gives an empty string until a SecurityCheck has been emitted, which filed() reads as "not
  // yet". It takes the first check, so an emitter should see one request per test.
  static std::string approval_id(const RecordingEmitter& emitter) {
    const auto checks = emitter.of<events::SecurityCheck>();
    return checks.empty() ? std::string() : checks.front().action_id;
  }
  bool filed(const RecordingEmitter& emitter) const { return !approval_id(emitter).empty(); }

  // Counts the desk's tickets, a trace separate from the record that approval::get looks up; the
  // tests check both to show that an ended approval leaves neither.
  std::size_t tickets() const {
    return prompt_desk(signals_).filed.read()->desktop.tickets.size();
  }
  // PromptTimeout is what takes the prompt down. The tests expect none after a user's answer was
  // accepted and honoured, and exactly one after every other end of a filed request.
  static std::size_t timeouts(const RecordingEmitter& emitter) { return emitter.of<events::PromptTimeout>().size(); }

  SharedSignals signals_;
  CancelFlag cancel_;
  velkor::testing::FakeClock clock_;
  // Guards owner_, which a reaction or the test changes and the callback in call() reads, possibly
  // on different threads.
  std::mutex owner_mutex_;
  // Equals the run id that binding_ was created with, so the owner matches until a test changes
  // it.
  std::optional<std::string> owner_ = "run-1";
  ApprovalBinding binding_;
};

TEST_F(Approval, WithoutAHostNothingIsFiled) {
  // Called on the test's own thread, since a refusal before filing returns without a wait.
  EXPECT_EQ(authorize(binding_, signals_, "d", call()), Result(std::unexpected(std::string(kNoHost))));
  EXPECT_EQ(tickets(), 0u);
  EXPECT_FALSE(cancellation_requested(signals_)) << "no host, no run";
}

TEST_F(Approval, TheRequestThenAnApprovalLetsTheActionGoOnWithoutTakingThePromptDown) {
  std::optional<PendingApproval> record;
  std::size_t tickets_while_open = 0;
  auto emitter = host([&](const VelkorEvent& e) {
    const auto* check = std::get_if<events::SecurityCheck>(&e);
    if (check == nullptr) return;
    // The record and the ticket count have to be taken before the answer: both are gone by the
    // time authorize has returned, as the checks further down show.
    record = approval::get(signals_, check->action_id, clock_);
    tickets_while_open = tickets();
    EXPECT_EQ(resolve(signals_, check->action_id, true, clock_), Result());
  });
  EXPECT_EQ(start().get(), Result());

  // The security check is the only event, so an approval sends no PromptTimeout.
  ASSERT_EQ(emitter->json().size(), 1u);
  const Json event = emitter->json().front();
  const std::string id = approval_id(*emitter);
  // The whole text is compared, so the order of keys counts too. The params field is a string that
  // itself holds JSON, hence its escaped quotes and the doubly escaped line break.
  EXPECT_EQ(dump_compact(event),
            R"({"type":"security_check","action_id":")" + id +
                R"(","tool":"desktop_action_approval","params":"{\"title\":\"确认本次桌面操作\",\"content\":\"Gedit · Untitled\\nDelete all\"}","risk":"critical","reason":"关键操作需要确认一次，批准后继续当前步骤"})");
  EXPECT_EQ(event.dump().find("secret text"), std::string::npos) << "the local value stays in the process";
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kind, "desktop_action");
  EXPECT_EQ(record->title, "确认本次桌面操作");
  EXPECT_EQ(record->content, "Gedit · Untitled\nDelete all");
  EXPECT_EQ(record->metadata, Json::object());
  EXPECT_EQ(tickets_while_open, 1u);
  EXPECT_EQ(tickets(), 0u);
  EXPECT_EQ(approval::get(signals_, id, clock_), std::nullopt);
  EXPECT_EQ(resolve(signals_, id, true, clock_), Result(std::unexpected(std::string(kResolveStale))))
      << "a second answer";
}

// The answer given while the action sleeps on its wait ends the wait: the clock never moves, so nothing
// but the answer can wake it.
TEST_F(Approval, AnAnswerWhileTheActionWaitsWakesIt) {
  auto emitter = host();
  auto waiting = start();
  // The id to answer with exists only once the event is out, so the test must wait for it before
  // it calls resolve.
  ASSERT_TRUE(wait_until([&] { return filed(*emitter); }));
  EXPECT_EQ(resolve(signals_, approval_id(*emitter), true, clock_), Result());
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Result());
  EXPECT_EQ(timeouts(*emitter), 0u);
  EXPECT_EQ(tickets(), 0u);
}

TEST_F(Approval, ARejectionStopsTheActionAndEmitsNoPromptTimeout) {
  auto emitter = host([&](const VelkorEvent& e) {
    // The reaction runs on every event, so it has to pick out the security check before it reads
    // an id.
    if (const auto* check = std::get_if<events::SecurityCheck>(&e)) (void)resolve(signals_, check->action_id, false, clock_);
  });
  EXPECT_EQ(start().get(), Result(std::unexpected(std::string(kRejected))));
  EXPECT_EQ(timeouts(*emitter), 0u);
  EXPECT_EQ(tickets(), 0u);
  EXPECT_EQ(approval::get(signals_, approval_id(*emitter), clock_), std::nullopt);
}

TEST_F(Approval, AnAnswerToAnExpiredRecordIsRefusedAndThePromptTakenDownOnce) {
  Result answered;
  auto emitter = host([&](const VelkorEvent& e) {
    if (const auto* check = std::get_if<events::SecurityCheck>(&e)) {
      // Moving by exactly kApprovalLife is enough, so a record has expired at the end of its life
      // and not just after it. The refused answer also changes how the action ends: kTicketDropped
      // here, but kTimedOut when the same clock step comes without an answer.
      clock_.advance(kApprovalLife);
      answered = resolve(signals_, check->action_id, true, clock_);
    }
  });
  EXPECT_EQ(start().get(), Result(std::unexpected(std::string(kTicketDropped))));
  EXPECT_EQ(answered, Result(std::unexpected(std::string(kResolveStale))));
  EXPECT_EQ(timeouts(*emitter), 1u);
  EXPECT_EQ(emitter->of<events::PromptTimeout>().front().action_id, approval_id(*emitter));
  EXPECT_EQ(tickets(), 0u);
}

TEST_F(Approval, NoAnswerWithinTheLifeTimesOut) {
  auto emitter = host();
  auto waiting = start();
  ASSERT_TRUE(wait_until([&] { return filed(*emitter); }));
  // Moved only after the filing, because a step made earlier would merely shift the start of the
  // life. It does not matter whether the action is asleep yet, since its deadline is already
  // fixed.
  clock_.advance(kApprovalLife);
  EXPECT_EQ(waiting.get(), Result(std::unexpected(std::string(kTimedOut))));
  EXPECT_EQ(timeouts(*emitter), 1u);
  EXPECT_EQ(tickets(), 0u);
  EXPECT_EQ(approval::get(signals_, approval_id(*emitter), clock_), std::nullopt);
}

// The life counts from the filing: a clock that reaches its end while the prompt is being shown ends the
// wait (a deadline read after the showing moved with it, and the wait never ended).
TEST_F(Approval, TheLifeCountsFromTheFilingWhenTheClockMovesWhileThePromptIsShown) {
  auto emitter = host([&](const VelkorEvent& e) {
    if (std::holds_alternative<events::SecurityCheck>(e)) clock_.advance(kApprovalLife);
  });
  std::stop_source stop;
  auto waiting = start(stop.get_token());
  // These are real seconds, not the fake clock's; they only bound how long a failing test hangs.
  const bool ended = waiting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) stop.request_stop();  // the waiter is let go, so that the test ends either way
  ASSERT_TRUE(ended) << "the wait did not end at the end of the approval's life";
  EXPECT_EQ(waiting.get(), Result(std::unexpected(std::string(kTimedOut))));
  EXPECT_EQ(timeouts(*emitter), 1u);
}

TEST_F(Approval, AnApprovalAfterTheOwnerChangedIsNotHonoured) {
  auto emitter = host([&](const VelkorEvent& e) {
    if (const auto* check = std::get_if<events::SecurityCheck>(&e)) {
      {
        std::lock_guard lock(owner_mutex_);
        owner_ = "run-2";
      }
      // The answer itself is accepted, as resolve is given no owner to compare. The mismatch comes
      // out when authorize takes the answer up, and the approval is then worth nothing.
      EXPECT_EQ(resolve(signals_, check->action_id, true, clock_), Result());
    }
  });
  EXPECT_EQ(start().get(), Result(std::unexpected(std::string(kAnswerInvalid))));
  EXPECT_EQ(timeouts(*emitter), 1u);

  // Before anything is filed, another owner or a cancel refuses at once.
  auto quiet = host();
  // The owner is still "run-2" from the first half, while the binding belongs to "run-1".
  EXPECT_EQ(authorize(binding_, signals_, "d", call()), Result(std::unexpected(std::string(kOwnerChanged))));
  std::lock_guard lock(owner_mutex_);
  owner_ = "run-1";
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(authorize(binding_, signals_, "d", call(stopped.get_token())),
            Result(std::unexpected(std::string(kCancelledBeforeRequest))));
  // Neither refusal showed a prompt, so there is none to take down.
  EXPECT_TRUE(quiet->events().empty());
}

TEST_F(Approval, TheRunsStopEndsTheWaitAndLeavesNothingBehind) {
  auto emitter = host();
  std::stop_source run;
  auto waiting = start(run.get_token());
  ASSERT_TRUE(wait_until([&] { return filed(*emitter); }));
  cancel_.cancel();  // the application's switch is not what a run inside its own cancel scope listens to
  EXPECT_FALSE(cancellation_requested(signals_, run.get_token()));
  run.request_stop();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The clock never moved, so the end comes from the run's stop and not from the approval's life.
  EXPECT_EQ(waiting.get(), Result(std::unexpected(std::string(kCancelledWhileWaiting))));
  EXPECT_EQ(timeouts(*emitter), 1u);
  EXPECT_EQ(tickets(), 0u);
  EXPECT_EQ(approval::get(signals_, approval_id(*emitter), clock_), std::nullopt);
  EXPECT_EQ(resolve(signals_, approval_id(*emitter), true, clock_), Result(std::unexpected(std::string(kResolveStale))));
}

TEST_F(Approval, WithoutARunTheApplicationsCancelSwitchEndsTheWait) {
  auto emitter = host();
  // Started with a default token, so the application's switch is the one that counts.
  auto waiting = start();
  ASSERT_TRUE(wait_until([&] { return filed(*emitter); }));
  EXPECT_FALSE(cancellation_requested(signals_));
  cancel_.cancel();
  EXPECT_TRUE(cancellation_requested(signals_));
  EXPECT_EQ(waiting.get(), Result(std::unexpected(std::string(kCancelledWhileWaiting))));
  EXPECT_EQ(timeouts(*emitter), 1u);

  std::stop_source run;
  // The switch is still on from above, yet a token with a stop state of its own hides it until
  // that run is stopped.
  EXPECT_FALSE(cancellation_requested(signals_, run.get_token())) << "a run's own stop decides inside it";
  run.request_stop();
  EXPECT_TRUE(cancellation_requested(signals_, run.get_token()));
}

TEST_F(Approval, AnotherKindsRecordIsLeftAlone) {
  host();
  // Files a live record under another kind, with no desktop ticket behind it. For resolve it is as
  // stale as an unknown id, and the refusal must not consume the record, which its own flow still
  // needs.
  const std::string tenet = approval::add(signals_, "tenet", "t", "c", Json::object(), clock_);
  EXPECT_EQ(resolve(signals_, tenet, true, clock_), Result(std::unexpected(std::string(kResolveStale))));
  EXPECT_TRUE(approval::get(signals_, tenet, clock_));
  EXPECT_EQ(resolve(signals_, "no-such-id", false, clock_), Result(std::unexpected(std::string(kResolveStale))));
}

}  // namespace
}  // namespace velkor::agent::desktop_approval
