#include "utils/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "utils/asio_runtime.hpp"
#include "utils/blocking_pool.hpp"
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

// Marks the end of a coroutine frame from inside it: set when the frame is destroyed.
struct FrameEnd {
  int* touched;
  ~FrameEnd() { *touched = 1; }
};

TEST(Runtime, BlockOnReturnsOnlyAfterTheTimedOutCoroutineHasEnded) {
  Runtime rt(1);
  ASSERT_TRUE(rt.start());
  bool frame_gone_at_return = false;
  {
    // Lives in this scope only: a frame that wrote to it after block_on returned would be a use after
    // scope, which the sanitizer build reports.
    int touched = 0;
    auto borrower = [](int* out) -> asio::awaitable<int> {
      FrameEnd end{out};
      co_return co_await after_timer(30s, 1);
    };
    const auto r = rt.block_on(borrower(&touched), 20ms);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("timed out"), std::string::npos);
    frame_gone_at_return = touched == 1;
  }
  EXPECT_TRUE(frame_gone_at_return);
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCoroutinesExecutor) {
  Runtime rt(2);
  ASSERT_TRUE(rt.start());
  BlockingPool pool(2, 4);

  struct Seen {
    bool job_on_worker = true;
    bool resumed_on_worker = false;
  };
  auto task = [&]() -> asio::awaitable<Result<int>> {
    Seen seen;
    auto value = co_await run_blocking(pool, [&rt, &seen] {
      seen.job_on_worker = rt.in_worker_thread();
      return 41;
    });
    seen.resumed_on_worker = rt.in_worker_thread();
    if (seen.job_on_worker || !seen.resumed_on_worker) co_return fail(VelkorError::agent("wrong thread"));
    if (!value) co_return fail(value.error());
    co_return *value + 1;
  };
  const auto r = rt.block_on(task(), 30s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 42);

  // Outcomes travel as values: an exception, a fallible job's own error, a job without a value.
  auto outcomes = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto thrown = co_await run_blocking(pool, []() -> int { throw std::runtime_error("disk gone"); });
    out.push_back(thrown ? "value" : thrown.error().to_string());
    auto fallible = co_await run_blocking(pool, []() -> Result<int> { return fail(VelkorError::config("no key")); });
    out.push_back(fallible ? "value" : fallible.error().to_string());
    auto nothing = co_await run_blocking(pool, [] {});
    out.push_back(nothing ? "done" : nothing.error().to_string());
    co_return out;
  };
  const auto texts = rt.block_on(outcomes(), 30s);
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (std::vector<std::string>{"Agent error: disk gone", "Config error: no key", "done"}));
}

TEST(RunBlocking, CancellingTheCoroutineResumesItAndTellsTheJob) {
  Runtime rt(1);
  ASSERT_TRUE(rt.start());
  BlockingPool pool(1, 1);
  CancelFlag job_running;
  CancelFlag job_told;
  std::optional<AgentError::Kind> resumed_with;
  auto waits_on_pool = [&]() -> asio::awaitable<int> {
    auto job = [job_running, job_told](const CancelFlag& cancel) {
      job_running.cancel();
      if (cancel.wait_for(30s)) job_told.cancel();
      return 1;
    };
    auto r = co_await run_blocking(pool, std::move(job));
    if (!r && r.error().agent_error() != nullptr) resumed_with = r.error().agent_error()->kind();
    co_return r.value_or(0);
  };
  // Cancelled once the job runs (not after a stretch of time, which a loaded machine may not honour): the
  // coroutine must come back from run_blocking well before the job's own 30 s, and the job is told.
  asio::cancellation_signal signal;
  std::promise<void> finished;
  asio::co_spawn(rt.executor(), waits_on_pool(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, int) { finished.set_value(); }));
  ASSERT_TRUE(job_running.wait_for(30s));
  asio::post(rt.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(resumed_with, AgentError::Kind::Cancelled);
  EXPECT_TRUE(job_told.wait_for(30s));
}

// A cancelled coroutine is resumed at once while its job runs on; the job may end after the runtime whose
// coroutine it served is gone (a server stopped, its runtime destroyed, the pool shared and still busy),
// and nothing of that runtime may be touched then (the sanitizer build sees it if it is).
TEST(RunBlocking, AJobOutlivingTheRuntimeOfItsCancelledCoroutineTouchesNothingOfIt) {
  BlockingPool pool(1, 1);
  CancelFlag job_running;
  CancelFlag release;
  CancelFlag job_ended;
  auto rt = std::make_unique<Runtime>(1);
  ASSERT_TRUE(rt->start());
  auto waits_on_pool = [&]() -> asio::awaitable<int> {
    auto job = [job_running, release, job_ended] {
      job_running.cancel();
      (void)release.wait_for(30s);
      job_ended.cancel();
      return 1;
    };
    auto r = co_await run_blocking(pool, std::move(job));
    co_return r.value_or(0);
  };
  asio::cancellation_signal signal;
  std::promise<void> finished;
  asio::co_spawn(rt->executor(), waits_on_pool(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, int) { finished.set_value(); }));
  ASSERT_TRUE(job_running.wait_for(30s));
  asio::post(rt->executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
  rt->stop();
  rt.reset();
  release.cancel();
  ASSERT_TRUE(job_ended.wait_for(30s));
  pool.stop();  // joins the worker, which lets go of the job and what it held
}

// The same without a cancellation: a runtime stopped and destroyed while a coroutine still waits for its
// job (a test's runtime going before an attach's HTTP probe ended). The coroutine is destroyed unresumed
// with the runtime, as asio's own pending operations are, and the job that ends later posts nowhere.
TEST(RunBlocking, ACoroutineStillWaitingWhenItsRuntimeGoesIsDestroyedWithIt) {
  BlockingPool pool(1, 1);
  CancelFlag job_running;
  CancelFlag release;
  CancelFlag job_ended;
  CancelFlag frame_gone;
  bool resumed = false;
  struct OnFrameEnd {
    CancelFlag flag;
    ~OnFrameEnd() { flag.cancel(); }
  };
  auto rt = std::make_unique<Runtime>(1);
  ASSERT_TRUE(rt->start());
  auto waits_on_pool = [&]() -> asio::awaitable<void> {
    OnFrameEnd on_end{frame_gone};
    auto job = [job_running, release, job_ended] {
      job_running.cancel();
      (void)release.wait_for(30s);
      job_ended.cancel();
      return 1;
    };
    (void)co_await run_blocking(pool, std::move(job));
    resumed = true;
  };
  rt->spawn(waits_on_pool());
  ASSERT_TRUE(job_running.wait_for(30s));
  rt->stop();
  EXPECT_FALSE(frame_gone.is_cancelled());
  rt.reset();
  EXPECT_TRUE(frame_gone.is_cancelled());
  release.cancel();
  ASSERT_TRUE(job_ended.wait_for(30s));
  pool.stop();
  EXPECT_FALSE(resumed);
}

TEST(RunBlocking, AFullOrStoppedPoolAnswersAnError) {
  Runtime rt(1);
  ASSERT_TRUE(rt.start());
  BlockingPool pool(1, 0);
  CancelFlag release;
  CancelFlag busy;
  auto occupied = pool.submit([release, busy] {
    busy.cancel();
    (void)release.wait_for(30s);
  });
  ASSERT_TRUE(occupied);
  ASSERT_TRUE(busy.wait_for(30s));
  auto refused = [&]() -> asio::awaitable<Result<int>> { co_return co_await run_blocking(pool, [] { return 1; }); };
  const auto full = rt.block_on(refused(), 30s);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().to_string().find("blocking pool is full"), std::string::npos) << full.error().to_string();
  release.cancel();
  ASSERT_TRUE(occupied->wait_for(30s));

  pool.stop();
  const auto stopped = rt.block_on(refused(), 30s);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().to_string().find("stopped"), std::string::npos) << stopped.error().to_string();
}

TEST(Runtime, StopFromAHandlerThatAsksIsRunningDoesNotDeadlock) {
  Runtime rt(1);
  ASSERT_TRUE(rt.start());
  CancelFlag entered;
  CancelFlag leave;
  std::atomic<bool> seen_running{true};
  rt.post([&] {
    entered.cancel();
    (void)leave.wait_for(30s);
    seen_running = rt.is_running();
  });
  ASSERT_TRUE(entered.wait_for(30s));
  std::thread stopper([&] { rt.stop(); });
  // The handler leaves only after stop() has begun; it then asks is_running() while stop() joins it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (rt.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  leave.cancel();
  stopper.join();
  EXPECT_FALSE(seen_running.load());
  EXPECT_FALSE(rt.is_running());
}

}  // namespace
}  // namespace velkor
