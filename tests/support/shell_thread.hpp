#pragma once
// The window shell of the program (WebKitGTK under the test's X display) with its GTK main loop on a
// thread of its own, and the texts a page reports back through a test command: for tests that drive the
// real main page.
//
// A test program defines its own sanitizer defaults for WebKit beside these (webkit_sanitizers.cpp).

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/window_shell.hpp"
#include "core/command_registry.hpp"
#include "src/window/gtk_shell.hpp"
#include "src/window/ui.hpp"
#include "support/temp_env.hpp"
#include "support/test_commands.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/error.hpp"
#include "utils/runtime.hpp"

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

// Texts the pages report through the test's own command, each filed under the number of the ask it
// answers: a probe given up on may still answer, and its late answer is never taken for a later ask's.
class Reports {
 public:
  // A number no ask of this program had.
  std::int64_t next_ask() { return next_.fetch_add(1); }
  void add(std::int64_t ask, std::string text) {
    std::lock_guard lock(mutex_);
    texts_[ask].push_back(std::move(text));
    changed_.notify_all();
  }
  // The next report of the ask, taken, within the bound.
  std::optional<std::string> take(std::int64_t ask, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !texts_[ask].empty(); })) return std::nullopt;
    std::string text = std::move(texts_[ask].front());
    texts_[ask].pop_front();
    return text;
  }

 private:
  std::atomic<std::int64_t> next_{1};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::int64_t, std::deque<std::string>> texts_;
};

struct ReportArgs {
  std::int64_t ask = 0;
  std::string text;
  static constexpr auto kArgs = std::tuple{command_arg("ask", &ReportArgs::ask), command_arg("text", &ReportArgs::text)};
};

// The window shell in a home folder of its own, with the runtime and the pool its commands run on, and the
// texts its pages report through the command `report_command` (`{ask, text}`). One per test program: WebKit
// registers the shell's schemes once.
class ShellPage {
 public:
  explicit ShellPage(std::string_view report_command) : report_command_(report_command) {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      env_.set(name, home_.path().string());
    }
    env_.set("NO_AT_BRIDGE", "1");
    if (!runtime_.start()) throw std::runtime_error("the runtime did not start");
    ui_ = std::make_unique<ShellThread>();
  }
  ~ShellPage() {
    ui_.reset();
    runtime_.stop();
  }

  // The pages' calls go to `registry`, the report command added; `post` hands each answer to the UI thread.
  void serve(std::shared_ptr<CommandRegistry> registry, UiPoster post = [](std::function<void()> task) {
    shell::ui::post(std::move(task));
  }) {
    registry->add_typed<ReportArgs>(test_command<ReportArgs>(report_command_),
                                    [this](ReportArgs a) { reports.add(a.ask, std::move(a.text)); });
    ui_->shell().set_dispatcher(std::make_shared<CommandDispatcher>(std::move(registry), runtime_, pool_, std::move(post)));
  }

  shell::window::GtkWindowShell& shell() { return ui_->shell(); }
  std::shared_ptr<shell::window::GtkWindowShell> shared() { return ui_->shared(); }

  // Runs a script in a window (the main one unless named).
  Status evaluate(std::string script, std::string_view window = app::kMainWindow) {
    auto found = shell().get_window(window);
    if (!found) return fail(VelkorError::tool("no window '" + std::string(window) + "'"));
    return found->evaluate_script(std::move(script));
  }
  // `script` as a page runs it for one ask: it reports a text with `report(text)`, which files the text
  // under the ask's number, however late it comes.
  std::string reporting(std::int64_t ask, std::string_view script) const {
    return "(function (report) {\n" + std::string(script) + "\n})(function (text) { return window.__VELKOR__.invoke('" +
           report_command_ + "', {ask: " + std::to_string(ask) + ", text: String(text)}); });";
  }
  // Runs a script that reports a text with `report(text)` in a window, and waits for its first report.
  std::optional<std::string> ask(std::string_view script, std::chrono::milliseconds limit,
                                 std::string_view window = app::kMainWindow) {
    const std::int64_t number = reports.next_ask();
    if (!evaluate(reporting(number, script), window)) return std::nullopt;
    return reports.take(number, limit);
  }

  Reports reports;

 private:
  std::string report_command_;
  TempDir home_;
  ScopedEnv env_;
  Runtime runtime_{2};
  BlockingPool pool_{4};
  std::unique_ptr<ShellThread> ui_;
};

}  // namespace velkor::testing
