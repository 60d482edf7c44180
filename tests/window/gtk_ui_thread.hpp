#pragma once
// The GTK main loop on a thread of its own, which is the UI thread while it runs; ended and joined when the
// test ends, so no loop outlives it.

#include <gtk/gtk.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include "src/window/ui.hpp"

namespace velkor::shell::window::testing {

class GtkUiThread {
 public:
  // `prepare` runs on the UI thread once GTK has opened the display, before the loop starts.
  explicit GtkUiThread(std::function<void()> prepare = {}) {
    std::promise<bool> started;
    auto ready = started.get_future();
    thread_ = std::thread([&started, prepare = std::move(prepare)] {
      const bool ok = gtk_init_check(nullptr, nullptr) != 0;
      if (ok && prepare) prepare();
      ui::bind_to_current_thread();
      started.set_value(ok);
      if (ok) gtk_main();
    });
    if (!ready.get()) {
      thread_.join();
      throw std::runtime_error("GTK could not open the display");
    }
  }
  ~GtkUiThread() {
    ui::post([] { gtk_main_quit(); });
    thread_.join();
  }
  GtkUiThread(const GtkUiThread&) = delete;
  GtkUiThread& operator=(const GtkUiThread&) = delete;

  // Runs `work` on the UI thread and waits for its answer.
  template <typename F>
  auto on_ui(F work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto done = task.get_future();
    ui::post([&task] { task(); });
    return done.get();
  }

 private:
  std::thread thread_;
};

}  // namespace velkor::shell::window::testing
