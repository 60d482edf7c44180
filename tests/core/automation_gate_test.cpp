/*
 * Tests a gate with a single slot that desktop, browser and whole-run work compete for.
 * try_acquire hands out a lease with a token that grows by one per grant, or a refusal that
 * describes the holder. The same owner string gets a re-entry lease that leaves the slot alone, so
 * tools inside a run are not blocked by that run. A lease releases when it is destroyed, and only
 * if the slot still carries its token. Timing comes from a clock that the tests can advance by
 * hand.
 */
#include "core/automation_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// The guard from lock() is a temporary and is gone at the end of the statement, so asking does not
// keep the slot locked for the calls that follow.
bool slot_free(AutomationGate& gate) { return !gate.lock()->has_value(); }

TEST(AutomationGate, FirstGrantCarriesTokenOneAndRecordsTheHolder) {
  FakeClock clock;
  auto gate = AutomationGate::create(clock);
  auto lease = gate->try_acquire(ResourceClass::Desktop, LeaseKind::ManualTool, "manual-tool:1");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->token(), 1u);
  EXPECT_FALSE(lease->is_reentry());
  {
    // The guard lives in its own block so that it is gone before the lease is released and the
    // gate is asked again, both of which work on the slot.
    auto slot = gate->lock();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->label, "桌面自动化 (手动工具操作)");
    EXPECT_EQ((*slot)->owner, "manual-tool:1");
    EXPECT_EQ((*slot)->token, 1u);
  }
  { auto moved = std::move(*lease); }
  EXPECT_TRUE(slot_free(*gate));
  auto next = gate->try_acquire(ResourceClass::Browser, LeaseKind::ManualTool, "manual-tool:2");
  ASSERT_TRUE(next);
  // Releasing does not reset the counter: the second grant gets 2 although the slot was empty.
  EXPECT_EQ(next->token(), 2u);
}

TEST(AutomationGate, SameOwnerReentersWithoutTakingTheSlot) {
  auto gate = AutomationGate::create();
  // The full owner string, fresh for each call, is the key to re-entry; whoever has it is taken as
  // part of the run.
  const std::string owner = execution_body_owner("submit_user_message");
  auto first = gate->try_acquire(ResourceClass::ExecutionBody, LeaseKind::ExecutionBody, owner);
  ASSERT_TRUE(first);
  {
    // A desktop tool inside the run: same owner, other class and kind.
    auto inner = gate->try_acquire(ResourceClass::Desktop, LeaseKind::ExecutionBody, owner);
    ASSERT_TRUE(inner);
    EXPECT_TRUE(inner->is_reentry());
    // A re-entry is no grant, so it has token 0 and uses up no number; real tokens start at 1. Its
    // class is the one asked for, not the holder's.
    EXPECT_EQ(inner->token(), 0u);
    EXPECT_EQ(inner->resource_class(), ResourceClass::Desktop);
  }
  // The inner lease has just ended. Had it emptied the slot, another owner could have started
  // while the run was still going.
  EXPECT_FALSE(slot_free(*gate));
  // The same tool from a manual command (another owner) is refused, naming the run.
  auto manual = gate->try_acquire(ResourceClass::Desktop, LeaseKind::ManualTool, "manual-tool:9");
  ASSERT_FALSE(manual);
  EXPECT_NE(manual.error().to_string().find("任务执行"), std::string::npos);
  { auto drop = std::move(*first); }
  EXPECT_TRUE(slot_free(*gate));
}

TEST(AutomationGate, OtherOwnersAreRefusedWithTheHoldersLabels) {
  FakeClock clock;
  auto gate = AutomationGate::create(clock);
  auto run = gate->try_acquire(ResourceClass::ExecutionBody, LeaseKind::ExecutionBody, "execution-body:x:1");
  ASSERT_TRUE(run);
  // Moves the fake clock while the slot is held, which gives exactly the 1500 expected as held_ms.
  clock.advance(1500ms);

  struct Case {
    ResourceClass c;
    LeaseKind k;
  };
  const Case requests[] = {{ResourceClass::Desktop, LeaseKind::ManualTool},
                           {ResourceClass::Browser, LeaseKind::ManualTool},
                           {ResourceClass::ExecutionBody, LeaseKind::ExecutionBody}};
  // Three different requests, one and the same text: the message names the holder, while the
  // requested class and kind are kept in fields of their own.
  for (const auto& r : requests) {
    auto busy = gate->try_acquire(r.c, r.k, "manual-tool:2");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().to_string(), "automation_busy: 任务执行正在被占用，请稍后再试（当前：任务执行）");
    EXPECT_EQ(busy.error().holder, "任务执行 (任务执行)");
    EXPECT_EQ(busy.error().held_ms, 1500u);
    EXPECT_EQ(busy.error().requested_class, r.c);
    EXPECT_EQ(busy.error().requested_kind, r.k);
    EXPECT_EQ(busy.error().holder_class, ResourceClass::ExecutionBody);
  }

  { auto drop = std::move(*run); }
  auto desktop = gate->try_acquire(ResourceClass::Desktop, LeaseKind::ManualTool, "manual-tool:3");
  ASSERT_TRUE(desktop);
  auto browser = gate->try_acquire(ResourceClass::Browser, LeaseKind::ExecutionBody, "execution-body:y:2");
  ASSERT_FALSE(browser);
  // Here the holder's class and kind have different labels, which shows their places: the class
  // comes first and the kind stands in the brackets.
  EXPECT_EQ(browser.error().to_string(), "automation_busy: 桌面自动化正在被占用，请稍后再试（当前：手动工具操作）");
}

TEST(AutomationGate, LateOrStaleReleasesChangeNothing) {
  auto gate = AutomationGate::create();
  auto a = gate->try_acquire(ResourceClass::Desktop, LeaseKind::ManualTool, "a");
  ASSERT_TRUE(a);
  // Someone empties the slot behind the lease's back (a forced reset).
  gate->lock()->reset();
  // The counter goes on after the forced reset, so this grant has token 2 and the first lease,
  // still alive with token 1, can be told apart from it.
  auto b = gate->try_acquire(ResourceClass::Desktop, LeaseKind::ManualTool, "b");
  ASSERT_TRUE(b);
  { auto late = std::move(*a); }  // token 1 != current token 2: ignored
  ASSERT_FALSE(slot_free(*gate));
  // Without the token comparison the late release would have emptied the slot and left b holding
  // nothing.
  EXPECT_EQ((*gate->lock())->owner, "b");
  gate->lock()->reset();
  { auto stale = std::move(*b); }  // slot already empty: ignored
  EXPECT_TRUE(slot_free(*gate));
}

TEST(AutomationGate, RefusalsAndIgnoredReleasesAreLoggedWithTheirFigures) {
  FakeClock clock;
  auto gate = AutomationGate::create(clock);
  {
    // Each block has a capture of its own, so it compares only the lines its own steps logged; the
    // tokens run on across the blocks because the gate is shared.
    velkor::testing::LogCapture logs;
    auto a = gate->try_acquire(ResourceClass::Desktop, LeaseKind::ManualTool, "manual-tool:a");
    ASSERT_TRUE(a);
    clock.advance(250ms);
    // Refused, so it takes no token: a had 1 and the next grant, b, gets 2.
    ASSERT_FALSE(gate->try_acquire(ResourceClass::Browser, LeaseKind::ExecutionBody, "execution-body:r:1"));
    gate->lock()->reset();  // the slot is emptied behind the lease's back
    { auto stale = std::move(*a); }
    EXPECT_EQ(logs.matching("[automation-gate]"),
              (std::vector<std::string>{
                  "DEBUG [automation-gate] 拒绝 browser (execution_body) ← desktop (manual-tool:a) 仍持有 slot 250ms",
                  "WARN [automation-gate] 忽略释放：slot 已空（token 1）",
              }));
  }
  {
    velkor::testing::LogCapture logs;
    auto b = gate->try_acquire(ResourceClass::Browser, LeaseKind::ManualTool, "manual-tool:b");
    ASSERT_TRUE(b);
    gate->lock()->reset();
    auto c = gate->try_acquire(ResourceClass::Desktop, LeaseKind::ManualTool, "manual-tool:c");
    ASSERT_TRUE(c);
    clock.advance(40ms);
    { auto late = std::move(*b); }
    { auto current = std::move(*c); }
    // b holds token 2 and c holds 3 when b is released, hence "2 != 3". c is then released 40 ms
    // after its grant and, having the current token, is logged as a normal release.
    EXPECT_EQ(logs.matching("[automation-gate]"),
              (std::vector<std::string>{
                  "WARN [automation-gate] 忽略迟到的释放：token 2 != 当前 3",
                  "DEBUG [automation-gate] 释放 slot: desktop (owner=manual-tool:c) 持有 40ms",
              }));
  }
  {
    velkor::testing::LogCapture logs;
    auto run = acquire_execution_body_with_owner(gate, "submit_user_message");
    ASSERT_TRUE(run);
    ASSERT_FALSE(acquire_execution_body_with_owner(gate, "retry_agent"));
    // The filter on the tag leaves out what the gate itself logs under "[automation-gate]" for the
    // same refusal.
    EXPECT_EQ(logs.matching("[resource-gate]"),
              (std::vector<std::string>{"WARN [resource-gate] 拒绝执行体 retry_agent：automation_busy: "
                                        "任务执行正在被占用，请稍后再试（当前：任务执行）"}));
  }
}

TEST(AutomationGate, LeaseKeepsTheGateAliveAndPoisonIsTolerated) {
  std::optional<AutomationLease> lease;
  {
    auto gate = AutomationGate::create();
    // The exception leaves while the guard is held, and unwinding drops the guard. The acquire
    // after it must work as if nothing had happened.
    try {
      auto slot = gate->lock();
      throw std::runtime_error("holder failed inside");
    } catch (const std::runtime_error&) {
    }
    auto l = gate->try_acquire(ResourceClass::Browser, LeaseKind::ManualTool, "x");
    ASSERT_TRUE(l);
    // The grant moves into the outer variable. The emptied l is destroyed at the closing brace,
    // together with the test's own handle on the gate.
    lease.emplace(std::move(*l));
  }
  lease.reset();  // releases through the gate it kept alive
}

TEST(AutomationGate, ConcurrentRequestsNeverOverlap) {
  auto gate = AutomationGate::create();
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> grants{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const std::string owner = "owner-" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        auto lease = gate->try_acquire(ResourceClass::Desktop, LeaseKind::ManualTool, owner);
        // A refusal is expected under contention and the thread simply goes on to its next round,
        // so the number of grants differs from run to run.
        if (!lease) continue;
        ++grants;
        // fetch_add returns the value before the addition; anything but 0 means another thread was
        // inside at the same time.
        if (inside.fetch_add(1) != 0) ++overlaps;
        // Re-entry by the same owner while holding never takes the slot from under us.
        auto again = gate->try_acquire(ResourceClass::Browser, LeaseKind::ManualTool, owner);
        if (!again || !again->is_reentry()) ++overlaps;
        // Has to come before the lease ends with the loop body. Counted down after the release, a
        // new holder could still see 1 and report an overlap that never was.
        inside.fetch_sub(1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(grants.load(), 0);
  EXPECT_TRUE(slot_free(*gate));
  // Tokens stay unique: the next grant is one past every grant so far.
  auto last = gate->try_acquire(ResourceClass::Desktop, LeaseKind::ManualTool, "last");
  ASSERT_TRUE(last);
  // Refusals and the re-entries inside the loop used no numbers; if 500 requests were granted,
  // this one gets 501.
  EXPECT_EQ(last->token(), static_cast<std::uint64_t>(grants.load()) + 1);
}

TEST(ExecutionBodyOwner, LabelAndFreshUuid) {
  const std::string a = execution_body_owner("wf_run");
  const std::string b = execution_body_owner("wf_run");
  ASSERT_TRUE(a.starts_with("execution-body:wf_run:"));
  // 36 is the length of a UUID in text form, 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(a.size(), std::string("execution-body:wf_run:").size() + 36);
  EXPECT_NE(a, b);
}

TEST(ExecutionBodyLease, ClaimsTheGateUnderAFreshOwner) {
  auto gate = AutomationGate::create();
  auto run = acquire_execution_body_with_owner(gate, "wf_run");
  ASSERT_TRUE(run) << run.error();
  // These names refer into run, so the lease is held until run goes out of scope at the end of the
  // test.
  auto& [lease, owner] = *run;
  EXPECT_TRUE(owner.starts_with("execution-body:wf_run:"));
  EXPECT_EQ(lease.resource_class(), ResourceClass::ExecutionBody);
  EXPECT_EQ(lease.kind(), LeaseKind::ExecutionBody);
  EXPECT_EQ((*gate->lock())->label, "任务执行 (任务执行)");

  // A second run is refused even with the same label: every claim gets its own owner.
  auto second = acquire_execution_body_with_owner(gate, "wf_run");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "automation_busy: 任务执行正在被占用，请稍后再试（当前：任务执行）");
  // Work of the holding run re-enters with its key.
  auto inner = gate->try_acquire(ResourceClass::Desktop, LeaseKind::ExecutionBody, owner);
  ASSERT_TRUE(inner);
  EXPECT_TRUE(inner->is_reentry());
}

}  // namespace
}  // namespace velkor
