// The watcher of the children that shell calls left running in the background.

#include "tools/kept_children.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "utils/log.hpp"

namespace velkor::tools {

struct KeptChildren::Impl {
  struct Kept {
    std::string id;
    Child child;
    Release release;
  };

  std::function<void(const std::string&)> ended;
  std::mutex mutex;
  std::vector<Kept> kept;  // guarded by mutex
  UniqueFd wake;           // an eventfd: a child was kept, or the watcher is to stop
  std::jthread watcher;    // guarded by mutex
  bool watching = false;   // the watcher runs and will look at a child kept now; guarded by mutex

  explicit Impl(std::function<void(const std::string&)> on_end)
      : ended(std::move(on_end)), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void signal_wake() const {
    if (!wake) return;
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  // Takes out the children that exited (or cannot be waited for), then hands them back outside the lock:
  // a keeper's release may wait a little for what reads the child's output.
  void reap() {
    std::vector<std::pair<Kept, bool>> done;  // the child, and whether it exited
    {
      std::lock_guard lock(mutex);
      for (auto it = kept.begin(); it != kept.end();) {
        auto status = it->child.try_wait();
        if (status && !*status) {
          ++it;
          continue;
        }
        if (!status) VLOG_WARN("[BG] {}: its end cannot be waited for: {}", it->id, status.error().to_string());
        done.emplace_back(std::move(*it), status.has_value());
        it = kept.erase(it);
      }
    }
    for (auto& [child, exited] : done) {
      if (child.release) child.release(exited);
      if (exited && ended) ended(child.id);
    }
  }

  void watch(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{wake.get(), POLLIN, 0}};
      bool unpinned = !wake;
      {
        std::lock_guard lock(mutex);
        for (const Kept& k : kept) {
          if (k.child.pidfd() >= 0) fds.push_back({k.child.pidfd(), POLLIN, 0});
          else unpinned = true;
        }
      }
      const int ready = ::poll(fds.data(), fds.size(), unpinned ? static_cast<int>(kKeptChildPoll.count()) : -1);
      if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake.get(), &count, sizeof count);
      }
      reap();
      // Nothing left to watch: the thread ends, and the next kept child starts another.
      std::lock_guard lock(mutex);
      if (kept.empty()) {
        watching = false;
        return;
      }
    }
  }
};

KeptChildren::KeptChildren(std::function<void(const std::string& id)> ended)
    : impl_(std::make_unique<Impl>(std::move(ended))) {}

KeptChildren::~KeptChildren() {
  if (impl_->watcher.joinable()) {
    impl_->watcher.request_stop();
    impl_->signal_wake();
    impl_->watcher.join();
  }
  std::vector<Impl::Kept> left;
  {
    std::lock_guard lock(impl_->mutex);
    left = std::move(impl_->kept);
  }
  for (Impl::Kept& k : left) {
    if (k.release) k.release(false);
  }
}

void KeptChildren::keep(std::string id, Child child, Release release) {
  bool watching = false;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->kept.push_back({std::move(id), std::move(child), std::move(release)});
    if (!impl_->watching) {
      // A watcher that found nothing left has ended or is ending without taking the lock again.
      if (impl_->watcher.joinable()) impl_->watcher.join();
      try {
        impl_->watcher = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->watch(stop); });
        impl_->watching = true;
      } catch (const std::system_error& e) {
        VLOG_WARN("[BG] no thread to watch the background commands ({}); their ends are seen at the next one", e.what());
      }
    }
    watching = impl_->watching;
  }
  if (watching) impl_->signal_wake();
  else impl_->reap();
}

}  // namespace velkor::tools
