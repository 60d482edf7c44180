#include "utils/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace velkor {

struct BlockingPool::State {
  std::size_t max_threads;
  std::size_t max_queue;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::move_only_function<void()>> queue;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  std::size_t in_flight = 0;
  bool stopping = false;
};

BlockingPool::BlockingPool(std::size_t max_threads, std::size_t max_queue) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->max_queue = max_queue;
}

BlockingPool::~BlockingPool() { stop(); }

Status BlockingPool::enqueue(std::move_only_function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return fail(VelkorError::agent("blocking pool is stopped"));
  // Work handed straight to an idle thread does not count against the queue bound.
  const bool takes_idle = state_->queue.size() < state_->idle;
  const bool can_grow = state_->threads.size() < state_->max_threads;
  if (!takes_idle && !can_grow && state_->queue.size() >= state_->max_queue) {
    return fail(VelkorError::agent(
        fmt::format("blocking pool is full ({} running, {} waiting)", state_->threads.size(), state_->queue.size())));
  }
  state_->queue.push_back(std::move(job));
  ++state_->in_flight;
  if (!takes_idle && can_grow) {
    try {
      state_->threads.emplace_back([state = state_] { worker(*state); });
    } catch (const std::system_error& e) {
      // No new thread: the task waits for a busy one, unless there is none at all.
      if (state_->threads.empty()) {
        state_->queue.pop_back();
        --state_->in_flight;
        return fail(VelkorError::io(std::string("blocking pool: cannot start a thread: ") + e.what()));
      }
    }
  }
  lock.unlock();
  state_->wake.notify_one();
  return {};
}

// A worker owns the state with the pool: when a task holds the pool's last owner, the pool goes from inside
// that task and its worker still finishes its loop on the state.
void BlockingPool::worker(State& state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    ++state.idle;
    state.wake.wait(lock, [&] { return state.stopping || !state.queue.empty(); });
    --state.idle;
    if (state.queue.empty()) return;  // stopping
    auto job = std::move(state.queue.front());
    state.queue.pop_front();
    lock.unlock();
    job();  // a packaged task: its exception goes to the handle
    job = nullptr;
    lock.lock();
    --state.in_flight;
  }
}

void BlockingPool::stop() {
  std::vector<std::thread> threads;
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->in_flight -= state_->queue.size();
    dropped.swap(state_->queue);
    threads.swap(state_->threads);
  }
  state_->wake.notify_all();
  dropped.clear();  // outside the lock: destroying a task breaks its handle's promise
  for (auto& t : threads) {
    // Stopped from one of its own tasks (the pool's last owner let go of it there): that worker cannot
    // wait for itself; it ends on its own once the task returns.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

std::size_t BlockingPool::in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_flight;
}

std::size_t BlockingPool::max_threads() const { return state_->max_threads; }

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace velkor
