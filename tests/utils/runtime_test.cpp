#include "utils/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "utils/asio_runtime.hpp"
#include "utils/cancel.hpp"

namespace velkor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> after_timer(std::chrono::milliseconds d, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

TEST(Runtime, BlockOnRunsCoroutinesAndMapsOutcomes) {
  Runtime rt(2);
  ASSERT_TRUE(rt.start());
  EXPECT_FALSE(rt.start()) << "a second start is refused";

  EXPECT_EQ(rt.block_on(after_timer(10ms, 42), 10s).value(), 42);

  auto throws = []() -> asio::awaitable<int> {
    co_await after_timer(1ms, 0);
    throw std::runtime_error("handshake broke");
  };
  const auto failed = rt.block_on(throws(), 10s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Agent error: handshake broke");

  // A coroutine that already answers a Result is not wrapped twice.
  auto fallible = []() -> asio::awaitable<Result<std::string>> { co_return fail(VelkorError::config("bad key")); };
  const Result<std::string> flat = rt.block_on(fallible(), 10s);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().to_string(), "Config error: bad key");

  auto nothing = []() -> asio::awaitable<void> { co_return; };
  EXPECT_TRUE(rt.block_on(nothing(), 10s));
}

TEST(Runtime, BlockOnTimeOutCancelsTheCoroutine) {
  Runtime rt(1);
  ASSERT_TRUE(rt.start());
  CancelFlag aborted;
  auto long_wait = [&]() -> asio::awaitable<int> {
    try {
      co_return co_await after_timer(30s, 1);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) aborted.cancel();
      throw;
    }
  };
  const auto r = rt.block_on(long_wait(), 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VelkorError::Kind::IO);
  EXPECT_NE(r.error().to_string().find("timed out"), std::string::npos);
  EXPECT_TRUE(aborted.wait_for(10s)) << "the abandoned coroutine must be cancelled, not left waiting 30 s";
}

TEST(Runtime, RefusesBlockOnFromWorkerAndWhenStopped) {
  Runtime rt(1);
  EXPECT_FALSE(rt.block_on(after_timer(1ms, 1), 1s)) << "not started";
  ASSERT_TRUE(rt.start());
  std::promise<Result<int>> from_worker;
  rt.post([&] { from_worker.set_value(rt.block_on(after_timer(1ms, 1), 1s)); });
  auto f = from_worker.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  const auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("runtime worker"), std::string::npos);
}

TEST(Runtime, FailingTasksDoNotStopTheWorkersAndRestartWorks) {
  Runtime rt(1);
  ASSERT_TRUE(rt.start());
  rt.post([] { throw std::runtime_error("posted failure"); });
  rt.spawn([]() -> asio::awaitable<void> {
    co_await after_timer(1ms, 0);
    throw std::runtime_error("detached failure");
  }());
  std::atomic<int> ran{0};
  CancelFlag done;
  // Named: a capturing lambda coroutine reads its captures through the lambda object.
  auto counted = [&]() -> asio::awaitable<void> {
    ran += co_await after_timer(5ms, 1);
    done.cancel();
  };
  rt.spawn(counted());
  ASSERT_TRUE(done.wait_for(10s));
  EXPECT_EQ(ran.load(), 1);

  rt.stop();
  EXPECT_FALSE(rt.is_running());
  ASSERT_TRUE(rt.start());
  EXPECT_EQ(rt.block_on(after_timer(1ms, 7), 10s).value(), 7);
}

TEST(Runtime, WorkersRunInParallel) {
  Runtime rt(3);
  ASSERT_TRUE(rt.start());
  // Three posted tasks that each wait for all three to have started: only three threads can finish it.
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  int met = 0;
  int finished = 0;
  for (int i = 0; i < 3; ++i) {
    rt.post([&] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      if (cv.wait_for(lock, 10s, [&] { return started == 3; })) ++met;
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return finished == 3; }));
  EXPECT_EQ(met, 3);
}

}  // namespace
}  // namespace velkor
