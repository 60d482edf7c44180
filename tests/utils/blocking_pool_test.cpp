#include "utils/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "utils/cancel.hpp"

namespace velkor {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, GrowsToItsCapThenQueuesThenRefuses) {
  BlockingPool pool(2, 1);
  CancelFlag release;
  std::atomic<int> running{0};
  auto blocker = [&] {
    ++running;
    release.wait_for(30s);
    return std::this_thread::get_id();
  };
  auto a = pool.submit(blocker);
  auto b = pool.submit(blocker);
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 1000 && running.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(running.load(), 2) << "two tasks run at once on two threads";
  EXPECT_EQ(pool.thread_count(), 2u);

  auto c = pool.submit(blocker);
  ASSERT_TRUE(c) << "one waiting task fits the queue";
  EXPECT_EQ(pool.queued(), 1u);
  const auto d = pool.submit([] { return std::this_thread::get_id(); });
  ASSERT_FALSE(d) << "cap reached and queue full";
  EXPECT_NE(d.error().to_string().find("full"), std::string::npos);
  EXPECT_FALSE(c->wait_for(20ms));

  release.cancel();
  std::set<std::thread::id> threads;
  for (auto* h : {&*a, &*b, &*c}) {
    auto id = h->get_for(30s);
    ASSERT_TRUE(id) << id.error().to_string();
    threads.insert(*id);
  }
  EXPECT_EQ(threads.size(), 2u) << "the queued task ran on one of the two threads";
  EXPECT_EQ(pool.thread_count(), 2u);
  EXPECT_FALSE(a->get_for(1s)) << "a result is taken once";
}

TEST(BlockingPool, ResultsExceptionsAndTimedWaits) {
  BlockingPool pool(1, 4);
  auto value = pool.submit([] { return 6 * 7; });
  auto thrower = pool.submit([]() -> int { throw std::runtime_error("ocr crashed"); });
  auto fallible = pool.submit([]() -> Result<int> { return fail(VelkorError::tool("no input")); });
  ASSERT_TRUE(value && thrower && fallible);
  EXPECT_EQ(value->get_for(30s).value(), 42);
  const auto thrown = thrower->get_for(30s);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().to_string(), "Agent error: ocr crashed");
  const Result<int> flat = fallible->get_for(30s);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().to_string(), "Tool error: no input");

  CancelFlag release;
  auto slow = pool.submit([&] { release.wait_for(30s); });
  ASSERT_TRUE(slow);
  const auto early = slow->get_for(20ms);
  ASSERT_FALSE(early) << "bounded wait gives up";
  release.cancel();
  EXPECT_TRUE(slow->get_for(30s));
}

TEST(BlockingPool, StopDropsWaitingWorkJoinsRunningWorkAndRefusesMore) {
  auto pool = std::make_unique<BlockingPool>(1, 8);
  CancelFlag started, release;
  std::atomic<bool> finished{false};
  auto running = pool->submit([&] {
    started.cancel();
    release.wait_for(30s);
    finished = true;
  });
  ASSERT_TRUE(running);
  ASSERT_TRUE(started.wait_for(30s));
  std::atomic<bool> ran_dropped{false};
  auto waiting = pool->submit([&] { ran_dropped = true; });
  ASSERT_TRUE(waiting);

  std::jthread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.cancel();
  });
  pool->stop();
  EXPECT_TRUE(finished) << "stop joins the running task";
  EXPECT_FALSE(ran_dropped);
  const auto dropped = waiting->get_for(1s);
  ASSERT_FALSE(dropped);
  EXPECT_NE(dropped.error().to_string().find("dropped"), std::string::npos);
  EXPECT_FALSE(pool->submit([] {}));
  pool.reset();
}

// A task can hold its pool's last owner (a request's captures reaching the services that own the pool):
// when it lets go, the pool stops from inside its own thread. Work still waiting is dropped and answers
// so, the other threads are joined, and the task's own thread ends on its own instead of ending the
// program by waiting for itself.
TEST(BlockingPool, ATaskHoldingThePoolsLastOwnerEndsIt) {
  auto pool = std::make_shared<BlockingPool>(2, 8);
  CancelFlag other_started, release_other, owner_started, release_owner;
  std::atomic<bool> other_finished{false};
  auto other = pool->submit([&] {
    other_started.cancel();
    (void)release_other.wait_for(30s);
    other_finished = true;
  });
  ASSERT_TRUE(other);
  ASSERT_TRUE(other_started.wait_for(30s));
  // The task lets go of the pool inside the pool's own thread, as a task's captures do when it is
  // destroyed there.
  auto owner = pool->submit([&, keep = pool]() mutable {
    owner_started.cancel();
    (void)release_owner.wait_for(30s);
    const std::size_t threads = keep->thread_count();
    keep.reset();
    return threads;
  });
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner_started.wait_for(30s));
  auto waiting = pool->submit([] { return 0; });
  ASSERT_TRUE(waiting);
  pool.reset();  // the task now holds the last owner
  release_owner.cancel();
  // The stop drops the waiting work before it waits for the other thread.
  const auto dropped = waiting->get_for(30s);
  ASSERT_FALSE(dropped);
  EXPECT_NE(dropped.error().to_string().find("dropped"), std::string::npos);
  release_other.cancel();
  EXPECT_TRUE(other->get_for(30s));
  EXPECT_TRUE(other_finished);
  const auto counted = owner->get_for(30s);
  ASSERT_TRUE(counted) << counted.error().to_string();
  EXPECT_EQ(*counted, 2u);
}

}  // namespace
}  // namespace velkor
