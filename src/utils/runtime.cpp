#include "utils/runtime.hpp"

#include "utils/asio_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "utils/log.hpp"

namespace velkor {

namespace asio = boost::asio;

namespace detail {
namespace {

class BlockingService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit BlockingService(asio::execution_context& context)
      : asio::execution_context::service(context), registry(std::make_shared<BlockingRegistry>()) {}

  // Services shut down newest first, so the context's scheduler is still there for the work given back.
  void shutdown() override {
    std::vector<std::shared_ptr<void>> doomed;
    {
      std::lock_guard lock(registry->mutex);
      registry->closed = true;
      for (PendingBlocking* op : registry->pending) op->abandon(doomed);
      registry->pending.clear();
    }
    // Destroyed outside the lock: a coroutine's frame going may start or end other calls.
    doomed.clear();
  }

  const std::shared_ptr<BlockingRegistry> registry;
};

}  // namespace

std::shared_ptr<BlockingRegistry> blocking_registry(asio::execution_context& context) {
  return asio::use_service<BlockingService>(context).registry;
}

}  // namespace detail

struct Runtime::Impl {
  explicit Impl(std::size_t n) : workers(n == 0 ? 1 : n) {}
  std::size_t workers;
  asio::io_context context;
  mutable std::mutex mutex;  // start/stop
  std::condition_variable stopped;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  // True while stop() joins outside the lock; start() waits it out rather than restart a context
  // that old workers still run.
  bool stopping = false;
};

Runtime::Runtime(std::size_t workers) : impl_(std::make_unique<Impl>(workers)) {}

Runtime::~Runtime() { stop(); }

Status Runtime::start() {
  std::unique_lock lock(impl_->mutex);
  impl_->stopped.wait(lock, [&] { return !impl_->stopping; });
  if (!impl_->threads.empty()) return fail(VelkorError::agent("runtime already running"));
  impl_->context.restart();
  impl_->guard.emplace(impl_->context.get_executor());
  try {
    for (std::size_t i = 0; i < impl_->workers; ++i) {
      impl_->threads.emplace_back([this] {
        // A handler that throws unwinds out of run(); the worker logs it and keeps serving.
        for (;;) {
          try {
            impl_->context.run();
            return;
          } catch (const std::exception& e) {
            VLOG_ERROR("[Runtime] handler failed: {}", e.what());
          } catch (...) {
            VLOG_ERROR("[Runtime] handler failed with a non-standard exception");
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    impl_->guard.reset();
    impl_->context.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    return fail(VelkorError::io(std::string("runtime: cannot start worker: ") + e.what()));
  }
  return {};
}

void Runtime::stop() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(impl_->mutex);
    // A second stop() returns only once the first has joined, so the destructor never frees what a
    // worker still uses.
    impl_->stopped.wait(lock, [&] { return !impl_->stopping; });
    if (impl_->threads.empty()) return;
    impl_->guard.reset();
    impl_->context.stop();
    threads.swap(impl_->threads);
    impl_->stopping = true;
  }
  // Joined outside the lock: a handler still finishing may ask is_running() on its way out.
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = false;
  }
  impl_->stopped.notify_all();
}

bool Runtime::is_running() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->threads.empty();
}

bool Runtime::in_worker_thread() const { return impl_->context.get_executor().running_in_this_thread(); }

asio::io_context& Runtime::context() { return impl_->context; }

void Runtime::post(std::function<void()> fn) {
  asio::post(impl_->context, [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      VLOG_ERROR("[Runtime] posted task failed: {}", e.what());
    } catch (...) {
      VLOG_ERROR("[Runtime] posted task failed with a non-standard exception");
    }
  });
}

namespace detail {

void log_detached_failure(std::exception_ptr error) noexcept {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    VLOG_ERROR("[Runtime] task failed: {}", e.what());
  } catch (...) {
    VLOG_ERROR("[Runtime] task failed with a non-standard exception");
  }
}

void log_unfinished_after_cancel(std::chrono::milliseconds grace) noexcept {
  VLOG_ERROR("[Runtime] a timed-out coroutine still ran {} ms after its cancellation; it ignores cancellation",
             grace.count());
}

}  // namespace detail

}  // namespace velkor
