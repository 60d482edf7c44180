#pragma once
// The window shell of the program (WebKitGTK under the test's X display) with its GTK main loop on a
// thread of its own, and the texts a page reports back through a test command: for tests that drive the
// real main page.

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/window/gtk_shell.hpp"
#include "src/window/ui.hpp"
#include "utils/error.hpp"

namespace velkor::testing {

// The GTK main loop on its own thread, which is the UI thread while it runs; the shell is made and
// dropped there.
class ShellThread {
 public:
  ShellThread() {
    std::promise<Result<std::shared_ptr<shell::window::GtkWindowShell>>> made;
    auto ready = made.get_future();
    thread_ = std::thread([&made] {
      if (gtk_init_check(nullptr, nullptr) == 0) {
        made.set_value(std::unexpected(VelkorError::tool("GTK could not open the display")));
        return;
      }
      shell::ui::bind_to_current_thread();
      made.set_value(shell::window::GtkWindowShell::create({}));
      gtk_main();
    });
    auto created = ready.get();
    if (!created) {
      thread_.join();
      throw std::runtime_error(created.error().to_string());
    }
    shell_ = *created;
  }
  ~ShellThread() {
    auto shell = std::move(shell_);
    shell::ui::post([shell = std::move(shell)]() mutable {
      shell.reset();
      gtk_main_quit();
    });
    thread_.join();
  }
  shell::window::GtkWindowShell& shell() { return *shell_; }
  std::shared_ptr<shell::window::GtkWindowShell> shared() { return shell_; }

 private:
  std::thread thread_;
  std::shared_ptr<shell::window::GtkWindowShell> shell_;
};

// Texts the page reports through the test's own command.
class Reports {
 public:
  void add(std::string text) {
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(text));
    changed_.notify_all();
  }
  std::optional<std::string> wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return texts_.size() >= count; })) return std::nullopt;
    return texts_[count - 1];
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return texts_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

}  // namespace velkor::testing
