#pragma once
// The window shell of the program (WebKitGTK under the test's X display) with its GTK main loop on a
// thread of its own, and the texts a page reports back through a test command: for tests that drive the
// real main page.
//
// A test program defines its own sanitizer defaults for WebKit beside these (webkit_sanitizers.cpp).

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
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

// Texts the page reports through the test's own command.
class Reports {
 public:
  void add(std::string text) {
    std::lock_guard lock(mutex_);
    if (std::find(dropped_.begin(), dropped_.end(), text) != dropped_.end()) return;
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
  // Reports of these texts, from now on, are not kept: the late answers of a probe a test gave up waiting
  // for, which would otherwise be taken for the next test's report.
  void drop(std::vector<std::string> texts) {
    std::lock_guard lock(mutex_);
    dropped_ = std::move(texts);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  std::vector<std::string> dropped_;
};

struct ReportArgs {
  std::string text;
  static constexpr auto kArgs = std::tuple{command_arg("text", &ReportArgs::text)};
};

// The window shell in a home folder of its own, with the runtime and the pool its commands run on, and the
// texts its pages report through the command `report_command` (`{text}`). One per test program: WebKit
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
                                    [this](ReportArgs a) { reports.add(std::move(a.text)); });
    ui_->shell().set_dispatcher(std::make_shared<CommandDispatcher>(std::move(registry), runtime_, pool_, std::move(post)));
  }

  shell::window::GtkWindowShell& shell() { return ui_->shell(); }
  std::shared_ptr<shell::window::GtkWindowShell> shared() { return ui_->shared(); }

  // Runs a script in the main window.
  Status evaluate(std::string script) {
    auto window = shell().get_window(app::kMainWindow);
    if (!window) return fail(VelkorError::tool("no main window"));
    return window->evaluate_script(std::move(script));
  }
  // Runs a script that ends by reporting a text, and waits for that text.
  std::optional<std::string> ask(const std::string& script, std::chrono::milliseconds limit) {
    const std::size_t before = reports.size();
    if (!evaluate(script)) return std::nullopt;
    return reports.wait_for(before + 1, limit);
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
