/*
 * Calls from the code under test are written to lists that a test reads back, all guarded by one
 * mutex. The Ui mode decides what happens to a posted task, and hooks let a test react in the
 * middle of a call. Hooks and tasks run after the mutex is released, so they may call the shell
 * again. Windows are small handles that record into the shell that made them.
 */
#pragma once
// A window shell that records every request, with windows that exist or not and a user-interface thread
// that runs posted tasks at once, holds them (a frozen thread), discards them, refuses them, or throws.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/window_shell.hpp"

namespace velkor::app::testing {}
namespace velkor::shell::testing {
using namespace velkor::app;
using namespace velkor::app::testing;

class FakeWindowShell : public WindowShell {
 public:
  // Throw also makes get_window throw; emit_all and the HUD calls ignore the mode.
  enum class Ui { RunNow, Hold, Discard, Refuse, Throw };

  explicit FakeWindowShell(std::set<std::string> windows = {"main", "splash"}) : windows_(std::move(windows)) {}

  // Each call makes a new handle. An unknown label gives nullptr, but in Throw mode the exception
  // comes first, whatever the label.
  std::shared_ptr<Window> get_window(std::string_view label) override {
    std::lock_guard l(mutex_);
    if (ui_ == Ui::Throw) throw std::runtime_error("shell torn down");
    if (!windows_.contains(std::string(label))) return nullptr;
    return std::make_shared<FakeWindow>(this, std::string(label));
  }

  Status emit_all(std::string_view event, std::string payload_json) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard l(mutex_);
      emits_.emplace_back(std::string(event), payload_json);
      // The hook is copied under the lock and called outside it; calling it here would deadlock as
      // soon as it used emits() or on_emit().
      hook = on_emit_;
    }
    if (hook) hook(payload_json);
    return {};
  }

  Status post_to_ui(std::function<void()> task) override {
    Ui mode;
    {
      std::lock_guard l(mutex_);
      // Counted before the mode is looked at, so refused, discarded and throwing posts count too.
      ++posts_;
      mode = ui_;
      if (mode == Ui::Hold) {
        held_.push_back(std::move(task));
        return {};
      }
    }
    switch (mode) {
      // The task runs on the caller's thread and is finished before post_to_ui returns.
      case Ui::RunNow: task(); return {};
      case Ui::Discard: return {};  // `task` is destroyed unrun here
      case Ui::Refuse: return fail(VelkorError::agent("event loop closed"));
      case Ui::Throw: throw std::runtime_error("shell torn down");
      // Hold has already returned above.
      case Ui::Hold: break;
    }
    return {};
  }

  void hud_show(std::string text, std::string phase) override {
    std::function<void()> hook;
    {
      std::lock_guard l(mutex_);
      calls_.push_back("hud.show:" + text + "|" + phase);
      hook = on_hud_;
    }
    if (hook) hook();
  }
  void hud_hide() override { record("hud.hide"); }

  // ---- test controls ----
  void set_ui(Ui mode) {
    std::lock_guard l(mutex_);
    ui_ = mode;
  }
  // Called with each emitted payload, on the emitting thread, after it is recorded.
  void on_emit(std::function<void(const std::string&)> hook) {
    std::lock_guard l(mutex_);
    on_emit_ = std::move(hook);
  }
  void on_hud(std::function<void()> hook) {
    std::lock_guard l(mutex_);
    on_hud_ = std::move(hook);
  }
  // Runs the tasks held while the thread was "frozen".
  void run_held() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard l(mutex_);
      // Swapping empties the queue first, so a task that posts again in Hold mode is kept for the
      // next run_held instead of changing the list being walked.
      tasks.swap(held_);
    }
    for (auto& t : tasks) t();
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(mutex_);
    return calls_;
  }
  std::vector<std::pair<std::string, std::string>> emits() const {
    std::lock_guard l(mutex_);
    return emits_;
  }
  int posts() const {
    std::lock_guard l(mutex_);
    return posts_;
  }
  // Forgets recorded calls and emits only; the post count, held tasks, hooks and mode stay.
  void clear() {
    std::lock_guard l(mutex_);
    calls_.clear();
    emits_.clear();
  }

 private:
  class FakeWindow : public Window {
   public:
    FakeWindow(FakeWindowShell* shell, std::string label) : shell_(shell), label_(std::move(label)) {}
    Status show() override { return shell_->record(label_ + ".show"); }
    Status unminimize() override { return shell_->record(label_ + ".unminimize"); }
    Status set_focus() override { return shell_->record(label_ + ".set_focus"); }
    Status reload() override { return shell_->record(label_ + ".reload"); }
    Status close() override { return shell_->record(label_ + ".close"); }

   private:
    // Not owning: a window handle must not be used after its shell is gone.
    FakeWindowShell* shell_;
    std::string label_;
  };

  // Takes the mutex itself, so it must not be called with mutex_ held.
  Status record(std::string call) {
    std::lock_guard l(mutex_);
    calls_.push_back(std::move(call));
    return {};
  }

  mutable std::mutex mutex_;
  std::set<std::string> windows_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, std::string>> emits_;
  std::deque<std::function<void()>> held_;
  std::function<void()> on_hud_;
  std::function<void(const std::string&)> on_emit_;
  Ui ui_ = Ui::RunNow;
  int posts_ = 0;
};

}  // namespace velkor::shell::testing
