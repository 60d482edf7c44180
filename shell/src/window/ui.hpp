#pragma once
// The user-interface thread is the thread that runs the GTK main loop; nothing else touches GTK. Other
// threads hand it work with ui::post.

#include <functional>
#include <memory>
#include <utility>

namespace velkor::shell::ui {

// Marks the calling thread as the user-interface thread (call once, before the loop runs).
void bind_to_current_thread();
bool on_ui_thread();

// Runs `task` on the user-interface thread (at once when called there; otherwise from the main loop, never on
// the calling thread). A task queued when the loop never runs again is destroyed without running.
void post(std::function<void()> task);

// A shared `T` whose last holder may be any thread, destroyed on the user-interface thread all the same:
// for what holds objects of that thread (WebKit's and GTK's, which are released where they live). At once
// when the last holder lets go there; otherwise from the loop, like a posted task.
template <typename T, typename... Args>
std::shared_ptr<T> make_released_on_ui(Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [](T* held) { post([held] { delete held; }); });
}

// Reports every turn of the user-interface loop (nested loops too), on the user-interface thread: `woke`
// when the loop has left its wait and before it runs anything, `waiting` when it is about to wait again.
// Both run on every turn, so they must be cheap. Reporting ends when the watch is destroyed, which must
// happen on the user-interface thread or once its loop has stopped.
class LoopWatch {
 public:
  LoopWatch(std::function<void()> woke, std::function<void()> waiting);
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;
  ~LoopWatch();

 private:
  struct Source;
  std::function<void()> woke_;
  std::function<void()> waiting_;
  Source* source_ = nullptr;
};

}  // namespace velkor::shell::ui
