/*
 * Starts a program for each argument and collects the ended children on one background thread. The
 * callers and that thread share the child list under one mutex, and the thread is created by the
 * first successful open.
 */
#include "src/commands/desktop_opener.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/process.hpp"

namespace velkor::shell::local_files {

namespace {
// How often a running opener child is looked at; xdg-open mostly ends within this.
constexpr std::chrono::milliseconds kReapInterval{100};
}  // namespace

struct DesktopOpener::Impl {
  std::string program;
  mutable std::mutex mutex;
  // The _any variant is needed because its waits accept a stop token, which lets a stop request
  // end them.
  std::condition_variable_any wake;
  std::vector<Child> children;
  std::jthread reaper;

  void reap(std::stop_token stop) {
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      // A child is dropped when it has ended, and also when waiting for it fails; otherwise such a
      // child would stay in the list and keep the thread polling for good.
      std::erase_if(children, [](Child& child) {
        auto status = child.try_wait();
        return !status || status->has_value();
      });
      if (children.empty()) {
        wake.wait(lock, stop, [this] { return !children.empty(); });
      } else {
        // The predicate is always false, so a notification does not cut the interval short; only
        // the timeout or a stop request does. The mutex is free during the wait.
        wake.wait_for(lock, stop, kReapInterval, [] { return false; });
      }
    }
  }
};

DesktopOpener::DesktopOpener(std::string program) : impl_(std::make_unique<Impl>()) {
  impl_->program = std::move(program);
}

DesktopOpener::~DesktopOpener() {
  // The thread works on a raw pointer to Impl, so it must have ended before Impl is destroyed.
  if (impl_->reaper.joinable()) {
    impl_->reaper.request_stop();
    impl_->reaper.join();
  }
  // What has ended by now is reaped as the children are dropped.
}

Status DesktopOpener::open(const std::string& argument) {
  SpawnOptions options;
  options.program = impl_->program;
  options.args = {argument.starts_with('-') ? "./" + argument : argument};
  options.in = Stdio::Null;
  auto child = spawn(options);
  if (!child) return std::unexpected(child.error());
  // Taken only after the spawn, so a slow start holds up neither the reaper nor pending().
  std::lock_guard lock(impl_->mutex);
  impl_->children.push_back(std::move(*child));
  if (!impl_->reaper.joinable()) {
    impl_->reaper = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->reap(stop); });
  }
  impl_->wake.notify_all();
  return {};
}

std::size_t DesktopOpener::pending() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->children.size();
}

}  // namespace velkor::shell::local_files
